// Reference counting: RefCountable is the base of every shared object, Ref<T>
// the handle that holds one. The last counting Ref of an object gives it back
// to the pool that made it (its manager) or, for an unpooled object, deletes it.
// A Ref created with the counting flag false holds its object without owning it
// (objects on the stack or in static storage).
#ifndef NORVEX_REFCOUNT_H
#define NORVEX_REFCOUNT_H

#include <type_traits>

#include "util/NorvexDefs.h"
#include "util/HashFunctions.h"

namespace norvex {

class AbstractObjectManager;

class RefCountable
{
public:
   RefCountable() : _refCount(0), _manager(nullptr) {}

   /** A copy is a new, unshared, unpooled object: count 0, no manager. */
   RefCountable(const RefCountable &) : _refCount(0), _manager(nullptr) {}

   /** Assignment copies contents only: the target keeps its own count and manager. */
   RefCountable & operator=(const RefCountable &) {return *this;}

   virtual ~RefCountable() {}

   void IncrementRefCount() const {_refCount++;}

   /** Returns true when the count reached zero. */
   bool DecrementRefCount() const {return (--_refCount == 0);}

   uint32 GetRefCount() const {return _refCount;}

   void SetManager(AbstractObjectManager * manager) {_manager = manager;}
   AbstractObjectManager * GetManager() const {return _manager;}

private:
   mutable uint32 _refCount;
   AbstractObjectManager * _manager;
};

/** Called when the last counting reference of an object is released: hands the
  * object back to its manager, or deletes it when it has none. */
void ReleaseLastReference(const RefCountable * item);

template <class Item> class Ref
{
public:
   Ref() : _item(nullptr), _doRefCount(true) {}

   Ref(Item * item, bool doRefCount = true) : _item(item), _doRefCount(doRefCount)
   {
      if ((_item) && (_doRefCount)) _item->IncrementRefCount();
   }

   Ref(const Ref & rhs) : _item(rhs._item), _doRefCount(rhs._doRefCount)
   {
      if ((_item) && (_doRefCount)) _item->IncrementRefCount();
   }

   Ref(Ref && rhs) noexcept : _item(rhs._item), _doRefCount(rhs._doRefCount)
   {
      rhs._item       = nullptr;
      rhs._doRefCount = true;
   }

   /** Conversion from a Ref to a derived type. */
   template <class Other, typename std::enable_if<std::is_convertible<Other *, Item *>::value && !std::is_same<Other, Item>::value, int>::type = 0>
   Ref(const Ref<Other> & rhs) : _item(rhs.GetItemPointer()), _doRefCount(rhs.IsRefCounting())
   {
      if ((_item) && (_doRefCount)) _item->IncrementRefCount();
   }

   /** Conversion that tests the object's dynamic type: empty when the object is not an Item. */
   template <class Other, typename std::enable_if<!std::is_convertible<Other *, Item *>::value, int>::type = 0>
   explicit Ref(const Ref<Other> & rhs) : _item(dynamic_cast<Item *>(rhs.GetItemPointer())), _doRefCount(_item ? rhs.IsRefCounting() : true)
   {
      if ((_item) && (_doRefCount)) _item->IncrementRefCount();
   }

   ~Ref() {Reset();}

   Ref & operator=(const Ref & rhs)
   {
      if (this != &rhs) SetRef(rhs._item, rhs._doRefCount);
      return *this;
   }

   Ref & operator=(Ref && rhs) noexcept
   {
      if (this != &rhs)
      {
         if (rhs._item == _item) {SetRef(rhs._item, rhs._doRefCount); rhs.Reset();}
         else
         {
            Item * oldItem = _item;
            const bool oldCount = _doRefCount;
            _item           = rhs._item;
            _doRefCount     = rhs._doRefCount;
            rhs._item       = nullptr;
            rhs._doRefCount = true;
            if ((oldItem) && (oldCount)) ReleaseCounted(oldItem);
         }
      }
      return *this;
   }

   /** Holds the given object. The new object is counted before the old one is
     * released, so `r = r()->_member` keeps what it is about to hold alive. */
   void SetRef(Item * item, bool doRefCount = true)
   {
      if (item == _item)
      {
         if (doRefCount != _doRefCount)
         {
            if (doRefCount)
            {
               _doRefCount = true;
               if (_item) _item->IncrementRefCount();
            }
            else
            {
               Reset();  // gives up our count: the Ref ends up empty
               _doRefCount = false;
            }
         }
         return;
      }

      if ((item) && (doRefCount)) item->IncrementRefCount();
      Item * oldItem = _item;
      const bool oldCount = _doRefCount;
      _item       = item;
      _doRefCount = doRefCount;
      if ((oldItem) && (oldCount)) ReleaseCounted(oldItem);
   }

   /** Releases the held object; the Ref is then empty. */
   void Reset()
   {
      Item * oldItem = _item;
      _item = nullptr;
      if ((oldItem) && (_doRefCount)) ReleaseCounted(oldItem);
   }

   Item * GetItemPointer() const {return _item;}
   Item * operator()() const {return _item;}
   Item * operator->() const {return _item;}
   Item & operator*() const {return *_item;}

   bool IsRefCounting() const {return _doRefCount;}

   bool operator==(const Ref & rhs) const {return (_item == rhs._item);}
   bool operator!=(const Ref & rhs) const {return (_item != rhs._item);}

private:
   static void ReleaseCounted(Item * item)
   {
      if (item->DecrementRefCount()) ReleaseLastReference(item);
   }

   Item * _item;
   bool _doRefCount;
};

/** Ref conversion that tests the object's dynamic type: the result is empty when
  * the object is not a To; otherwise it holds it with the source's counting flag. */
template <class To, class From> Ref<To> CastRef(const Ref<From> & from)
{
   To * item = dynamic_cast<To *>(from.GetItemPointer());
   return item ? Ref<To>(item, from.IsRefCounting()) : Ref<To>();
}

/** Tables keyed by Refs hash the address of the held object (0 for an empty Ref). */
template <class Item> class HashFunctor<Ref<Item> >
{
public:
   uint32 operator()(const Ref<Item> & key) const
   {
      return FoldHashValue64(static_cast<uint64>(reinterpret_cast<uintptr_t>(key.GetItemPointer())));
   }
};

}  // namespace norvex

#endif
