/*
 * Decides whether a connecting address gets a session: the two session limits come first, then the
 * address patterns, and the slave factory is asked last, so a refused peer never costs a session
 * object. Require and ban patterns live in two tables keyed by the pattern's own text. Only
 * CreateSession() judges addresses by them, so a change affects later connections and closes none
 * that are open. Direct calls and a session's command messages change the tables through the same
 * helpers. During such a message the sender is remembered, so that the helpers can log who made
 * the change.
 */
#include "reflector/FilterSessionFactory.h"

#include <cstring>

#include "util/Log.h"

namespace norvex {

static const char * const FILTER_FILE = "reflector/FilterSessionFactory";

// Command codes of the client protocol that this factory acts on.
static const uint32 FILTER_COMMAND_ADDBANS        = 0x2150633B;
static const uint32 FILTER_COMMAND_REMOVEBANS     = 0x2150633C;
static const uint32 FILTER_COMMAND_ADDREQUIRES    = 0x21506340;
static const uint32 FILTER_COMMAND_REMOVEREQUIRES = 0x21506341;

FilterSessionFactory::FilterSessionFactory(const Ref<ReflectSessionFactory> & slave, uint32 maxSessionsPerHost, uint32 totalMaxSessions)
   : _slaveRef(slave), _bans(7), _requires(7), _tempLogFor(nullptr), _maxSessionsPerHost(maxSessionsPerHost), _totalMaxSessions(totalMaxSessions)
{
   // empty
}

FilterSessionFactory::~FilterSessionFactory()
{
   // empty
}

// A null result means that the address was refused or that the slave made no session. Refusals by
// limit or pattern leave a debug line; a missing slave does not.
AbstractReflectSession * FilterSessionFactory::CreateSession(const String & clientIP)
{
   const uint32 numSessions = GetNumSessions();
   if (numSessions >= _totalMaxSessions)
   {
      LogTime(LOG_DEBUG, "Connection from [%s] refused (all %lu sessions slots are in use).\n", clientIP(), static_cast<unsigned long>(_totalMaxSessions));
      return nullptr;
   }

   if (_maxSessionsPerHost != NO_LIMIT)
   {
      // Each open session whose host name equals the address text exactly adds one, and the walk
      // stops once the limit is reached: with a limit of 2, the second match refuses the newcomer.
      uint32 count = 0;
      HashtableIterator<const char *, Ref<AbstractReflectSession> > iter = GetSessions();
      const Ref<AbstractReflectSession> * next;
      while ((next = iter.GetNextValue()) != nullptr)
      {
         const AbstractReflectSession * s = (*next)();
         if ((s) && (strcmp(s->GetHostName(), clientIP()) == 0) && (++count >= _maxSessionsPerHost))
         {
            LogTime(LOG_DEBUG, "Connection from [%s] refused (host already has %lu sessions open).\n", clientIP(), static_cast<unsigned long>(_maxSessionsPerHost));
            return nullptr;
         }
      }
   }

   if (_slaveRef() == nullptr) return nullptr;

   // An empty require table asks nothing of the address; otherwise one matching pattern is enough.
   if (_requires.HasItems())
   {
      bool matched = false;
      HashtableIterator<String, Ref<StringMatcher> > iter(_requires);
      const Ref<StringMatcher> * m;
      while ((m = iter.GetNextValue()) != nullptr) if (((*m)()) && ((*m)()->Match(clientIP()))) {matched = true; break;}
      if (matched == false)
      {
         LogTime(LOG_DEBUG, "Connection from [%s] doesn't match any require pattern, access denied.\n", clientIP());
         return nullptr;
      }
   }

   {
      // Bans come after the requires and can still refuse an address that met one: with
      // "192.168.*.*" required and "192.168.1.*" banned, a host under 192.168.1 is refused.
      HashtableIterator<String, Ref<StringMatcher> > iter(_bans);
      const String * pattern;
      Ref<StringMatcher> * m;
      while (iter.GetNextKeyAndValue(pattern, m) == STATUS_OK)
      {
         if (((*m)()) && ((*m)()->Match(clientIP())))
         {
            LogTime(LOG_DEBUG, "Connection from [%s] matches ban pattern [%s], access denied.\n", clientIP(), pattern->Cstr());
            return nullptr;
         }
      }
   }

   AbstractReflectSession * ret = _slaveRef()->CreateSession(clientIP);
   if (ret)
   {
      // Only a policy that was set is handed over; without one the session keeps whatever the
      // slave gave it.
      if (_inputPolicyRef())  ret->SetInputPolicy(_inputPolicyRef);
      if (_outputPolicyRef()) ret->SetOutputPolicy(_outputPolicyRef);
   }
   return ret;
}

// Silent unless a command message is being handled, so direct calls to the put and remove methods
// log nothing. Each format must take host name, session ID, pattern and port in that order, as
// three %s and one %u.
void FilterSessionFactory::LogTableChange(const char * logFormat, const char * pattern) const
{
   // The formats are this file's own constants; only the arguments come from outside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
   if (_tempLogFor) LogTime(LOG_DEBUG, logFormat, _tempLogFor->GetHostName(), _tempLogFor->GetSessionIDString(), pattern, static_cast<unsigned>(_tempLogFor->GetPort()));
#pragma GCC diagnostic pop
}

status_t FilterSessionFactory::PutPattern(Hashtable<String, Ref<StringMatcher> > & table, const char * pattern, const char * logFormat)
{
   const String text(pattern);
   // A pattern already in the table counts as success, keeps its matcher and is not logged again.
   if (table.ContainsKey(text)) return STATUS_OK;

   StringMatcher * matcher = NewObject<StringMatcher>();
   if (matcher == nullptr)
   {
      NORVEX_OUT_OF_MEMORY(FILTER_FILE, __LINE__);
      return STATUS_ERROR;
   }
   // The reference owns the matcher from here on, so a failed Put() needs no delete.
   const Ref<StringMatcher> matcherRef(matcher);
   (void) matcher->SetPattern(text, true);  // stored whatever the set-up reported
   if (table.Put(text, matcherRef) != STATUS_OK) return STATUS_ERROR;

   LogTableChange(logFormat, text());
   return STATUS_OK;
}

status_t FilterSessionFactory::RemovePattern(Hashtable<String, Ref<StringMatcher> > & table, const char * pattern, const char * logFormat)
{
   const String text(pattern);
   // Looks up the exact text, wildcards included, so removing "192.*" leaves "192.168.*.*" in
   // place. An absent text is an error and is not logged.
   if (table.Remove(text) != STATUS_OK) return STATUS_ERROR;
   LogTableChange(logFormat, text());
   return STATUS_OK;
}

// The expression is matched against the stored pattern texts, not against addresses: "192.*"
// removes "192.168.*.*" as well as itself. isBan must agree with the table passed, because the
// removal goes through the public method it selects.
void FilterSessionFactory::RemoveMatchingPatterns(Hashtable<String, Ref<StringMatcher> > & table, const char * expression, bool isBan)
{
   StringMatcher matcher;
   (void) matcher.SetPattern(String(expression), true);
   HashtableIterator<String, Ref<StringMatcher> > iter(table);
   // Holds the key in a string of its own, since the removal below takes the table's entry away
   // while the walk goes on.
   String pattern;
   while (iter.GetNextKey(pattern) == STATUS_OK)
   {
      if (matcher.Match(pattern())) (void) (isBan ? RemoveBanPattern(pattern()) : RemoveRequirePattern(pattern()));
   }
}

status_t FilterSessionFactory::PutBanPattern(const char * pattern)     {return PutPattern(_bans, pattern, "Session [%s/%s] is banning [%s] on port %u\n");}
status_t FilterSessionFactory::PutRequirePattern(const char * pattern) {return PutPattern(_requires, pattern, "Session [%s/%s] is requiring [%s] on port %u\n");}
status_t FilterSessionFactory::RemoveBanPattern(const char * pattern)     {return RemovePattern(_bans, pattern, "Session [%s/%s] is removing ban [%s] on port %u\n");}
status_t FilterSessionFactory::RemoveRequirePattern(const char * pattern) {return RemovePattern(_requires, pattern, "Session [%s/%s] is removing requirement [%s] on port %u\n");}
void FilterSessionFactory::RemoveMatchingBanPatterns(const char * expression)     {RemoveMatchingPatterns(_bans, expression, true);}
void FilterSessionFactory::RemoveMatchingRequirePatterns(const char * expression) {RemoveMatchingPatterns(_requires, expression, false);}

void FilterSessionFactory::MessageReceivedFromSession(AbstractReflectSession & from, const Ref<Message> & msg, void * /*userData*/)
{
   if (msg() == nullptr) return;
   // Set only while this message is handled and cleared at the end, so a later table change cannot
   // log through a session that has gone.
   _tempLogFor = &from;
   const char * pattern;
   // Strings are taken by index up to the first missing one, and a pattern that fails to go in
   // does not stop those after it.
   for (uint32 i = 0; msg()->FindString("!SnKy", i, &pattern) == STATUS_OK; i++)
   {
      switch (msg()->what)
      {
         case FILTER_COMMAND_ADDBANS:        (void) PutBanPattern(pattern);          break;
         case FILTER_COMMAND_REMOVEBANS:     RemoveMatchingBanPatterns(pattern);     break;
         case FILTER_COMMAND_ADDREQUIRES:    (void) PutRequirePattern(pattern);      break;
         case FILTER_COMMAND_REMOVEREQUIRES: RemoveMatchingRequirePatterns(pattern); break;
         default:                            break;
      }
   }
   _tempLogFor = nullptr;
}

}  // namespace norvex
