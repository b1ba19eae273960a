// Timed callbacks.

// GCC 12 and later take the list's registration of a local walk for a
// dangling pointer, not seeing that the walk's destructor unregisters it.
#if defined(__GNUC__) && !defined(__clang__) && (__GNUC__ >= 12)
# pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

#include "util/PulseNode.h"

#include "util/Log.h"

namespace norvex {

// The head of a node's children list, with the walks currently registered on it.
struct PulseChildIterator::ChildList
{
   ChildList() : _first(nullptr), _last(nullptr), _walkers(nullptr), _count(0) {}

   PulseNode * _first;
   PulseNode * _last;
   // Newest walk first; RemovePulseChild() and ClearPulseChildren() go through these to correct
   // each walk's next child.
   PulseChildIterator * _walkers;
   uint32 _count;
};

PulseChildIterator::PulseChildIterator(const PulseNode & parent)
   : _list(parent._childList), _next(nullptr), _prevWalker(nullptr), _nextWalker(nullptr)
{
   // A parent that never had a child has no list yet: the walk is then unregistered and stays
   // empty, even if children are added later.
   if (_list)
   {
      _next = _list->_first;
      _nextWalker = _list->_walkers;
      if (_nextWalker) _nextWalker->_prevWalker = this;
      _list->_walkers = this;
   }
}

void PulseChildIterator::Detach()
{
   // Makes a second call harmless: ~PulseNode() may already have detached this walk before its own
   // destructor runs.
   if (_list == nullptr) return;
   if (_prevWalker) _prevWalker->_nextWalker = _nextWalker;
               else _list->_walkers = _nextWalker;
   if (_nextWalker) _nextWalker->_prevWalker = _prevWalker;
   _list = nullptr;
   _next = nullptr;
   _prevWalker = _nextWalker = nullptr;
}

PulseNode * PulseChildIterator::GetNextChild()
{
   PulseNode * ret = _next;
   // Steps on before the child is handed out, so the caller may remove or destroy that child
   // without upsetting the walk.
   if (ret) _next = ret->_nextSibling;
   return ret;
}

// Both caches start invalid, so the first pass asks the node, with TIME_NEVER as its previous
// answer.
PulseNode::PulseNode()
   : _childList(nullptr), _parent(nullptr), _nextSibling(nullptr), _prevSibling(nullptr), _aggregatePulseTime(TIME_NEVER),
     _myScheduledTime(TIME_NEVER), _cycleStartedAt(0), _maxTimeSlice(TIME_NEVER), _aggregatePulseTimeValid(false),
     _myScheduledTimeValid(false)
{
   // empty
}

PulseNode::~PulseNode()
{
   if (_parent) (void) _parent->RemovePulseChild(this);
   ClearPulseChildren();
   // Walks may outlive the node. They are detached before the list is freed, or their destructors
   // would write to freed memory.
   if (_childList)
   {
      while (_childList->_walkers) _childList->_walkers->Detach();
      delete _childList;
   }
}

uint64 PulseNode::GetPulseTime(uint64 /*now*/, uint64 /*prevResult*/) {return TIME_NEVER;}

void PulseNode::Pulse(uint64 /*now*/, uint64 /*scheduledTime*/) {/* empty */}

uint32 PulseNode::GetNumPulseChildren() const {return _childList ? _childList->_count : 0;}

void PulseNode::GetPulseTimeAux(uint64 now, uint64 & min)
{
   if (_myScheduledTimeValid == false)
   {
      // The stale answer is still stored here and goes in as (prevResult), unless it was reset to
      // TIME_NEVER.
      _myScheduledTime = GetPulseTime(now, _myScheduledTime);
      _myScheduledTimeValid = true;
   }
   if (_aggregatePulseTimeValid == false)
   {
      // The minimum starts at this node's own time and each child lowers it in place: own 500 with
      // children at 300 and 900 gives 300.
      _aggregatePulseTime = _myScheduledTime;
      if ((_childList) && (_childList->_first))
      {
         PulseChildIterator iter(*this);
         PulseNode * child;
         while ((child = iter.GetNextChild()) != nullptr) child->GetPulseTimeAux(now, _aggregatePulseTime);
      }
      _aggregatePulseTimeValid = true;
   }
   if (_aggregatePulseTime < min) min = _aggregatePulseTime;
}

void PulseNode::PulseAux(uint64 now)
{
   // The cached minimum covers the whole subtree, so one comparison skips a branch in which
   // nothing is due.
   if (now < _aggregatePulseTime) return;

   if (now >= _myScheduledTime)
   {
      Pulse(now, _myScheduledTime);
      // Keeps the old time, so GetPulseTime() can build on it: 1,000 plus a period of 500 gives
      // 1,500 however late the pulse came. If Pulse() already invalidated this node, the call
      // changes nothing.
      InvalidatePulseTime(false);
   }

   // The walk stays valid when a pulse removes children (this one or others);
   // the list head, once made, lives as long as this node.
   if ((_childList == nullptr) || (_childList->_first == nullptr)) return;
   PulseChildIterator iter(*this);
   PulseNode * child;
   while ((child = iter.GetNextChild()) != nullptr) child->PulseAux(now);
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

// Leaves the nodes' own cached answers alone: the next pass recomputes the minimum but asks only
// nodes whose own time is invalid.
void PulseNode::InvalidateGroupPulseTime()
{
   // Once a node's aggregate is invalid, so are its ancestors': stop there.
   for (PulseNode * n = this; (n) && (n->_aggregatePulseTimeValid); n = n->_parent) n->_aggregatePulseTimeValid = false;
}

status_t PulseNode::PutPulseChild(PulseNode * child)
{
   if (child == nullptr) return STATUS_ERROR;
   // Starting at this node also refuses a node as its own child. With a cycle, the recursive pulse
   // walks would not end.
   for (const PulseNode * n = this; n; n = n->_parent) if (n == child) return STATUS_ERROR;  // would close a cycle

   NORVEX_ASSERT(child->_parent == nullptr, "../util/PulseNode", 120, "PulseNode::PutPulseChild(): new child already has a parent!\n");
   if (_childList == nullptr)
   {
      // Made before any link changes, so a failure leaves the child untouched and without a
      // parent.
      _childList = NewObject<PulseChildIterator::ChildList>();
      if (_childList == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("../util/Hashtable", 672);   // the children table could not be made
         return STATUS_ERROR;
      }
   }
   PulseChildIterator::ChildList & list = *_childList;
   child->_prevSibling = list._last;
   child->_nextSibling = nullptr;
   if (list._last) list._last->_nextSibling = child;
              else list._first = child;
   list._last = child;
   list._count++;
   InvalidateGroupPulseTime();
   child->_parent = this;
   return STATUS_OK;
}

status_t PulseNode::RemovePulseChild(PulseNode * child)
{
   // The parent pointer alone proves membership, so no search of the list is needed.
   if ((child == nullptr) || (child->_parent != this) || (_childList == nullptr)) return STATUS_ERROR;

   PulseChildIterator::ChildList & list = *_childList;
   // Must come before the child's links are cleared: with children A, B, C and a walk about to
   // return B, removing B makes it return C.
   for (PulseChildIterator * w = list._walkers; w; w = w->_nextWalker) if (w->_next == child) w->_next = child->_nextSibling;
   if (child->_prevSibling) child->_prevSibling->_nextSibling = child->_nextSibling;
                       else list._first = child->_nextSibling;
   if (child->_nextSibling) child->_nextSibling->_prevSibling = child->_prevSibling;
                       else list._last = child->_prevSibling;
   child->_prevSibling = child->_nextSibling = nullptr;
   list._count--;
   // The removed child may have supplied the earliest time, so the cached minimum can't be kept.
   InvalidateGroupPulseTime();
   child->_parent = nullptr;
   return STATUS_OK;
}

void PulseNode::ClearPulseChildren()
{
   if ((_childList) && (_childList->_first))
   {
      InvalidateGroupPulseTime();
      PulseChildIterator::ChildList & list = *_childList;
      for (PulseChildIterator * w = list._walkers; w; w = w->_nextWalker) w->_next = nullptr;  // the walks end
      PulseNode * child = list._first;
      while (child)
      {
         // Saved first, because the child's own links are cleared below.
         PulseNode * next = child->_nextSibling;
         child->_parent = nullptr;
         child->_prevSibling = child->_nextSibling = nullptr;
         child = next;
      }
      // Only the links are reset. The list head stays allocated, since walks may still be
      // registered with it.
      list._first = list._last = nullptr;
      list._count = 0;
   }
}

bool PulseNode::IsSuggestedTimeSliceExpired() const
{
   if (_maxTimeSlice == TIME_NEVER) return false;
   // A start later than now counts as not expired, where the unsigned difference would wrap to a
   // huge value. With start 1,000 and slice 500, 1,499 gives false and 1,500 true.
   const uint64 now = system_time();
   // Compared as an elapsed time, so that start + slice cannot overflow.
   return ((now >= _cycleStartedAt) && ((now - _cycleStartedAt) >= _maxTimeSlice));
}

}  // namespace norvex
