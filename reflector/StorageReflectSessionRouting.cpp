// StorageReflectSession: forwarding of user messages (every client message
// outside the command range) by node path, default route or broadcast, and the
// session-finding operations built on the same traversal.

#include "reflector/StorageReflectSession.h"
#include "util/Log.h"

namespace norvex {

namespace {

// Forwards a client's message to other sessions, and finds sessions, by walking the node tree from
// the global root with a path matcher. Each traversal hands matching nodes to a callback, which
// reduces a node to the ID of its owning session, looks that session up and either delivers the
// message or stores the session. What a callback needs beyond the node travels through its
// user-data pointer, since the traversal results are discarded. The default route is the one
// matcher kept between calls; the others are built per call.
struct SendMessageRecord
{
   const Ref<Message> * _msg;
   bool _includeSelf;
};

struct FindSessionsRecord
{
   Hashtable<const char *, Ref<AbstractReflectSession> > * _sessions;
   int32 _status;
   uint32 _maxResults;
};

// The session ID a node belongs to: the name of its depth-2 ancestor (a node of depth 2 or less names itself).
const char * GetOwnerSessionID(const DataNode & node)
{
   const DataNode * n = &node;
   while ((n) && (n->GetDepth() > 2)) n = n->GetParent();
   return n ? n->GetNodeName()() : nullptr;
}

// The pattern of a session-finding path: from the root when it begins with "/", else below any session.
String MakeSessionSearchPattern(const String & nodePath)
{
   return (nodePath()[0] == '/') ? nodePath.Substring(1) : nodePath.Prepend("*/*/");
}

}  // anonymous namespace

void StorageReflectSession::RouteUserMessage(const Ref<Message> & msgRef)
{
   Message * msg = msgRef();
   const String sessionField(PR_NAME_SESSION);
   // A sender ID already in the message is overwritten with this session's own, so a client cannot
   // pass as another one. A message without the field is left without it.
   if (msg->HasName(sessionField, TYPE_STRING)) (void) msg->ReplaceString(false, sessionField, 0, String(GetSessionIDString()));

   DataNode * root = GetGlobalRoot();
   // Keys in the message itself win over the default route, and the base class handles the message
   // only when neither is set.
   if (msg->HasName(PR_NAME_KEYS, TYPE_STRING))
   {
      if (root == nullptr) return;
      NodePathMatcher matcher;
      (void) matcher.PutPathsFromMessage(PR_NAME_KEYS, PR_NAME_FILTERS, *msg, "*/*");
      (void) matcher.DoTraversal(PassMessageCallbackFunc, this, *root, true, const_cast<Ref<Message> *>(&msgRef));
   }
   else if (_parameters.HasName(PR_NAME_KEYS, TYPE_STRING))
   {
      // Once the keys parameter is set there is no fallback to the base class: without a root or a
      // route object the message goes to nobody.
      if ((root) && (_defaultRoute)) (void) _defaultRoute->_matcher.DoTraversal(PassMessageCallbackFunc, this, *root, true, const_cast<Ref<Message> *>(&msgRef));
   }
   else DumbReflectSession::MessageReceivedFromGateway(msgRef, nullptr);
}

int32 StorageReflectSession::PassMessageCallback(DataNode & node, void * userData)
{
   return PassMessageCallbackAux(node, *static_cast<const Ref<Message> *>(userData), GetReflectToSelf());
}

int32 StorageReflectSession::PassMessageCallbackAux(DataNode & node, const Ref<Message> & msg, bool includeSelf)
{
   const char * id = GetOwnerSessionID(node);
   Ref<AbstractReflectSession> target = id ? GetSession(id) : Ref<AbstractReflectSession>();
   if ((target()) && ((target() != this) || (includeSelf))) target()->MessageReceivedFromSession(*this, msg, &node);
   // Session nodes are at depth 2, so the traversal goes on with the next session instead of
   // deeper in this one, and several matching nodes don't repeat the delivery.
   return 2;
}

int32 StorageReflectSession::SendMessageCallback(DataNode & node, void * userData)
{
   const SendMessageRecord * record = static_cast<const SendMessageRecord *>(userData);
   return PassMessageCallbackAux(node, *record->_msg, record->_includeSelf);
}

void StorageReflectSession::UpdateDefaultMessageRoute()
{
   if (_defaultRoute == nullptr) return;  // never set: nothing to match
   // The matcher is rebuilt from the route message, so this must run after each change to that
   // message; without the clearing, dropped paths would go on matching.
   _defaultRoute->_matcher.Clear();
   (void) _defaultRoute->_matcher.PutPathsFromMessage(PR_NAME_KEYS, PR_NAME_FILTERS, _defaultRoute->_routeMessage, "*/*");
}

StorageReflectSession::DefaultRoute * StorageReflectSession::GetOrMakeDefaultRoute()
{
   if (_defaultRoute == nullptr) _defaultRoute = NewObject<DefaultRoute>();
   return _defaultRoute;
}

int32 StorageReflectSession::FindSessionsCallback(DataNode & node, void * userData)
{
   FindSessionsRecord * record = static_cast<FindSessionsRecord *>(userData);
   const char * id = GetOwnerSessionID(node);
   Ref<AbstractReflectSession> session = id ? GetSession(id) : Ref<AbstractReflectSession>();
   if (session())
   {
      // The key is the session's own ID string, not the node's name, and the reference stored
      // beside it keeps that session alive.
      if (record->_sessions->Put(session()->GetSessionIDString(), session) != STATUS_OK)
      {
         record->_status = -1;
         return -1;
      }
   }
   return (record->_sessions->GetNumItems() >= record->_maxResults) ? -1 : 2;
}

status_t StorageReflectSession::FindMatchingSessions(const String & nodePath, const Ref<QueryFilter> & filter, Hashtable<const char *, Ref<AbstractReflectSession> > & retSessions,
                                                     bool includeSelf, uint32 maxResults) const
{
   // The traversal takes a non-const session, but FindSessionsCallback() writes only to the
   // record.
   StorageReflectSession * self = const_cast<StorageReflectSession *>(this);
   status_t ret = STATUS_OK;
   if (nodePath.Length() > 0)
   {
      NodePathMatcher matcher;
      if (matcher.PutPathString(MakeSessionSearchPattern(nodePath), filter) != STATUS_OK) return STATUS_ERROR;
      FindSessionsRecord record;
      record._sessions = &retSessions;
      record._status = STATUS_OK;
      record._maxResults = maxResults;
      DataNode * root = GetGlobalRoot();
      if (root) (void) matcher.DoTraversal(FindSessionsCallbackFunc, self, *root, true, &record);
      ret = record._status;
   }
   else if (IsAttachedToServer())
   {
      auto iter = GetSessions();
      Ref<AbstractReflectSession> * ref;
      while ((ref = iter.GetNextValue()) != nullptr)
      {
         // With no path there is no node to test, so the filter is not consulted. A failed
         // insertion is remembered while the loop carries on with the remaining sessions.
         if ((ref->GetItemPointer()) && (retSessions.Put(ref->GetItemPointer()->GetSessionIDString(), *ref) != STATUS_OK)) ret = STATUS_ERROR;
      }
   }

   if (!includeSelf) (void) retSessions.Remove(GetSessionIDString());
   return ret;
}

Ref<AbstractReflectSession> StorageReflectSession::FindMatchingSession(const String & nodePath, const Ref<QueryFilter> & filter, bool includeSelf) const
{
   Hashtable<const char *, Ref<AbstractReflectSession> > sessions;
   // The keys are bare character pointers, so the table has to compare their text rather than
   // their addresses.
   sessions.SetKeyCompareFunction(CStringCompareFunc);
   if (FindMatchingSessions(nodePath, filter, sessions, includeSelf, 1) != STATUS_OK) return Ref<AbstractReflectSession>();
   HashtableIterator<const char *, Ref<AbstractReflectSession> > iter(sessions, ITER_FLAG_UNTRACKED);
   Ref<AbstractReflectSession> * first = iter.GetNextValue();
   return first ? *first : Ref<AbstractReflectSession>();
}

status_t StorageReflectSession::SendMessageToMatchingSessions(const Ref<Message> & msg, const String & nodePath, const Ref<QueryFilter> & filter, bool includeSelf)
{
   if (nodePath.Length() == 0)
   {
      BroadcastToAllSessions(msg, nullptr, includeSelf);
      return STATUS_OK;
   }

   NodePathMatcher matcher;
   if (matcher.PutPathString(MakeSessionSearchPattern(nodePath), filter) != STATUS_OK) return STATUS_ERROR;
   SendMessageRecord record;
   // Only the address is kept, which is enough because the traversal ends before this method
   // returns.
   record._msg = &msg;
   record._includeSelf = includeSelf;
   DataNode * root = GetGlobalRoot();
   if (root) (void) matcher.DoTraversal(SendMessageCallbackFunc, this, *root, true, &record);
   // Success means that the pattern was accepted, not that any session matched.
   return STATUS_OK;
}

}  // namespace norvex
