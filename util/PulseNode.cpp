// Timed callbacks.

// GCC 12 and later take the table's registration of a local iterator for a
// dangling pointer, not seeing that the iterator's destructor unregisters it.
#if defined(__GNUC__) && !defined(__clang__) && (__GNUC__ >= 12)
# pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

#include "util/PulseNode.h"

#include "util/Log.h"

namespace norvex {

PulseNode::PulseNode()
   : _parent(nullptr), _aggregatePulseTimeValid(false), _aggregatePulseTime(TIME_NEVER),
     _myScheduledTimeValid(false), _myScheduledTime(TIME_NEVER), _cycleStartedAt(0),
     _children(nullptr), _maxTimeSlice(TIME_NEVER), _timeSlicingSuggested(false)
{
   // empty
}

PulseNode::~PulseNode()
{
   if (_parent) (void) _parent->RemovePulseChild(this);
   ClearPulseChildren();
   delete _children;
}

const Hashtable<PulseNode *, bool> & PulseNode::GetEmptyChildTable()
{
   static const Hashtable<PulseNode *, bool> _empty(1);
   return _empty;
}

uint64 PulseNode::GetPulseTime(uint64 /*now*/, uint64 /*prevResult*/) {return TIME_NEVER;}

void PulseNode::Pulse(uint64 /*now*/, uint64 /*scheduledTime*/) {/* empty */}

void PulseNode::GetPulseTimeAux(uint64 now, uint64 & min)
{
   if (_myScheduledTimeValid == false)
   {
      _myScheduledTime = GetPulseTime(now, _myScheduledTime);
      _myScheduledTimeValid = true;
   }
   if (_aggregatePulseTimeValid == false)
   {
      _aggregatePulseTime = _myScheduledTime;
      if (_children)
      {
         HashtableIterator<PulseNode *, bool> iter(*_children);
         PulseNode * child;
         while (iter.GetNextKey(child) == STATUS_OK) child->GetPulseTimeAux(now, _aggregatePulseTime);
      }
      _aggregatePulseTimeValid = true;
   }
   if (_aggregatePulseTime < min) min = _aggregatePulseTime;
}

void PulseNode::PulseAux(uint64 now)
{
   if (now < _aggregatePulseTime) return;

   if (now >= _myScheduledTime)
   {
      Pulse(now, _myScheduledTime);
      InvalidatePulseTime(false);
   }

   // The iterator stays valid when a pulse removes children (this one or others);
   // the table, once made, lives as long as this node.
   if (_children == nullptr) return;
   HashtableIterator<PulseNode *, bool> iter(*_children);
   PulseNode * child;
   while (iter.GetNextKey(child) == STATUS_OK) child->PulseAux(now);
}

void PulseNode::InvalidatePulseTime(bool clearPrevResult)
{
   if (_myScheduledTimeValid)
   {
      _myScheduledTimeValid = false;
      if (clearPrevResult) _myScheduledTime = TIME_NEVER;
      InvalidateGroupPulseTime();
   }
}

void PulseNode::InvalidateGroupPulseTime()
{
   // Once a node's aggregate is invalid, so are its ancestors': stop there.
   for (PulseNode * n = this; (n) && (n->_aggregatePulseTimeValid); n = n->_parent) n->_aggregatePulseTimeValid = false;
}

status_t PulseNode::PutPulseChild(PulseNode * child)
{
   if (child == nullptr) return STATUS_ERROR;
   for (const PulseNode * n = this; n; n = n->_parent) if (n == child) return STATUS_ERROR;  // would close a cycle

   NORVEX_ASSERT(child->_parent == nullptr, "../util/PulseNode", 120, "PulseNode::PutPulseChild(): new child already has a parent!\n");
   if (_children == nullptr)
   {
      _children = NewObject<Hashtable<PulseNode *, bool> >(7);
      if (_children == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("../util/Hashtable", 672);   // the table could not grow, as for its entries
         return STATUS_ERROR;
      }
   }
   if (_children->Put(child, true) != STATUS_OK) return STATUS_ERROR;
   InvalidateGroupPulseTime();
   child->_parent = this;
   return STATUS_OK;
}

status_t PulseNode::RemovePulseChild(PulseNode * child)
{
   if ((_children == nullptr) || (_children->Remove(child) != STATUS_OK)) return STATUS_ERROR;
   InvalidateGroupPulseTime();
   child->_parent = nullptr;
   return STATUS_OK;
}

void PulseNode::ClearPulseChildren()
{
   if ((_children) && (_children->HasItems()))
   {
      InvalidateGroupPulseTime();
      HashtableIterator<PulseNode *, bool> iter(*_children);
      PulseNode * child;
      while (iter.GetNextKey(child) == STATUS_OK) child->_parent = nullptr;
      _children->Clear();
   }
}

bool PulseNode::IsSuggestedTimeSliceExpired() const
{
   if (_timeSlicingSuggested == false) return false;
   const uint64 now = system_time();
   // Compared as an elapsed time, so that start + slice cannot overflow.
   return ((now >= _cycleStartedAt) && ((now - _cycleStartedAt) >= _maxTimeSlice));
}

}  // namespace norvex
