// PolicyHolder: the small value that names, to an I/O policy, one session and
// one direction of its traffic. It is built on the spot and passed by const
// reference; it owns nothing. A null session means "nothing to transfer in
// this pass".
#ifndef NORVEX_POLICYHOLDER_H
#define NORVEX_POLICYHOLDER_H

namespace norvex {

class AbstractReflectSession;

class PolicyHolder
{
public:
   PolicyHolder(AbstractReflectSession * session, bool isInput) : _session(session), _isInput(isInput) {}

   AbstractReflectSession * GetSession() const {return _session;}
   bool IsInput() const {return _isInput;}

private:
   AbstractReflectSession * _session;
   bool _isInput;
};

}  // namespace norvex

#endif
