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
// The children table is allocated with the first child (and kept until the
// node is destroyed, so that a walk over it survives removals), so a node
// without children, like every session and gateway, pays for one pointer.
#ifndef NORVEX_PULSENODE_H
#define NORVEX_PULSENODE_H

#include "util/Hashtable.h"
#include "util/NorvexDefs.h"

namespace norvex {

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

   /** Adds a child. A child that already has a parent is a fatal error; this node
     * itself or one of its ancestors is refused with STATUS_ERROR (it would make a cycle). */
   status_t PutPulseChild(PulseNode * child);

   /** STATUS_ERROR when (child) is not a child of this node. */
   status_t RemovePulseChild(PulseNode * child);

   void ClearPulseChildren();

   bool ContainsPulseChild(PulseNode * child) const {return (_children) && (_children->ContainsKey(child));}
   /** The children (an empty table shared by every node without children: read it, don't iterate it). */
   const Hashtable<PulseNode *, bool> & GetChildren() const {return _children ? *_children : GetEmptyChildTable();}
   HashtableIterator<PulseNode *, bool> GetPulseChildrenIterator() const
   {
      return _children ? HashtableIterator<PulseNode *, bool>(*_children) : HashtableIterator<PulseNode *, bool>();
   }

   /** This node's own answer as cached. */
   uint64 GetScheduledPulseTime() const {return _myScheduledTime;}

   void SetCycleStartTime(uint64 t) {_cycleStartedAt = t;}
   uint64 GetCycleStartTime() const {return _cycleStartedAt;}

   /** TIME_NEVER means no time slice is suggested. */
   void SetSuggestedMaximumTimeSlice(uint64 maxTimeSlice)
   {
      _maxTimeSlice = maxTimeSlice;
      _timeSlicingSuggested = (maxTimeSlice != TIME_NEVER);
   }
   uint64 GetSuggestedMaximumTimeSlice() const {return _maxTimeSlice;}

   /** True when a time slice is suggested and at least that long has passed since the cycle started. */
   bool IsSuggestedTimeSliceExpired() const;

private:
   PulseNode(const PulseNode &) = delete;
   PulseNode & operator=(const PulseNode &) = delete;

   static const Hashtable<PulseNode *, bool> & GetEmptyChildTable();

   PulseNode * _parent;
   bool _aggregatePulseTimeValid;
   uint64 _aggregatePulseTime;
   bool _myScheduledTimeValid;
   uint64 _myScheduledTime;
   uint64 _cycleStartedAt;
   Hashtable<PulseNode *, bool> * _children;   // null until the first child; owned
   uint64 _maxTimeSlice;
   bool _timeSlicingSuggested;
};

}  // namespace norvex

#endif
