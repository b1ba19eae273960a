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

// A Ref is one word: the object's address, with its lowest bit set for a
// Ref that does not count (every RefCountable is aligned to at least 8).
template <class Item> class Ref
{
public:
   Ref() : _bits(0) {}

   Ref(Item * item, bool doRefCount = true) : _bits(Pack(item, doRefCount))
   {
      if ((item) && (doRefCount)) item->IncrementRefCount();
   }

   Ref(const Ref & rhs) : _bits(rhs._bits)
   {
      Item * item = GetItemPointer();
      if ((item) && (IsRefCounting())) item->IncrementRefCount();
   }

   Ref(Ref && rhs) noexcept : _bits(rhs._bits)
   {
      rhs._bits = 0;
   }

   /** Conversion from a Ref to a derived type. */
   template <class Other, typename std::enable_if<std::is_convertible<Other *, Item *>::value && !std::is_same<Other, Item>::value, int>::type = 0>
   Ref(const Ref<Other> & rhs) : _bits(Pack(rhs.GetItemPointer(), rhs.IsRefCounting()))
   {
      Item * item = GetItemPointer();
      if ((item) && (IsRefCounting())) item->IncrementRefCount();
   }

   /** Conversion from a Ref to a derived type that takes over its reference (no count up and down). */
   template <class Other, typename std::enable_if<std::is_convertible<Other *, Item *>::value && !std::is_same<Other, Item>::value, int>::type = 0>
   Ref(Ref<Other> && rhs) noexcept : _bits(Pack(rhs.GetItemPointer(), rhs.IsRefCounting()))
   {
      rhs._bits = 0;
   }

   /** Conversion that tests the object's dynamic type: empty when the object is not an Item. */
   template <class Other, typename std::enable_if<!std::is_convertible<Other *, Item *>::value, int>::type = 0>
   explicit Ref(const Ref<Other> & rhs) : _bits(0)
   {
      Item * item = dynamic_cast<Item *>(rhs.GetItemPointer());
      _bits = Pack(item, item ? rhs.IsRefCounting() : true);
      if ((item) && (IsRefCounting())) item->IncrementRefCount();
   }

   ~Ref() {Reset();}

   Ref & operator=(const Ref & rhs)
   {
      if (this != &rhs) SetRef(rhs.GetItemPointer(), rhs.IsRefCounting());
      return *this;
   }

   Ref & operator=(Ref && rhs) noexcept
   {
      if (this != &rhs)
      {
         if (rhs.GetItemPointer() == GetItemPointer()) {SetRef(rhs.GetItemPointer(), rhs.IsRefCounting()); rhs.Reset();}
         else
         {
            Item * oldItem = GetItemPointer();
            const bool oldCount = IsRefCounting();
            _bits     = rhs._bits;
            rhs._bits = 0;
            if ((oldItem) && (oldCount)) ReleaseCounted(oldItem);
         }
      }
      return *this;
   }

   /** Holds the given object. The new object is counted before the old one is
     * released, so `r = r()->_member` keeps what it is about to hold alive. */
   void SetRef(Item * item, bool doRefCount = true)
   {
      if (item == GetItemPointer())
      {
         if (doRefCount != IsRefCounting())
         {
            if (doRefCount)
            {
               _bits = Pack(item, true);
               if (item) item->IncrementRefCount();
            }
            else
            {
               Reset();  // gives up our count: the Ref ends up empty
               _bits = Pack(nullptr, false);
            }
         }
         return;
      }

      if ((item) && (doRefCount)) item->IncrementRefCount();
      Item * oldItem = GetItemPointer();
      const bool oldCount = IsRefCounting();
      _bits = Pack(item, doRefCount);
      if ((oldItem) && (oldCount)) ReleaseCounted(oldItem);
   }

   /** Releases the held object; the Ref is then empty. */
   void Reset()
   {
      Item * oldItem = GetItemPointer();
      const bool oldCount = IsRefCounting();
      _bits &= NOT_COUNTING;
      if ((oldItem) && (oldCount)) ReleaseCounted(oldItem);
   }

   Item * GetItemPointer() const {return reinterpret_cast<Item *>(_bits & ~NOT_COUNTING);}
   Item * operator()() const {return GetItemPointer();}
   Item * operator->() const {return GetItemPointer();}
   Item & operator*() const {return *GetItemPointer();}

   bool IsRefCounting() const {return ((_bits & NOT_COUNTING) == 0);}

   bool operator==(const Ref & rhs) const {return (GetItemPointer() == rhs.GetItemPointer());}
   bool operator!=(const Ref & rhs) const {return (GetItemPointer() != rhs.GetItemPointer());}

private:
   template <class Other> friend class Ref;
   static constexpr uintptr_t NOT_COUNTING = 1;

   static uintptr_t Pack(Item * item, bool doRefCount)
   {
      static_assert(alignof(Item) >= 2, "the lowest address bit carries the counting flag");
      return reinterpret_cast<uintptr_t>(item) | (doRefCount ? 0 : NOT_COUNTING);
   }

   static void ReleaseCounted(Item * item)
   {
      if (item->DecrementRefCount()) ReleaseLastReference(item);
   }

   uintptr_t _bits;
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
