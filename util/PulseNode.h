// PulseNode: base of every object that wants to be called back at a time of
// its own choosing by the loop that owns it. Nodes form trees (children are
// not owned); each node caches its own next pulse time and the earliest time
// of its whole subtree, so that the driver finds the next deadline and
// delivers due pulses without asking every node on every pass.
//
// Driver: before waiting, GetPulseTimeAux(now, min) on every root with min
// starting at TIME_NEVER; afterwards SetCycleStartTime(now) and PulseAux(now).
// A node whose answer may have changed calls InvalidatePulseTime().
//
// Children are kept in insertion order in a list threaded through the
// children themselves, so a child costs its parent nothing per entry: a server
// with thousands of sessions as pulse children holds no table for them. The
// parent's list head is allocated with its first child and kept until the
// node is destroyed; a node without children, like every session and
// gateway, pays for one pointer. Walks over the children (the pulse walks and
// PulseChildIterator) survive children being added, removed or destroyed
// during the walk: a removed child is stepped over, one added at the end is
// reached, and clearing the children ends the walk.
#ifndef NORVEX_PULSENODE_H
#define NORVEX_PULSENODE_H

#include "util/NorvexDefs.h"

namespace norvex {

class PulseNode;

/** Walks the children of one node in insertion order; stays valid while the children change. */
class PulseChildIterator
{
public:
   /** Returns nothing. */
   PulseChildIterator() : _list(nullptr), _next(nullptr), _prevWalker(nullptr), _nextWalker(nullptr) {}

   /** Walks the children of (parent) from its first child. */
   explicit PulseChildIterator(const PulseNode & parent);

   ~PulseChildIterator() {Detach();}

   /** The next child, or null at the end. */
   PulseNode * GetNextChild();

   /** As GetNextChild(); STATUS_ERROR at the end. */
   status_t GetNextChild(PulseNode * & setChild)
   {
      setChild = GetNextChild();
      return setChild ? STATUS_OK : STATUS_ERROR;
   }

private:
   friend class PulseNode;
   struct ChildList;

   PulseChildIterator(const PulseChildIterator &) = delete;
   PulseChildIterator & operator=(const PulseChildIterator &) = delete;

   void Detach();

   ChildList * _list;            // the walked node's list head; null once detached
   PulseNode * _next;            // the child to return next
   PulseChildIterator * _prevWalker;  // the other walks registered with the same list
   PulseChildIterator * _nextWalker;
};

class PulseNode
{
public:
   PulseNode();

   /** Unlinks this node from its parent and from its children. */
   virtual ~PulseNode();

   /** When this node next wants Pulse() called (microseconds of system_time()), or TIME_NEVER.
     * (prevResult) is the previous answer, or TIME_NEVER after InvalidatePulseTime(true). */
   virtual uint64 GetPulseTime(uint64 now, uint64 prevResult);

   /** Called once the time this node asked for has come. */
   virtual void Pulse(uint64 now, uint64 scheduledTime);

   /** Refreshes the cached times where needed and lowers (min) to this subtree's earliest time. */
   void GetPulseTimeAux(uint64 now, uint64 & min);

   /** Delivers every pulse of this subtree that is due at (now). */
   void PulseAux(uint64 now);

   /** Makes the next pass ask this node again; with (clearPrevResult) the old answer is forgotten. */
   void InvalidatePulseTime(bool clearPrevResult = true);

   /** Marks this subtree's earliest time (and so every ancestor's) as stale. */
   void InvalidateGroupPulseTime();

   /** Adds a child at the end of the children. A child that already has a parent is a fatal
     * error; this node itself or one of its ancestors is refused with STATUS_ERROR (it would
     * make a cycle), and so is the first child when the list head cannot be allocated. */
   status_t PutPulseChild(PulseNode * child);

   /** STATUS_ERROR when (child) is not a child of this node. */
   status_t RemovePulseChild(PulseNode * child);

   void ClearPulseChildren();

   bool ContainsPulseChild(const PulseNode * child) const {return (child) && (child->_parent == this);}
   uint32 GetNumPulseChildren() const;
   bool HasPulseChildren() const {return (GetNumPulseChildren() > 0);}
   PulseNode * GetPulseParent() const {return _parent;}

   /** This node's own answer as cached. */
   uint64 GetScheduledPulseTime() const {return _myScheduledTime;}

   void SetCycleStartTime(uint64 t) {_cycleStartedAt = t;}
   uint64 GetCycleStartTime() const {return _cycleStartedAt;}

   /** TIME_NEVER means no time slice is suggested. */
   void SetSuggestedMaximumTimeSlice(uint64 maxTimeSlice) {_maxTimeSlice = maxTimeSlice;}
   uint64 GetSuggestedMaximumTimeSlice() const {return _maxTimeSlice;}

   /** True when a time slice is suggested and at least that long has passed since the cycle started. */
   bool IsSuggestedTimeSliceExpired() const;

private:
   friend class PulseChildIterator;

   PulseNode(const PulseNode &) = delete;
   PulseNode & operator=(const PulseNode &) = delete;

   PulseChildIterator::ChildList * _childList;  // null until the first child; owned
   PulseNode * _parent;
   PulseNode * _nextSibling;   // this node's neighbours among its parent's children
   PulseNode * _prevSibling;
   uint64 _aggregatePulseTime;
   uint64 _myScheduledTime;
   uint64 _cycleStartedAt;
   uint64 _maxTimeSlice;
   bool _aggregatePulseTimeValid;
   bool _myScheduledTimeValid;
};

}  // namespace norvex

#endif
