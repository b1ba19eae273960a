// StorageReflectSession: the client's parameters (set, get, remove) and the
// effects of the parameter names that mean something (subscriptions, reflect
// to self, updates off, update size, reply encoding, default route).

#include "reflector/StorageReflectSession.h"
#include "iogateway/MessageIOGateway.h"
#include "util/Log.h"

namespace norvex {

namespace {

// Stores a client's parameters in _parameters and puts into effect those names that steer the
// session. A set is first measured as a whole against the size limit; then each field is acted on
// and copied, while the route update and the fetch of subscribed data wait until the loop is done.
// A removal collects the matching stored names, deletes them and lets RemoveParameterEffect() undo
// what the set did. _parametersFlatSize follows the size of _parameters through both and is
// counted afresh when the client asks for its parameters.
bool IsSubscriptionName(const String & name)
{
   return name.StartsWith(PR_NAME_SUBSCRIBE_PREFIX);
}

// The stored form of a subscription pattern: a leading "/" dropped, otherwise "*/*/" in front.
String AdjustedSubscriptionPattern(const PathMatcher & matcher, const String & name)
{
   String pattern = name.Substring(PR_NAME_SUBSCRIBE_PREFIX_LENGTH);
   matcher.AdjustStringPrefix(pattern, "*/*");
   return pattern;
}

// "!SnQs" and "!Priv" are read from a PR_COMMAND_SETPARAMETERS but never stored.
bool IsStoredParameterName(const String & name)
{
   return (name != PR_NAME_SUBSCRIBE_QUIETLY) && (name != PR_NAME_PRIVILEGE_BITS);
}

}  // anonymous namespace

// The stored parameters may take as much room as one incoming message. With another kind of
// gateway, or none, the cast gives null and there is no limit.
uint32 StorageReflectSession::GetMaxParametersSize() const
{
   const MessageIOGateway * gw = dynamic_cast<const MessageIOGateway *>(GetGateway());
   return gw ? gw->GetMaxIncomingMessageSize() : NO_LIMIT;
}

// Counts everything from scratch, where the set and remove commands only add and subtract the
// fields they touch.
void StorageReflectSession::RecountParametersSize()
{
   const Message & params = _parameters;
   _parametersFlatSize = params.GetFlattenedSize64();
}

// Only measures and changes nothing in the session. retNewSize is filled in on refusal too, since
// the caller logs it.
bool StorageReflectSession::SetParametersFitsLimit(const Message & msg, uint64 & retNewSize) const
{
   // Each stored field replaces the one of its name, so the new size is known before anything changes.
   const Message & params = _parameters;
   uint64 added = 0, replaced = 0;
   MessageFieldNameIterator iter = msg.GetFieldNameIterator();
   const String * name;
   while ((name = iter.GetNextFieldNameString()) != nullptr)
   {
      if (!IsStoredParameterName(*name)) continue;
      added    += msg.GetFieldFlattenedSize64(*name);
      replaced += params.GetFieldFlattenedSize64(*name);
   }
   const uint64 grown = _parametersFlatSize + added;
   // With 1000 bytes stored, a field of 300 replacing one of 200 gives 1300 - 200 = 1100. The
   // sizes are unsigned, so a difference below zero is held at 0 instead of wrapping round.
   const uint64 newSize = (grown > replaced) ? (grown - replaced) : 0;
   retNewSize = newSize;

   // A command that does not grow the parameters is always taken, even while they are over the
   // limit (the server's own "!Priv", or a limit lowered later), so a client can always shrink them.
   const uint32 limit = GetMaxParametersSize();
   // With a limit of 500 and 800 bytes stored, a command that leads to 700 passes by the last
   // test, while one that leads to 900 is refused.
   return (limit == NO_LIMIT) || (newSize <= limit) || (newSize <= _parametersFlatSize);
}

// The command is refused whole or not at all: its size is tested before the first field takes
// effect.
void StorageReflectSession::HandleSetParameters(const Message & msg)
{
   uint64 newSize = 0;
   if (!SetParametersFitsLimit(msg, newSize))
   {
      LogTime(LOG_WARNING, "%s: PR_COMMAND_SETPARAMETERS refused, its parameters would take %" PRIu64 " bytes, more than the limit of %" PRIu32 " bytes.\n",
              GetSessionDescriptionString()(), newSize, GetMaxParametersSize());
      return;
   }

   // Looked up before the loop because the flag may stand after the subscriptions it applies to.
   const bool quiet = msg.HasName(PR_NAME_SUBSCRIBE_QUIETLY);
   Message getRequest(PR_COMMAND_GETDATA);
   bool routeChanged = false;

   MessageFieldNameIterator iter = msg.GetFieldNameIterator();
   const String * namePtr;
   while ((namePtr = iter.GetNextFieldNameString()) != nullptr)
   {
      const String name(*namePtr);
      if (IsSubscriptionName(name))
      {
         Ref<Message> archive;
         Ref<QueryFilter> filter;
         // The field may hold an archived filter. One of another type, or with a null Message,
         // subscribes without a filter; archive is then null, which the request further down
         // tests.
         if ((msg.FindMessage(name, 0, archive) == STATUS_OK) && (archive()))
         {
            Ref<QueryFilterFactory> factory = GetGlobalQueryFilterFactory();
            if (factory()) filter = factory()->CreateQueryFilter(*archive());
         }
         else archive.Reset();

         const String pattern = AdjustedSubscriptionPattern(_subscriptions, name);
         const PathMatcherEntry * existing = _subscriptions.GetEntries().GetValue(pattern);
         if (existing)
         {
            // The reference keeps the old filter alive while it is compared with the new one.
            // ChangeSubscriptionFilter() runs before PutPathString() replaces the entry. The
            // counts stay as they are, since this pattern was counted when first added.
            const Ref<QueryFilter> oldFilter = existing->GetFilter();
            if ((_subscriptionsEnabled) && ((oldFilter()) || (filter()))) ChangeSubscriptionFilter(pattern, oldFilter(), filter());
            (void) _subscriptions.PutPathString(pattern, filter);
            NoteSubscriptionFilters();
         }
         else
         {
            // The pattern is tried on a throwaway matcher first, so one that is not accepted
            // leaves _subscriptions untouched. The count goes up only when the entry was made,
            // which matches the lowering in RemoveParameterEffect().
            NodePathMatcher check;
            if ((check.PutPathString(pattern, Ref<QueryFilter>()) == STATUS_OK) && (_subscriptions.PutPathString(pattern, filter) == STATUS_OK))
            {
               NoteSubscriptionFilters();
               ChangeSubscriptionCounts(pattern, 1);
            }
         }

         if (!quiet)
         {
            const String unadjusted = name.Substring(PR_NAME_SUBSCRIBE_PREFIX_LENGTH);
            if ((getRequest.AddString(PR_NAME_KEYS, unadjusted) != STATUS_OK) ||
                (getRequest.AddMessage(PR_NAME_FILTERS, archive() ? archive : GetMessageFromPool()) != STATUS_OK))
            {
               NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 66);
            }
         }
      }
      else if (name == PR_NAME_REFLECT_TO_SELF) SetReflectToSelf(true);
      else if (name == PR_NAME_DISABLE_SUBSCRIPTIONS) _subscriptionsEnabled = false;
      else if (name == PR_NAME_MAX_UPDATE_MESSAGE_ITEMS)
      {
         int32 v;
         // With 0, GetDataCallback() sends each node in a message of its own, since one field
         // already reaches the limit.
         if (msg.FindInt32(name, 0, &v) == STATUS_OK) _maxUpdateItems = static_cast<uint32>(v);
      }
      else if (name == PR_NAME_REPLY_ENCODING)
      {
         int32 v;
         // A value that is not an int32 selects the default encoding instead of leaving the old
         // one in force.
         if (msg.FindInt32(name, 0, &v) != STATUS_OK) v = MESSAGE_ENCODING_DEFAULT;
         MessageIOGateway * gw = dynamic_cast<MessageIOGateway *>(GetGateway());
         if (gw) gw->SetOutgoingEncoding(v);
      }
      else if ((name == PR_NAME_KEYS) || (name == PR_NAME_FILTERS))
      {
         // The route is only noted as changed here. Keys and filters often come together, and one
         // update after the loop sees both.
         DefaultRoute * route = GetOrMakeDefaultRoute();
         if (route) (void) route->_routeMessage.RemoveName(name);
         if ((route == nullptr) || (msg.CopyName(name, route->_routeMessage) != STATUS_OK)) NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 87);
         routeChanged = true;
      }
      else if ((name == PR_NAME_SUBSCRIBE_QUIETLY) || (name == PR_NAME_PRIVILEGE_BITS)) continue;  // never stored

      if (_parameters.CopyNameFrom(msg, name) != STATUS_OK) NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 93);
   }
   // Exact unless a copy above ran out of memory; the next PR_COMMAND_GETPARAMETERS counts again.
   _parametersFlatSize = newSize;

   if (routeChanged) UpdateDefaultMessageRoute();
   // Runs after the loop, so one fetch covers all the subscriptions of this command and finds the
   // other settings, such as reflect to self, already in force.
   if (getRequest.HasName(PR_NAME_KEYS)) DoGetData(getRequest);
}

void StorageReflectSession::HandleGetParameters()
{
   if (_sessionNode() == nullptr) return;

   RecountParametersSize();  // the copy below visits every field anyway; this also counts edits made through GetParameters()
   // The reply is a copy, so the server's own entries added below do not end up among the stored
   // parameters.
   Ref<Message> reply = GetMessageFromPool(_parameters);
   String rootPath;
   if ((reply() == nullptr) || (_sessionNode()->GetNodePath(rootPath) != STATUS_OK))
   {
      NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 107);
      return;
   }
   Message & r = *reply();
   r.what = PR_RESULT_PARAMETERS;

   // The client may have stored parameters under these names. They are removed from the copy
   // first, so each of them carries the server's value alone.
   const String rootName(PR_NAME_SESSION_ROOT), versionName(PR_NAME_SERVER_VERSION), availName(PR_NAME_SERVER_MEM_AVAILABLE),
                usedName(PR_NAME_SERVER_MEM_USED), maxName(PR_NAME_SERVER_MEM_MAX), uptimeName(PR_NAME_SERVER_UPTIME), nodesName(PR_NAME_MAX_NODES_PER_SESSION);
   (void) r.RemoveName(rootName);
   (void) r.RemoveName(versionName);
   (void) r.RemoveName(availName);
   (void) r.RemoveName(usedName);
   (void) r.RemoveName(maxName);
   (void) r.RemoveName(uptimeName);
   (void) r.RemoveName(nodesName);
   if ((r.AddString(rootName, rootPath) != STATUS_OK) ||
       (r.AddString(versionName, PR_SERVER_VERSION_STRING) != STATUS_OK) ||
       (r.AddInt64(availName, static_cast<int64>(GetNumAvailableBytes())) != STATUS_OK) ||
       (r.AddInt64(usedName, static_cast<int64>(GetNumUsedBytes())) != STATUS_OK) ||
       (r.AddInt64(maxName, static_cast<int64>(GetMaxNumBytes())) != STATUS_OK) ||
       (r.AddInt64(uptimeName, static_cast<int64>(GetServerUptime())) != STATUS_OK) ||
       (r.AddInt64(nodesName, static_cast<int64>(_maxNodes)) != STATUS_OK))
   {
      NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 131);
      return;
   }
   MessageReceivedFromSession(*this, reply, nullptr);
}

// The names are collected before any is removed, as removal would change the fields being
// iterated. A pattern that cannot be set is logged and the others still apply.
void StorageReflectSession::HandleRemoveParameters(const Message & msg)
{
   Queue<String> doomed;
   const String keysName(PR_NAME_KEYS);
   const char * pattern;
   for (uint32 i = 0; msg.FindString(keysName, i, &pattern) == STATUS_OK; i++)
   {
      StringMatcher matcher;
      if (matcher.SetPattern(pattern, true) != STATUS_OK)
      {
         LogTime(LOG_ERROR, "PR_COMMAND_REMOVEPARAMETERS:  Error, StringMatcher couldn't match on [%s]\n", pattern);
         continue;
      }
      MessageFieldNameIterator iter = _parameters.GetFieldNameIterator();
      const String * name;
      while ((name = iter.GetNextFieldNameString()) != nullptr)
      {
         if ((matcher.Match((*name)())) && (doomed.AddTail(*name) != STATUS_OK)) NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 153);
      }
   }

   bool routeChanged = false;
   for (int32 i = static_cast<int32>(doomed.GetNumItems()) - 1; i >= 0; i--)
   {
      const String name = doomed[static_cast<uint32>(i)];
      // A name matched by two patterns is queued twice: 'a*' and '*b' both match 'ab'. The second
      // round finds it gone, so its size and its effect are taken back only once.
      if (!_parameters.HasName(name)) continue;
      // The size has to be read while the field is still there.
      const uint64 fieldSize = static_cast<const Message &>(_parameters).GetFieldFlattenedSize64(name);
      // Never subtracts more than is left: with a count of 100 and a field of 120 the result is 0,
      // not a wrapped number.
      _parametersFlatSize -= (fieldSize < _parametersFlatSize) ? fieldSize : _parametersFlatSize;
      (void) _parameters.RemoveName(name);
      RemoveParameterEffect(name, routeChanged);
   }
   if (routeChanged) UpdateDefaultMessageRoute();
}

// Reverses the effect that HandleSetParameters() gave the name; a name without one falls through
// unchanged. The route is only flagged, so the caller updates it once after all removals.
void StorageReflectSession::RemoveParameterEffect(const String & name, bool & routeChanged)
{
   if (IsSubscriptionName(name))
   {
      const String pattern = AdjustedSubscriptionPattern(_subscriptions, name);
      // The count is lowered only if an entry was really there. If two names shared one pattern,
      // the second removal finds nothing and leaves the count alone.
      if (_subscriptions.RemovePathString(pattern) == STATUS_OK)
      {
         NoteSubscriptionFilters();
         ChangeSubscriptionCounts(pattern, -1);
      }
   }
   else if (name == PR_NAME_REFLECT_TO_SELF) SetReflectToSelf(false);
   else if (name == PR_NAME_DISABLE_SUBSCRIPTIONS) _subscriptionsEnabled = true;
   else if (name == PR_NAME_MAX_UPDATE_MESSAGE_ITEMS) _maxUpdateItems = PR_DEFAULT_MAX_UPDATE_MESSAGE_ITEMS;
   else if (name == PR_NAME_REPLY_ENCODING)
   {
      MessageIOGateway * gw = dynamic_cast<MessageIOGateway *>(GetGateway());
      if (gw) gw->SetOutgoingEncoding(MESSAGE_ENCODING_DEFAULT);
   }
   else if ((name == PR_NAME_KEYS) || (name == PR_NAME_FILTERS))
   {
      // Unlike the set, this does not create a default route just to clear a field in it.
      if (_defaultRoute) (void) _defaultRoute->_routeMessage.RemoveName(name);
      routeChanged = true;
   }
}

}  // namespace norvex
