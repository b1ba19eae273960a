// AbstractSessionIOPolicy: a byte budget shared by several sessions for one or
// both directions of their traffic. The server loop asks each session's input
// and output policy once per pass whether the session may transfer and how
// many bytes; a session given no budget stays out of the wait set, and the
// policy's own pulse (it is a PulseNode) wakes the loop when budget returns.
//
// Per pass the server guarantees: BeginIO at most once, and only when some
// holder wants to transfer, before any OkayToTransfer; OkayToTransfer once per
// holder that wants to transfer; GetMaxTransferChunkSize only for admitted
// holders and only after every holder of the pass was asked; BytesTransferred
// after each read or write that did not fail (0 bytes included); EndIO at the
// end of every pass that had BeginIO; then PulseAux. Policies are shared
// through Ref by the sessions that install them.
#ifndef NORVEX_ABSTRACTSESSIONIOPOLICY_H
#define NORVEX_ABSTRACTSESSIONIOPOLICY_H

#include "reflector/PolicyHolder.h"
#include "util/PulseNode.h"
#include "util/RefCount.h"

namespace norvex {

class AbstractSessionIOPolicy : public PulseNode, public RefCountable
{
public:
   AbstractSessionIOPolicy() : _hasBegun(false) {}
   virtual ~AbstractSessionIOPolicy() {}

   /** A session installed this policy for the holder's direction. */
   virtual void PolicyHolderAdded(const PolicyHolder & holder) = 0;

   /** A session removed it (also when the session is destroyed). */
   virtual void PolicyHolderRemoved(const PolicyHolder & holder) = 0;

   /** A pass with transfers starts. */
   virtual void BeginIO(uint64 now) = 0;

   /** May this holder transfer in this pass? */
   virtual bool OkayToTransfer(const PolicyHolder & holder) = 0;

   /** The holder's byte budget for this pass. */
   virtual uint32 GetMaxTransferChunkSize(const PolicyHolder & holder) = 0;

   /** The holder moved this many bytes. */
   virtual void BytesTransferred(const PolicyHolder & holder, uint32 numBytes) = 0;

   /** The pass is over. */
   virtual void EndIO(uint64 now) = 0;

private:
   friend class ReflectServer;

   bool _hasBegun;  // set by the server while a pass has begun this policy's I/O
};
typedef Ref<AbstractSessionIOPolicy> AbstractSessionIOPolicyRef;

}  // namespace norvex

#endif
