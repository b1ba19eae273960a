// FilterSessionFactory: the accept factory that decides whether a connecting
// peer may have a session and then asks its slave factory to create it. It
// enforces a total session limit, a per-address limit, require patterns (when
// any exist only matching addresses get in) and ban patterns (matching
// addresses are refused), and gives every session it lets in the same input
// and output I/O policies. Patterns are wildcard texts ("192.168.*.*").
//
// Ban and require commands arrive as MessageReceivedFromSession() calls whose
// "!SnKy" strings are the patterns. This factory trusts what reaches it: the
// privilege check is the sending session's job, and no client message is
// ever broadcast to factories by the server's sessions.
#ifndef NORVEX_FILTERSESSIONFACTORY_H
#define NORVEX_FILTERSESSIONFACTORY_H

#include "reflector/AbstractSessionIOPolicy.h"
#include "reflector/ReflectSessionFactory.h"
#include "regex/StringMatcher.h"
#include "util/Hashtable.h"

namespace norvex {

class FilterSessionFactory : public ReflectSessionFactory
{
public:
   FilterSessionFactory(const Ref<ReflectSessionFactory> & slave, uint32 maxSessionsPerHost = NO_LIMIT, uint32 totalMaxSessions = NO_LIMIT);
   virtual ~FilterSessionFactory();

   virtual AbstractReflectSession * CreateSession(const String & clientIP) override;

   /** Ban and require commands (PR_COMMAND_ADDBANS and friends), one pattern per "!SnKy" string. */
   virtual void MessageReceivedFromSession(AbstractReflectSession & from, const Ref<Message> & msg, void * userData) override;

   status_t PutBanPattern(const char * pattern);
   status_t PutRequirePattern(const char * pattern);
   status_t RemoveBanPattern(const char * pattern);
   status_t RemoveRequirePattern(const char * pattern);
   void RemoveMatchingBanPatterns(const char * expression);
   void RemoveMatchingRequirePatterns(const char * expression);

   /** Only sessions created afterwards get the new policy. */
   void SetInputPolicy(const Ref<AbstractSessionIOPolicy> & r) {_inputPolicyRef = r;}
   void SetOutputPolicy(const Ref<AbstractSessionIOPolicy> & r) {_outputPolicyRef = r;}
   Ref<AbstractSessionIOPolicy> GetInputPolicy() const {return _inputPolicyRef;}
   Ref<AbstractSessionIOPolicy> GetOutputPolicy() const {return _outputPolicyRef;}

   void SetMaxSessionsPerHost(uint32 m) {_maxSessionsPerHost = m;}
   uint32 GetMaxSessionsPerHost() const {return _maxSessionsPerHost;}
   void SetTotalMaxSessions(uint32 m) {_totalMaxSessions = m;}
   uint32 GetTotalMaxSessions() const {return _totalMaxSessions;}

   const Hashtable<String, Ref<StringMatcher> > & GetBanPatterns() const {return _bans;}
   const Hashtable<String, Ref<StringMatcher> > & GetRequirePatterns() const {return _requires;}

private:
   status_t PutPattern(Hashtable<String, Ref<StringMatcher> > & table, const char * pattern, const char * logFormat);
   status_t RemovePattern(Hashtable<String, Ref<StringMatcher> > & table, const char * pattern, const char * logFormat);
   void LogTableChange(const char * logFormat, const char * pattern) const;
   void RemoveMatchingPatterns(Hashtable<String, Ref<StringMatcher> > & table, const char * expression, bool isBan);

   Ref<ReflectSessionFactory> _slaveRef;
   Hashtable<String, Ref<StringMatcher> > _bans;
   Hashtable<String, Ref<StringMatcher> > _requires;
   AbstractReflectSession * _tempLogFor;
   Ref<AbstractSessionIOPolicy> _inputPolicyRef;
   Ref<AbstractSessionIOPolicy> _outputPolicyRef;
   uint32 _maxSessionsPerHost;
   uint32 _totalMaxSessions;
};

}  // namespace norvex

#endif
