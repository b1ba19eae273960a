// Queue<T>: the library's list container, a growable array used as a ring so
// that items are added and removed at both ends in constant time and reached by
// index in constant time. Items are held by value and copied by assignment (a
// queue of Refs shares the objects). The first three items live in slots inside
// the queue object itself; larger lists use a heap array owned by the queue.
// Pointers and references to items are valid only until the queue next changes.
//
// Only the slots of the live range hold constructed items; the others are raw
// storage. An add constructs its item in place, without reading what the slot
// held (for a queue of Refs that read is a cache miss per add when many long
// queues are filled in turn); a removal destroys the item at once.
#ifndef NORVEX_QUEUE_H
#define NORVEX_QUEUE_H

#include <algorithm>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "util/NorvexDefs.h"

namespace norvex {

template <class ItemType> class Queue
{
public:
   explicit Queue(uint32 initialCapacity = 3)
      : _items(nullptr), _capacity(0), _count(0), _head(0), _tail(0), _initialCapacity(initialCapacity)
   {
      // empty
   }

   /** A real copy: constructs empty, then copies the other's items (check GetNumItems() for failure). */
   Queue(const Queue & rhs)
      : _items(nullptr), _capacity(0), _count(0), _head(0), _tail(0), _initialCapacity(rhs._initialCapacity)
   {
      (void) CopyFrom(rhs);
   }

   virtual ~Queue()
   {
      DestroyLiveItems();
      if (_items != InlineSlots()) FreeSlots(_items);
   }

   /** Makes this queue a copy of the other's items; on out of memory it is left unchanged. */
   Queue & operator=(const Queue & rhs) {(void) CopyFrom(rhs); return *this;}

   /** As operator=, returning STATUS_ERROR (this queue unchanged) when memory ran out. */
   status_t CopyFrom(const Queue & rhs)
   {
      if (this == &rhs) return STATUS_OK;
      if (EnsureSizeAux(rhs._count, true, 0) != STATUS_OK) return STATUS_ERROR;
      for (uint32 i = 0; i < rhs._count; i++) (*this)[i] = rhs[i];
      return STATUS_OK;
   }

   status_t AddTail(const ItemType & item) {return AddTailAux(item);}

   /** As AddTail(const ItemType &), taking the item's value over. */
   status_t AddTail(ItemType && item) {return AddTailAux(std::move(item));}

   status_t AddHead(const ItemType & item)
   {
      const uint32 count = _count;
      if (count >= _capacity) return AddHeadGrowing(item);
      uint32 head = _head;
      if (count == 0) _tail = head = 0;
                 else head = StepBack(head);
      _head  = head;
      _count = count + 1;
      new (static_cast<void *>(&_items[head])) ItemType(item);
      return STATUS_OK;
   }

   /** Inserts the item so that it gets the given index; STATUS_ERROR when index > count. */
   status_t InsertItemAt(uint32 index, const ItemType & item)
   {
      if (index > _count) return STATUS_ERROR;
      if (index == _count) return AddTail(item);
      if (index == 0) return AddHead(item);
      if (IsInOurArray(&item))
      {
         // Shifting moves the items between slots, so take the value first.
         ItemType copy(item);
         return InsertItemAtAux(index, copy);
      }
      return InsertItemAtAux(index, item);
   }

   // A removed item leaves its slot at once (a Ref is released before the call returns);
   // it is destroyed after the queue is consistent again, so whatever its destructor
   // does may use this queue.
   status_t RemoveTail()
   {
      const uint32 count = _count;
      if (count == 0) return STATUS_ERROR;
      const uint32 oldTail = _tail;
      _tail  = StepBack(oldTail);
      _count = count - 1;
      DiscardSlot(oldTail);
      return STATUS_OK;
   }

   status_t RemoveTail(ItemType & returnItem)
   {
      const uint32 count = _count;
      if (count == 0) return STATUS_ERROR;
      const uint32 oldTail = _tail;
      _tail  = StepBack(oldTail);
      _count = count - 1;
      TakeSlot(oldTail, returnItem);
      return STATUS_OK;
   }

   status_t RemoveHead()
   {
      const uint32 count = _count;
      if (count == 0) return STATUS_ERROR;
      const uint32 oldHead = _head;
      _head  = StepForward(oldHead);
      _count = count - 1;
      DiscardSlot(oldHead);
      return STATUS_OK;
   }

   status_t RemoveHead(ItemType & returnItem)
   {
      const uint32 count = _count;
      if (count == 0) return STATUS_ERROR;
      const uint32 oldHead = _head;
      _head  = StepForward(oldHead);
      _count = count - 1;
      TakeSlot(oldHead, returnItem);
      return STATUS_OK;
   }

   /** Appends copies of all items of (rhs), in order, with the room for them made at once;
     * STATUS_ERROR (nothing appended) on out of memory. */
   status_t AddTailMulti(const Queue & rhs) {return AddTailMulti(rhs, [](const ItemType &) {});}

   /** As above, calling (added)(item) for each item appended, right after it is stored
     * (so that whatever else the caller does per item touches it while it is at hand). */
   template <class Added> status_t AddTailMulti(const Queue & rhs, const Added & added)
   {
      const uint32 n = rhs._count;
      if (n == 0) return STATUS_OK;
      if (&rhs == this)
      {
         // The items copied would be in our own array while it grows: copy them out first.
         Queue copy(rhs);
         return (copy.GetNumItems() == n) ? AddTailMulti(copy, added) : STATUS_ERROR;
      }
      const uint64 needed = static_cast<uint64>(_count) + n;
      if (EnsureSizeAux(needed, false, needed) != STATUS_OK) return STATUS_ERROR;

      const uint32 capacity = _capacity;
      uint32 slot = (_count == 0) ? 0 : StepForward(_tail);
      if (_count == 0) _head = 0;
      const ItemType * const from = rhs._items;
      const uint32 fromCapacity = rhs._capacity;
      for (uint32 i = 0, s = rhs._head; i < n; i++)
      {
         new (static_cast<void *>(&_items[slot])) ItemType(from[s]);
         added(_items[slot]);
         _tail = slot;
         slot = (slot >= capacity - 1) ? 0 : (slot + 1);
         s = (s >= fromCapacity - 1) ? 0 : (s + 1);
      }
      _count = static_cast<uint32>(needed);
      return STATUS_OK;
   }

   /** Removes the first (n) items (every item when there are fewer), each as RemoveHead() does. */
   void RemoveHeadItems(uint32 n)
   {
      uint32 count = _count;
      if (n > count) n = count;
      if constexpr (std::is_trivially_destructible<ItemType>::value)
      {
         _head  = SlotOf(n);  // (n <= count <= capacity: at most once around)
         _count = count - n;
      }
      else
      {
         ItemType * const items = _items;
         const uint32 capacity = _capacity;
         uint32 head = _head;
         for (uint32 i = 0; i < n; i++)
         {
            ItemType gone(std::move(items[head]));
            items[head].~ItemType();
            head = (head >= capacity - 1) ? 0 : (head + 1);
            _head  = head;   // consistent before the item goes
            _count = --count;
         }
      }
   }

   /** Item (index) and how many items from it on (at least 1) lie in order in one piece of
     * the array, for a walk without the ring arithmetic of every step. (index) must be valid. */
   ItemType * GetContiguousItems(uint32 index, uint32 & retCount)
   {
      const uint32 s = SlotOf(index);
      const uint32 toEnd = _capacity - s, left = _count - index;
      retCount = (toEnd < left) ? toEnd : left;
      return &_items[s];
   }
   const ItemType * GetContiguousItems(uint32 index, uint32 & retCount) const {return const_cast<Queue *>(this)->GetContiguousItems(index, retCount);}

   /** Removes the item at the index, moving the items of the shorter side by one. */
   status_t RemoveItemAt(uint32 index)
   {
      if (index >= _count) return STATUS_ERROR;
      uint32 s = SlotOf(index);
      ItemType removed(std::move(_items[s]));
      (void) removed;
      uint32 freed;
      if (index < _count / 2)
      {
         while (s != _head)
         {
            const uint32 prev = StepBack(s);
            _items[s] = std::move(_items[prev]);
            s = prev;
         }
         freed = _head;
         _head = StepForward(_head);
      }
      else
      {
         while (s != _tail)
         {
            const uint32 next = StepForward(s);
            _items[s] = std::move(_items[next]);
            s = next;
         }
         freed = _tail;
         _tail = StepBack(_tail);
      }
      _count--;
      _items[freed].~ItemType();
      return STATUS_OK;  // (removed) goes now
   }

   status_t ReplaceItemAt(uint32 index, const ItemType & item)
   {
      if (index >= _count) return STATUS_ERROR;
      _items[SlotOf(index)] = item;
      return STATUS_OK;
   }

   status_t GetItemAt(uint32 index, ItemType & returnItem) const
   {
      if (index >= _count) return STATUS_ERROR;
      returnItem = _items[SlotOf(index)];
      return STATUS_OK;
   }

   /** Pointer to the item's slot. The index is not checked: the caller keeps it below GetNumItems(). */
   ItemType * GetItemAt(uint32 index) {return &_items[SlotOf(index)];}
   const ItemType * GetItemAt(uint32 index) const {return &_items[SlotOf(index)];}

   ItemType & operator[](uint32 index)
   {
      NORVEX_ASSERT(index < _count, "../util/Queue", 409, "Invalid index to Queue::[]");
      return _items[SlotOf(index)];
   }

   const ItemType & operator[](uint32 index) const
   {
      NORVEX_ASSERT(index < _count, "../util/Queue", 417, "Invalid index to Queue::[]");
      return _items[SlotOf(index)];
   }

   /** Index of the last item equal to the given one, or -1. */
   int32 IndexOf(const ItemType & item) const
   {
      if (_items == nullptr) return -1;
      for (int64 i = static_cast<int64>(_count) - 1; i >= 0; i--) if (_items[SlotOf(static_cast<uint32>(i))] == item) return static_cast<int32>(i);
      return -1;
   }

   /** Makes room for at least (size) items; with setCount the queue then holds exactly (size) items.
     * When the array must grow, (extra) further slots are added. */
   status_t EnsureSize(uint32 size, bool setCount = false, uint32 extra = 0) {return EnsureSizeAux(size, setCount, extra);}

   /** Removes every item; with releaseCachedBuffers a heap array is freed too. */
   void Clear(bool releaseCachedBuffers = false)
   {
      if ((releaseCachedBuffers) && (_items != nullptr) && (_items != InlineSlots()))
      {
         // The queue is empty and bare before any item goes, so that an item's destructor may use it.
         ItemType * const items = _items;
         const uint32 capacity = _capacity, count = _count, head = _head;
         _items    = nullptr;
         _capacity = 0;
         _count    = 0;
         _head     = 0;
         _tail     = 0;
         DestroyRun(items, capacity, head, count);
         FreeSlots(items);
      }
      else if (std::is_trivially_destructible<ItemType>::value) {_count = 0; _head = 0; _tail = 0;}
      else while (RemoveTail() == STATUS_OK) {/* empty */}
   }

   uint32 GetNumItems() const {return _count;}

private:
   uint32 StepForward(uint32 s) const {return (s >= _capacity - 1) ? 0 : (s + 1);}
   uint32 StepBack(uint32 s) const {return (s == 0) ? (_capacity - 1) : (s - 1);}

   // Slot of item i: (_head + i) modulo _capacity, without a division (i < _capacity).
   uint32 SlotOf(uint32 i) const {return (i < _capacity - _head) ? (_head + i) : (i - (_capacity - _head));}

   ItemType * InlineSlots() {return reinterpret_cast<ItemType *>(_inlineStorage);}

   // Slot arrays are raw storage: only the slots of the live range hold constructed items.
   static ItemType * AllocSlots(uint64 count)
   {
      if ((count > 0xFFFFFFFFu) || (count > SIZE_MAX / sizeof(ItemType))) return nullptr;
      const size_t bytes = static_cast<size_t>(count) * sizeof(ItemType);
      if (AllocationShouldFail(bytes)) return nullptr;
      return static_cast<ItemType *>(::operator new(bytes, std::nothrow));
   }
   static void FreeSlots(ItemType * slots) {::operator delete(static_cast<void *>(slots));}
   static_assert(alignof(ItemType) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "Queue items must not be over-aligned");

   // Destroys the (count) items that start at slot (head) of a ring of (capacity) slots.
   static void DestroyRun(ItemType * items, uint32 capacity, uint32 head, uint32 count)
   {
      if (std::is_trivially_destructible<ItemType>::value) return;
      for (uint32 i = 0, s = head; i < count; i++)
      {
         items[s].~ItemType();
         s = (s >= capacity - 1) ? 0 : (s + 1);
      }
   }
   void DestroyLiveItems() {if (_items) DestroyRun(_items, _capacity, _head, _count);}

   // The slot just left the live range: its item goes, after the queue is consistent.
   void DiscardSlot(uint32 s)
   {
      if (std::is_trivially_destructible<ItemType>::value) return;
      ItemType gone(std::move(_items[s]));
      _items[s].~ItemType();
      (void) gone;
   }
   void TakeSlot(uint32 s, ItemType & returnItem)
   {
      ItemType taken(std::move(_items[s]));
      _items[s].~ItemType();
      returnItem = std::move(taken);
   }

   template <class Item> status_t AddTailAux(Item && item)
   {
      // Fields first, the item last: an item store may alias our own counters.
      // The slot lies outside the live range, so it holds no item: the new one is
      // constructed there without reading what the slot held before.
      const uint32 count = _count;
      if (count >= _capacity)
      {
         if (_items == nullptr) return AddFirstItem(std::forward<Item>(item));
         return AddTailGrowing(item);  // copies: the item may live in our array
      }
      uint32 tail = _tail;
      if (count == 0) _head = tail = 0;
                 else tail = StepForward(tail);
      _tail  = tail;
      _count = count + 1;
      new (static_cast<void *>(&_items[tail])) ItemType(std::forward<Item>(item));
      return STATUS_OK;
   }

   // The first item of a queue without an array: the item cannot live in one of ours, so it is
   // moved or copied straight in. A queue that starts in its inline slots (as EnsureSizeAux()
   // would place it) takes them without further ado.
   template <class Item> status_t AddFirstItem(Item && item)
   {
      if (_initialCapacity <= 3)
      {
         _items    = InlineSlots();
         _capacity = 3;
      }
      else if (EnsureSizeAux(1, false, 1) != STATUS_OK) return STATUS_ERROR;
      _head = _tail = 0;
      _count = 1;
      new (static_cast<void *>(&_items[0])) ItemType(std::forward<Item>(item));
      return STATUS_OK;
   }

   bool IsInOurArray(const ItemType * p) const
   {
      const std::less<const ItemType *> less;
      return (_items != nullptr) && (!less(p, _items)) && (less(p, _items + _capacity));
   }

   // The array is full (or absent): the item may live in it, and growing frees it, so copy it first.
   status_t AddTailGrowing(const ItemType & item)
   {
      ItemType copy(item);
      if (EnsureSizeAux(static_cast<uint64>(_count) + 1, false, static_cast<uint64>(_count) + 1) != STATUS_OK) return STATUS_ERROR;
      if (_count == 0) _head = _tail = 0;
                  else _tail = StepForward(_tail);
      _count++;
      new (static_cast<void *>(&_items[_tail])) ItemType(std::move(copy));
      return STATUS_OK;
   }

   status_t AddHeadGrowing(const ItemType & item)
   {
      ItemType copy(item);
      if (EnsureSizeAux(static_cast<uint64>(_count) + 1, false, static_cast<uint64>(_count) + 1) != STATUS_OK) return STATUS_ERROR;
      if (_count == 0) _head = _tail = 0;
                  else _head = StepBack(_head);
      _count++;
      new (static_cast<void *>(&_items[_head])) ItemType(std::move(copy));
      return STATUS_OK;
   }

   status_t InsertItemAtAux(uint32 index, const ItemType & item)
   {
      if (index < _count / 2)
      {
         if (AddHead(ItemType()) != STATUS_OK) return STATUS_ERROR;
         for (uint32 i = 0; i < index; i++) (*this)[i] = std::move((*this)[i + 1]);
      }
      else
      {
         if (AddTail(ItemType()) != STATUS_OK) return STATUS_ERROR;
         for (uint32 i = _count - 1; i > index; i--) (*this)[i] = std::move((*this)[i - 1]);
      }
      (*this)[index] = item;
      return STATUS_OK;
   }

   status_t EnsureSizeAux(uint64 size, bool setCount, uint64 extra)
   {
      if ((_items == nullptr) || (_capacity < size))
      {
         uint64 newLen = size + extra;
         if (newLen < _initialCapacity) newLen = _initialCapacity;
         if (newLen < 3) newLen = 3;

         ItemType * newItems;
         if ((_items == nullptr) && (newLen == 3)) newItems = InlineSlots();
         else
         {
            newItems = AllocSlots(newLen);
            if (newItems == nullptr)
            {
               NORVEX_OUT_OF_MEMORY("../util/Queue", 682);
               return STATUS_ERROR;
            }
         }

         // The items in ring order are at most two runs: from the head to the array's end, then from slot 0.
         const uint32 count = _count;
         for (uint32 i = 0, s = _head; i < count; i++)
         {
            new (static_cast<void *>(&newItems[i])) ItemType(std::move(_items[s]));
            _items[s].~ItemType();
            s = StepForward(s);
         }
         if (setCount) _count = static_cast<uint32>(size);
         _head = 0;
         _tail = (_count > 0) ? (_count - 1) : 0;
         if (setCount) for (uint32 i = count; i < _count; i++) new (static_cast<void *>(&newItems[i])) ItemType();

         if ((_items) && (_items != InlineSlots())) FreeSlots(_items);
         _items    = newItems;
         _capacity = static_cast<uint32>(newLen);
         return STATUS_OK;
      }

      if (setCount)
      {
         if (_count < size)
         {
            // The slots after the last item become the new last items; the caller fills them.
            const uint32 toAdd = static_cast<uint32>(size - _count);
            if (_count == 0) _tail = StepBack(_head);
            for (uint32 i = 0; i < toAdd; i++)
            {
               _tail = StepForward(_tail);
               new (static_cast<void *>(&_items[_tail])) ItemType();
            }
            _count = static_cast<uint32>(size);
         }
         else while (_count > size) (void) RemoveTail();
      }
      return STATUS_OK;
   }

   // The slot counters live in a type of their own: storing an item (itself
   // perhaps a uint32) then cannot alias them, so the compiler keeps them in
   // registers across the item stores of a loop.
   enum class CounterValue : uint32 {};
   class Counter
   {
   public:
      Counter(uint32 v = 0) : _v(static_cast<CounterValue>(v)) {}
      operator uint32() const {return static_cast<uint32>(_v);}
      Counter & operator=(uint32 v) {_v = static_cast<CounterValue>(v); return *this;}
      Counter & operator++() {return (*this = static_cast<uint32>(_v) + 1);}
      Counter & operator--() {return (*this = static_cast<uint32>(_v) - 1);}
      uint32 operator++(int) {const uint32 old = *this; ++(*this); return old;}
      uint32 operator--(int) {const uint32 old = *this; --(*this); return old;}
   private:
      CounterValue _v;
   };

   // The three inline slots; like a heap array, they hold constructed items only in the live range.
   alignas(ItemType) unsigned char _inlineStorage[3 * sizeof(ItemType)];
   ItemType * _items;
   Counter _capacity;
   Counter _count;
   Counter _head;
   Counter _tail;
   uint32 _initialCapacity;
};

}  // namespace norvex

#endif
