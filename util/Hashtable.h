// Hashtable<K,V>: the library's keyed container, a hash map that also keeps its
// entries in an iteration order of its own (insertion order, or sorted on
// insertion when asked; replacing a value keeps the entry's place).
// Keys and values are held by value. A `const char *` key is only the pointer:
// its text belongs to the caller and must outlive the entry; such tables match
// texts by content only when given CStringCompareFunc as key compare function.
// Entries, hash buckets and the free list all live in one array, allocated at
// the first insertion and replaced only when the table grows. An
// InlineHashtable (util/InlineHashtable.h) holds its first array inside itself, so
// that a table that never grows past its initial capacity allocates nothing.
// Text keys hash with the process's seeded hash (util/HashFunctions.h), so the
// bucket an entry lands in differs from run to run; the iteration order does
// not depend on hashes.
//
// HashtableIterator walks a table forwards or backwards and stays valid while
// the table changes: a registered iterator steps past an entry that is removed,
// follows its entries when the table grows, and is detached (returns nothing)
// when the table is cleared or destroyed. An ITER_FLAG_UNTRACKED iterator is
// told of nothing and may only be used while its table does not change.
#ifndef NORVEX_HASHTABLE_H
#define NORVEX_HASHTABLE_H

#include <type_traits>
#include <utility>

#include "util/NorvexDefs.h"
#include "util/HashFunctions.h"

namespace norvex {

/** Sort modes of a Hashtable: where Put places a new entry in the iteration order. */
constexpr uint32 SORT_ON_PUT_NONE     = 0;
constexpr uint32 SORT_ON_PUT_BY_KEY   = 1;
constexpr uint32 SORT_ON_PUT_BY_VALUE = 2;

/** HashtableIterator flags. */
constexpr uint32 ITER_FLAG_REVERSE   = 1;  // walk from the last entry towards the first
constexpr uint32 ITER_FLAG_UNTRACKED = 2;  // not registered with the table (read-only walks only)

template <class KeyType, class DataType, class HashFunctorType = HashFunctor<KeyType> > class HashtableIterator;

/** Whether (stored), just assigned from (source), holds the whole copy. Keys whose copy
  * can run out of memory (String, util/String.h) overload this. */
template <class T> inline bool IsCompleteCopy(const T & stored, const T & source) {(void) stored; (void) source; return true;}

/** Whether a T that has been moved from is already a default-constructed T, so that an entry
  * emptied by a move needs no assignment of the default. Also true for String (util/String.h). */
template <class T> inline constexpr bool MoveLeavesDefault(const T *) {return false;}
template <class Item> class Ref;
template <class Item> inline constexpr bool MoveLeavesDefault(const Ref<Item> *) {return true;}

/** Moves the value out of (v), leaving (v) a default-constructed T. */
template <class T> inline T TakeAndReset(T & v)
{
   T ret(std::move(v));
   if (MoveLeavesDefault(&v) == false) v = T();
   return ret;
}

template <class KeyType, class DataType, class HashFunctorType = HashFunctor<KeyType> > class Hashtable
{
public:
   typedef int32 (*KeyCompareFunc)(const KeyType & a, const KeyType & b, void * cookie);
   typedef int32 (*ValueCompareFunc)(const DataType & a, const DataType & b, void * cookie);
   typedef HashtableIterator<KeyType, DataType, HashFunctorType> IteratorType;

   // An element that fits in one cache line is aligned to one, so that a walk or
   // a look-up touching an entry's fields costs one line, not two.
   static constexpr size_t RoundUpTo(size_t n, size_t a) {return ((n + a - 1) / a) * a;}
   static constexpr size_t ENTRY_NATURAL_SIZE =
      RoundUpTo(RoundUpTo(RoundUpTo(sizeof(uint32), alignof(KeyType)) + sizeof(KeyType), alignof(DataType)) + sizeof(DataType), alignof(void *)) + 6 * sizeof(void *);
   static constexpr size_t ENTRY_ALIGNMENT    = (ENTRY_NATURAL_SIZE <= 64) ? 64 : alignof(void *);

   /** One element of the entry array: an entry (all fields but _mapTo) and a hash slot (_mapTo). */
   class HashtableEntry
   {
   public:
      HashtableEntry()
         : _hash(FREE_HASH), _key(), _value(), _iterNext(nullptr), _bucketNext(nullptr), _bucketPrev(nullptr),
           _mapTo(this), _iterPrev(nullptr), _mappedFrom(this)
      {
         // empty
      }

      const KeyType & GetKey() const {return _key;}
      DataType & GetValue() {return _value;}
      const DataType & GetValue() const {return _value;}
      bool IsUsed() const {return (_hash != FREE_HASH);}

      // (The fields that walks and look-ups read come first.)
      alignas(ENTRY_ALIGNMENT) uint32 _hash;  // the key's hash; FREE_HASH while the entry is free
      KeyType _key;
      DataType _value;
      HashtableEntry * _iterNext;      // iteration list; null while free
      HashtableEntry * _bucketNext;    // bucket chain while used, free list while free
      HashtableEntry * _bucketPrev;
      HashtableEntry * _mapTo;         // as slot: the entry this slot maps to
      HashtableEntry * _iterPrev;
      HashtableEntry * _mappedFrom;    // the slot whose _mapTo names this entry

   private:
      HashtableEntry(const HashtableEntry &) = delete;
      HashtableEntry & operator=(const HashtableEntry &) = delete;
   };

   /** The hash value that marks a free entry; a key hashing to it is stored as 0. */
   static constexpr uint32 FREE_HASH = 0xFFFFFFFFu;

   /** Allocates nothing. A capacity of 0 is raised to 1. */
   explicit Hashtable(uint32 initialCapacity = 7)
      : _initialCapacity(initialCapacity ? initialCapacity : 1), _count(0), _tableSize(_initialCapacity), _modMultiplier(ModMultiplier(_tableSize)), _table(nullptr),
        _iterHead(nullptr), _iterTail(nullptr), _freeHead(nullptr), _keyCompareFunc(nullptr), _valueCompareFunc(nullptr),
        _sortMode(SORT_ON_PUT_NONE), _compareCookie(nullptr), _iterList(nullptr), _inlineTable(nullptr), _inlineConstructed(0), _smallLimit(0), _unhashed(false)
   {
      // empty
   }

   /** A real copy: same compare functions, cookie and sort mode, the same entries in the same order.
     * On out of memory the copy is left empty (use CopyFrom() to learn of it). */
   Hashtable(const Hashtable & rhs)
      : _initialCapacity(rhs._initialCapacity), _count(0), _tableSize(_initialCapacity), _modMultiplier(ModMultiplier(_tableSize)), _table(nullptr),
        _iterHead(nullptr), _iterTail(nullptr), _freeHead(nullptr), _keyCompareFunc(rhs._keyCompareFunc), _valueCompareFunc(rhs._valueCompareFunc),
        _sortMode(SORT_ON_PUT_NONE), _compareCookie(rhs._compareCookie), _iterList(nullptr), _inlineTable(nullptr), _inlineConstructed(0), _smallLimit(0), _unhashed(false)
   {
      (void) CopyFrom(rhs);
      _sortMode = rhs._sortMode;
   }

   // (A bare table that no iterator walks has nothing to clear: the common end of an emptied table.)
   ~Hashtable() {if ((_table) || (_iterList)) Clear(true);}

   /** Replaces this table's entries by copies of the other's (this table keeps its own
     * compare functions, cookie and sort mode). */
   Hashtable & operator=(const Hashtable & rhs) {(void) CopyFrom(rhs); return *this;}

   /** As operator=; returns STATUS_ERROR when memory ran out (this table is then empty). */
   status_t CopyFrom(const Hashtable & rhs)
   {
      if (this == &rhs) return STATUS_OK;
      Clear(false);
      if (rhs._count == 0) return STATUS_OK;
      if (EnsureSizeAux(rhs._count) != STATUS_OK) return STATUS_ERROR;
      if ((_table == nullptr) && (AllocateTable() != STATUS_OK)) return STATUS_ERROR;
      status_t ret = STATUS_OK;
      for (const HashtableEntry * e = rhs._iterHead; e; e = e->_iterNext) if ((rhs._unhashed ? PutKey(e->_key, e->_value, nullptr, false) : PutAux(e->_hash, e->_key, e->_value)) == nullptr) ret = STATUS_ERROR;
      return ret;
   }

   /** Inserts or replaces; STATUS_ERROR on out of memory. */
   status_t Put(const KeyType & key, const DataType & value)
   {
      return PutKey(key, value, nullptr, false) ? STATUS_OK : STATUS_ERROR;
   }

   /** As Put(); when the key was present, setPreviousValue receives the value replaced. */
   status_t Put(const KeyType & key, const DataType & value, DataType & setPreviousValue)
   {
      return PutKey(key, value, &setPreviousValue, false) ? STATUS_OK : STATUS_ERROR;
   }

   /** As Put(), but when the key is present its stored key is replaced by the given one
     * too. For keys that point into their value (a C-string key naming the value's
     * own text), so that the entry never keeps a key into a replaced value. */
   status_t PutAndReplaceKey(const KeyType & key, const DataType & value, DataType * optSetPreviousValue = nullptr)
   {
      return PutKey(key, value, optSetPreviousValue, true) ? STATUS_OK : STATUS_ERROR;
   }

   /** Put() of a key that the caller has just found absent, taking the key and the value
     * over: no second look-up, and a moved key cannot fail to copy. STATUS_ERROR on out of memory. */
   status_t PutAbsent(KeyType && key, DataType && value)
   {
      if ((_table == nullptr) && (AllocateTable() != STATUS_OK)) return STATUS_ERROR;
      if ((_unhashed) && (_count < _smallLimit) && (_count < _tableSize))
      {
         (void) FinishNewEntry(TakeFreeEntryUnhashed(), 0, std::move(key), std::move(value));
         return STATUS_OK;
      }
      return PutAux(ComputeHash(key), key, value) ? STATUS_OK : STATUS_ERROR;
   }

   /** Inserts or replaces under the given hash; returns the stored entry, or null on out of memory. */
   HashtableEntry * PutAux(uint32 hash, const KeyType & key, const DataType & value, DataType * optSetPreviousValue = nullptr,
                           bool * optReplacedFlag = nullptr, bool replaceKey = false)
   {
      if (optReplacedFlag) *optReplacedFlag = false;
      if ((_table == nullptr) && (AllocateTable() != STATUS_OK)) return nullptr;
      if (_unhashed) HashAllEntries();

      HashtableEntry * slot = &_table[SlotIndex(hash)];
      HashtableEntry * e = (_count > 0) ? GetEntryInSlot(slot, hash, key) : nullptr;
      if (e) return ReplaceInEntry(e, key, value, optSetPreviousValue, optReplacedFlag, replaceKey);

      if (_count >= _tableSize)
      {
         // The key or value may live in our own array, which growing frees: copy them first.
         KeyType keyCopy(key);
         DataType valueCopy(value);
         if (EnsureSizeAux(static_cast<uint64>(_tableSize) * 2) != STATUS_OK) return nullptr;
         return InsertNewEntry(&_table[SlotIndex(hash)], hash, std::move(keyCopy), std::move(valueCopy));
      }
      return InsertNewEntry(slot, hash, key, value);
   }

   DataType * GetValue(const KeyType & key)
   {
      HashtableEntry * e = LookUp(key);
      return e ? &e->_value : nullptr;
   }

   const DataType * GetValue(const KeyType & key) const
   {
      const HashtableEntry * e = LookUp(key);
      return e ? &e->_value : nullptr;
   }

   status_t GetValue(const KeyType & key, DataType & setValue) const
   {
      const HashtableEntry * e = LookUp(key);
      if (e == nullptr) return STATUS_ERROR;
      setValue = e->_value;
      return STATUS_OK;
   }

   /** The stored key equal to the given one (for C-string keys: the stored pointer), or null. */
   const KeyType * GetKey(const KeyType & key) const
   {
      const HashtableEntry * e = LookUp(key);
      return e ? &e->_key : nullptr;
   }

   status_t GetKey(const KeyType & key, KeyType & setKey) const
   {
      const HashtableEntry * e = LookUp(key);
      if (e == nullptr) return STATUS_ERROR;
      setKey = e->_key;
      return STATUS_OK;
   }

   bool ContainsKey(const KeyType & key) const {return (LookUp(key) != nullptr);}

   /** The hash the table uses for the key (0xFFFFFFFF is replaced by 0). */
   uint32 ComputeHash(const KeyType & key) const
   {
      const uint32 h = HashFunctorType()(key);
      return (h == FREE_HASH) ? 0 : h;
   }

   /** The used entry with that hash and key, or null. */
   HashtableEntry * GetEntry(uint32 hash, const KeyType & key) const
   {
      if (_table == nullptr) return nullptr;
      return _unhashed ? FindUnhashed(key) : GetEntryInSlot(&_table[SlotIndex(hash)], hash, key);
   }

   status_t Remove(const KeyType & key) {return RemoveAux(key, nullptr);}
   status_t Remove(const KeyType & key, DataType & setRemovedValue) {return RemoveAux(key, &setRemovedValue);}

   /** Removes the key's entry, first assigning its value to *optSetValue when given. */
   status_t RemoveAux(const KeyType & key, DataType * optSetValue)
   {
      HashtableEntry * e = LookUp(key);
      if (e == nullptr) return STATUS_ERROR;
      RemoveEntry(e, optSetValue);
      return STATUS_OK;
   }

   /** Removes every entry and detaches every registered iterator; with releaseCachedBuffers the array is freed too.
     * Each entry is unlinked onto the free list before its key and value are released, so a
     * destructor that comes back to this table finds it consistent; whatever such a destructor
     * puts is removed as well, so the table ends up empty. */
   void Clear(bool releaseCachedBuffers = false)
   {
      DetachIterators();

      if (releaseCachedBuffers)
      {
         // The whole array leaves the table at once (which is then empty and consistent)
         // before any key or value in it is destroyed.
         while (_table)
         {
            HashtableEntry * oldTable = _table;
            _table     = nullptr;
            _freeHead  = nullptr;
            _iterHead  = _iterTail = nullptr;
            _count     = 0;
            SetTableSize(_initialCapacity);
            ReleaseArray(oldTable);
         }
         SetTableSize(_initialCapacity);
         _unhashed = false;
      }
      else while (_iterHead)
      {
         if ((_unhashed) && (_iterList == nullptr)) ReleaseUnhashedHead();
                                               else RemoveEntry(_iterHead, nullptr);
      }
   }

   uint32 GetNumItems() const {return _count;}
   bool HasItems() const {return (_count > 0);}

   /** The value of the first entry in the iteration order; null when the table is empty. */
   DataType * GetFirstValue() {return _iterHead ? &_iterHead->_value : nullptr;}

   /** Elements of the entry array (0 while none is allocated). */
   uint32 GetNumAllocatedSlots() const {return _table ? _tableSize : 0;}

   /** Diagnostics: the number of entries in the longest bucket chain (0 when empty); walks every slot. */
   uint32 GetLongestBucketLength() const
   {
      uint32 longest = 0;
      if ((_table == nullptr) || (_count == 0)) return 0;
      if (_unhashed)
      {
         // The buckets the few entries will have once hashed.
         for (const HashtableEntry * e = _iterHead; e; e = e->_iterNext)
         {
            uint32 n = 0;
            const uint32 slot = SlotIndex(ComputeHash(e->_key));
            for (const HashtableEntry * f = _iterHead; f; f = f->_iterNext) if (SlotIndex(ComputeHash(f->_key)) == slot) n++;
            if (n > longest) longest = n;
         }
         return longest;
      }
      for (uint32 i = 0; i < _tableSize; i++)
      {
         const HashtableEntry * e = _table[i]._mapTo;
         if ((e->_hash == FREE_HASH) || (e->_bucketPrev != nullptr) || (SlotIndex(e->_hash) != i)) continue;
         uint32 n = 0;
         for (; e; e = e->_bucketNext) n++;
         if (n > longest) longest = n;
      }
      return longest;
   }

   /** Grows the array to at least (newTableSize) elements, keeping order and iterators. */
   status_t EnsureSize(uint32 newTableSize) {return EnsureSizeAux(newTableSize);}

   /** Exchanges the contents (and registered iterators) of the two tables; each keeps its initial capacity. */
   void SwapContents(Hashtable & other)
   {
      if (&other == this) return;
      if ((UsesInlineTable()) || (other.UsesInlineTable()))
      {
         // An array inside its holder cannot change hands: its entries move instead.
         (void) SwapInlineContents(other);  // out of memory (logged): both tables unchanged
         return;
      }
      std::swap(_table, other._table);
      SwapStateExceptTable(other);
   }

   /** Set while the table is empty: it decides key equality and the key order. */
   void SetKeyCompareFunction(KeyCompareFunc func) {_keyCompareFunc = func;}
   void SetValueCompareFunction(ValueCompareFunc func) {_valueCompareFunc = func;}
   void SetCompareCookie(void * cookie) {_compareCookie = cookie;}
   void SetAutoSortMode(uint32 mode) {_sortMode = mode;}

   status_t SortByKey(KeyCompareFunc func, void * cookie = nullptr) {return SortByAux(func, nullptr, cookie);}
   status_t SortByValue(ValueCompareFunc func, void * cookie = nullptr) {return SortByAux(nullptr, func, cookie);}

   /** Stable merge sort of the iteration order (values decide when both functions are given); allocates nothing. */
   status_t SortByAux(KeyCompareFunc keyFunc, ValueCompareFunc valueFunc, void * cookie);

   /** Moves moveKey's entry to just before beforeKey's in the iteration order. */
   status_t MoveToBefore(const KeyType & moveKey, const KeyType & beforeKey);

   /** Moves moveKey's entry to just after behindKey's in the iteration order. */
   status_t MoveToBehind(const KeyType & moveKey, const KeyType & behindKey);

   int32 CompareEntries(const HashtableEntry * a, const HashtableEntry * b, KeyCompareFunc keyFunc, ValueCompareFunc valueFunc, void * cookie) const
   {
      if (valueFunc) return valueFunc(a->_value, b->_value, cookie);
      if (keyFunc)   return keyFunc(a->_key, b->_key, cookie);
      return 0;
   }

   /** The growth rule: the smallest odd number >= n without an odd divisor up to its square root. */
   static uint64 NextPrime(uint64 n)
   {
      if ((n % 2) == 0) n++;
      for (;;)
      {
         bool found = false;
         for (uint64 d = 3; d * d <= n; d += 2) if ((n % d) == 0) {found = true; break;}
         if (!found) return n;
         n += 2;
      }
   }

private:
   friend class HashtableIterator<KeyType, DataType, HashFunctorType>;

   // Unlinks a used entry from the iteration list and its bucket, puts it on the free
   // list, and only then releases its key and value (their destructors may come back
   // to this table).
   void RemoveEntry(HashtableEntry * e, DataType * optSetValue)
   {
      RemoveIterationEntry(e);
      if (optSetValue) *optSetValue = e->_value;

      if (e->_bucketPrev)
      {
         e->_bucketPrev->_bucketNext = e->_bucketNext;
         if (e->_bucketNext) e->_bucketNext->_bucketPrev = e->_bucketPrev;
      }
      else if (e->_bucketNext)
      {
         // The successor becomes the head: the bucket's slot now maps to it, and its former slot to us.
         HashtableEntry * s = e->_bucketNext;
         s->_bucketPrev = nullptr;
         HashtableEntry * bucketSlot = e->_mappedFrom;
         HashtableEntry * otherSlot  = s->_mappedFrom;
         bucketSlot->_mapTo = s; s->_mappedFrom = bucketSlot;
         otherSlot->_mapTo  = e; e->_mappedFrom = otherSlot;
      }

      FreeEntryThenRelease(e);
   }

   // Puts an entry that is out of every list on the free list, then releases its old key
   // and value, with the table already consistent (a release may use the table again).
   void FreeEntryThenRelease(HashtableEntry * e)
   {
      KeyType oldKey(TakeAndReset(e->_key));
      DataType oldValue(TakeAndReset(e->_value));
      (void) oldKey;
      (void) oldValue;
      FreeEntry(e);
      _count--;
      if ((_count == 0) && (_smallLimit > 0)) _unhashed = true;
   }

   // RemoveEntry() for the first entry of an unhashed table that no iterator walks: such an
   // entry sits in no bucket and nothing needs stepping, so it only leaves the head of the
   // iteration list for the free list before its key and value are released.
   void ReleaseUnhashedHead()
   {
      HashtableEntry * e = _iterHead;
      _iterHead = e->_iterNext;
      if (_iterHead) _iterHead->_iterPrev = nullptr;
                else _iterTail = nullptr;
      FreeEntryThenRelease(e);
   }

   bool KeysMatch(const KeyType & stored, const KeyType & probe) const
   {
      return _keyCompareFunc ? (_keyCompareFunc(stored, probe, _compareCookie) == 0) : (stored == probe);
   }

   HashtableEntry * LookUp(const KeyType & key) const
   {
      if (_count == 0) return nullptr;
      return _unhashed ? FindUnhashed(key) : GetEntry(ComputeHash(key), key);
   }

   // ---- small tables (see InlineHashtable): while a table with a small-table limit holds
   // at most that many entries, they carry no hash and sit in no bucket; look-ups compare
   // the keys in order. The first entry beyond the limit (or anything that needs hashes:
   // growth, a caller's own hash) hashes them all and places them in their buckets; an
   // emptied table starts unhashed again.

   HashtableEntry * FindUnhashed(const KeyType & key) const
   {
      for (HashtableEntry * e = _iterHead; e; e = e->_iterNext) if (KeysMatch(e->_key, key)) return e;
      return nullptr;
   }

   HashtableEntry * PutKey(const KeyType & key, const DataType & value, DataType * optSetPreviousValue, bool replaceKey)
   {
      if (_smallLimit > 0)
      {
         if ((_table == nullptr) && (AllocateTable() != STATUS_OK)) return nullptr;
         if (_unhashed)
         {
            HashtableEntry * e = FindUnhashed(key);
            if (e) return ReplaceInEntry(e, key, value, optSetPreviousValue, nullptr, replaceKey);
            if ((_count < _smallLimit) && (_count < _tableSize)) return FinishNewEntry(TakeFreeEntryUnhashed(), 0, key, value);  // (0: no hash yet, but not the free mark)
         }
      }
      return PutAux(ComputeHash(key), key, value, optSetPreviousValue, nullptr, replaceKey);
   }

   HashtableEntry * ReplaceInEntry(HashtableEntry * e, const KeyType & key, const DataType & value, DataType * optSetPreviousValue,
                                   bool * optReplacedFlag, bool replaceKey)
   {
      if (optSetPreviousValue) *optSetPreviousValue = e->_value;
      if (optReplacedFlag) *optReplacedFlag = true;
      if (replaceKey) e->_key = key;
      e->_value = value;
      if ((_sortMode == SORT_ON_PUT_BY_VALUE) && (_valueCompareFunc)) RestoreValueOrder(e);
      return e;
   }

   // Hashes every entry and links each into its bucket where it lies (slots are remapped,
   // entries do not move, so iterators stay where they are).
   void HashAllEntries()
   {
      if (UsesInlineTable()) CompleteInlineArray();  // every slot is needed now
      _unhashed = false;
      for (HashtableEntry * e = _iterHead; e; e = e->_iterNext)
      {
         e->_hash       = ComputeHash(e->_key);
         e->_bucketPrev = e;  // not placed yet: to the slots it looks like no bucket head
         e->_bucketNext = nullptr;
      }
      for (HashtableEntry * e = _iterHead; e; e = e->_iterNext)
      {
         HashtableEntry * slot = &_table[SlotIndex(e->_hash)];
         HashtableEntry * b = slot->_mapTo;
         if ((b->_hash != FREE_HASH) && (b->_bucketPrev == nullptr))
         {
            // The bucket exists: in after its head.
            e->_bucketPrev = b;
            e->_bucketNext = b->_bucketNext;
            if (b->_bucketNext) b->_bucketNext->_bucketPrev = e;
            b->_bucketNext = e;
         }
         else
         {
            // The entry heads the bucket: its slot maps to it, and the element the slot
            // mapped to goes to the slot that mapped to the entry.
            if (b != e)
            {
               HashtableEntry * otherSlot = e->_mappedFrom;
               otherSlot->_mapTo = b; b->_mappedFrom = otherSlot;
               slot->_mapTo = e;      e->_mappedFrom = slot;
            }
            e->_bucketPrev = nullptr;
         }
      }
   }

   HashtableEntry * GetEntryInSlot(const HashtableEntry * slot, uint32 hash, const KeyType & key) const
   {
      HashtableEntry * e = slot->_mapTo;
      // The slot's bucket is empty unless its entry is used and heads a bucket
      // (a bucket head is always the entry its own slot maps to).
      if ((e->_hash == FREE_HASH) || (e->_bucketPrev != nullptr)) return nullptr;
      for (; e; e = e->_bucketNext) if ((e->_hash == hash) && (KeysMatch(e->_key, key))) return e;
      return nullptr;
   }

   // hash modulo _tableSize, by multiplication with a reciprocal kept per table
   // size (exact for every 32-bit hash and size) instead of a division.
   static uint64 ModMultiplier(uint32 size) {return (~static_cast<uint64>(0) / size) + 1;}
   uint32 SlotIndex(uint32 hash) const
   {
      const uint64 lowBits = _modMultiplier * hash;
      return static_cast<uint32>((static_cast<unsigned __int128>(lowBits) * _tableSize) >> 64);
   }
   // (The reciprocal costs a division: a table that returns to the size it has keeps it.)
   void SetTableSize(uint32 size) {if (size != _tableSize) {_tableSize = size; _modMultiplier = ModMultiplier(size);}}

   status_t AllocateTable()
   {
      _unhashed = (_smallLimit > 0);
      if ((_inlineTable) && (_tableSize == _initialCapacity))
      {
         // Only the elements made so far go on the free list; the rest follow them (see
         // TakeFreeEntryUnhashed()), so the list is in array order as in a new heap array.
         LinkFreeList(_inlineTable, _inlineConstructed);
         _table    = _inlineTable;
         _freeHead = (_inlineConstructed > 0) ? _inlineTable : nullptr;
         return STATUS_OK;
      }
      return AllocateArray(_tableSize, _table, _freeHead);
   }

   void DetachIterators()
   {
      for (IteratorType * it = _iterList; it; )
      {
         IteratorType * next = it->_nextIter;
         it->_ownerTable     = nullptr;
         it->_nextKeyEntry   = nullptr;
         it->_nextValueEntry = nullptr;
         it->_prevIter       = nullptr;
         it->_nextIter       = nullptr;
         it = next;
      }
      _iterList = nullptr;
   }

   static status_t AllocateArray(uint64 size, HashtableEntry * & retTable, HashtableEntry * & retFreeHead)
   {
      HashtableEntry * t = (size <= 0xFFFFFFFFu) ? NewArray<HashtableEntry>(size) : nullptr;
      if (t == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("../util/Hashtable", 672);
         return STATUS_ERROR;
      }
      LinkFreeList(t, size);
      retTable    = t;
      retFreeHead = t;
      return STATUS_OK;
   }

   static void LinkFreeList(HashtableEntry * t, uint64 size)
   {
      for (uint64 i = 0; i < size; i++)
      {
         t[i]._bucketPrev = (i > 0)        ? &t[i - 1] : nullptr;
         t[i]._bucketNext = (i + 1 < size) ? &t[i + 1] : nullptr;
      }
   }

   bool UsesInlineTable() const {return ((_table != nullptr) && (_table == _inlineTable));}

   // ---- the inline array's elements are made on first use: an InlineHashtable of a few
   // entries (a message of a few fields) constructs and destroys only the elements it used.
   // Elements [0, _inlineConstructed) are constructed; while the inline array is in use, the
   // others are free and stand, in array order, behind the end of the free list. Only a
   // table that keeps its entries unhashed takes them (it needs no slots); hashing, or
   // anything that walks every element, completes the array first.

   // A free element for a new unhashed entry: the free list's first, else the next inline
   // element not made yet. Requires a free element (_count < _tableSize).
   HashtableEntry * TakeFreeEntryUnhashed()
   {
      HashtableEntry * n = _freeHead;
      if (n) {TakeOffFreeList(n); return n;}
      return new (static_cast<void *>(&_inlineTable[_inlineConstructed++])) HashtableEntry();
   }

   // Constructs the inline elements not made yet; while the inline array is in use they join
   // the end of the free list, in array order (where a newly linked array has them).
   void CompleteInlineArray()
   {
      if ((_inlineTable == nullptr) || (_inlineConstructed >= _initialCapacity)) return;
      const bool inUse = UsesInlineTable();
      HashtableEntry * tail = nullptr;
      if (inUse) for (HashtableEntry * f = _freeHead; f; f = f->_bucketNext) tail = f;
      for (uint32 i = _inlineConstructed; i < _initialCapacity; i++)
      {
         HashtableEntry * e = new (static_cast<void *>(&_inlineTable[i])) HashtableEntry();
         if (inUse)
         {
            e->_bucketPrev = tail;
            if (tail) tail->_bucketNext = e;
                 else _freeHead = e;
            tail = e;
         }
      }
      _inlineConstructed = _initialCapacity;
   }

   // For the InlineHashtable destructor: the table drops its inline array without emptying
   // it (the array's own destruction releases the keys and values) and then everything else.
   void ForgetInlineTable()
   {
      if (UsesInlineTable())
      {
         DetachIterators();
         _table    = nullptr;
         _freeHead = nullptr;
         _iterHead = _iterTail = nullptr;
         _count    = 0;
         SetTableSize(_initialCapacity);
      }
      _inlineTable = nullptr;
      if (_table) Clear(true);  // (a bare table has nothing more; the base destructor detaches any iterator)
   }

   // Gives back an array that no longer belongs to the table (its entries' keys and values
   // may still be set). The inline array is emptied in place, to be taken again; while its
   // keys and values are released, a Put coming back to this table takes a heap array.
   void ReleaseArray(HashtableEntry * t)
   {
      if (t != _inlineTable) {delete [] t; return;}
      _inlineTable = nullptr;
      const uint32 numMade = _inlineConstructed;  // the others hold nothing
      for (uint32 i = 0; i < numMade; i++) ResetEntry(t[i]);
      _inlineTable = t;
   }

   // Back to the state of a newly constructed element.
   static void ResetEntry(HashtableEntry & e)
   {
      KeyType oldKey(TakeAndReset(e._key));
      DataType oldValue(TakeAndReset(e._value));
      (void) oldKey;
      (void) oldValue;
      e._hash       = FREE_HASH;
      e._iterNext   = e._iterPrev   = nullptr;
      e._bucketNext = e._bucketPrev = nullptr;
      e._mapTo      = e._mappedFrom = &e;
   }

   // (p), a pointer into the array at (from), as the same element of the array at (to).
   static HashtableEntry * Rebase(HashtableEntry * p, const HashtableEntry * from, HashtableEntry * to)
   {
      return p ? (to + (p - from)) : nullptr;
   }

   // Moves entry (src) of the array at (from) into element (dst) of the array at (to), with
   // every link pointing at the same elements of the new array; (src) is left as new.
   static void MoveEntryTo(HashtableEntry & src, const HashtableEntry * from, HashtableEntry & dst, HashtableEntry * to)
   {
      dst._hash       = src._hash;
      dst._key        = std::move(src._key);
      dst._value      = std::move(src._value);
      dst._iterNext   = Rebase(src._iterNext,   from, to);
      dst._bucketNext = Rebase(src._bucketNext, from, to);
      dst._bucketPrev = Rebase(src._bucketPrev, from, to);
      dst._mapTo      = Rebase(src._mapTo,      from, to);
      dst._iterPrev   = Rebase(src._iterPrev,   from, to);
      dst._mappedFrom = Rebase(src._mappedFrom, from, to);
      ResetEntry(src);
  }

   // The table's head pointers and its registered iterators, moved from the array at (from)
   // to the same elements of the array at (to).
   void RebaseTablePointers(const HashtableEntry * from, HashtableEntry * to)
   {
      _iterHead = Rebase(_iterHead, from, to);
      _iterTail = Rebase(_iterTail, from, to);
      _freeHead = Rebase(_freeHead, from, to);
      for (IteratorType * it = _iterList; it; it = it->_nextIter)
      {
         it->_nextKeyEntry   = Rebase(it->_nextKeyEntry,   from, to);
         it->_nextValueEntry = Rebase(it->_nextValueEntry, from, to);
      }
   }

   // Exchanges everything but the entry arrays, and tells each table's iterators their new owner.
   void SwapStateExceptTable(Hashtable & other)
   {
      std::swap(_count,            other._count);
      std::swap(_tableSize,        other._tableSize);
      std::swap(_modMultiplier,    other._modMultiplier);
      std::swap(_iterHead,         other._iterHead);
      std::swap(_iterTail,         other._iterTail);
      std::swap(_freeHead,         other._freeHead);
      std::swap(_keyCompareFunc,   other._keyCompareFunc);
      std::swap(_valueCompareFunc, other._valueCompareFunc);
      std::swap(_sortMode,         other._sortMode);
      std::swap(_compareCookie,    other._compareCookie);
      std::swap(_iterList,         other._iterList);
      std::swap(_unhashed,         other._unhashed);
      for (IteratorType * it = _iterList;       it; it = it->_nextIter) it->_ownerTable = this;
      for (IteratorType * it = other._iterList; it; it = it->_nextIter) it->_ownerTable = &other;
   }

   // SwapContents() when at least one table keeps its entries in its inline array. Inline
   // contents go to the other table's inline array when it has a free one of the same
   // size, else first to a heap array (the only case that allocates).
   status_t SwapInlineContents(Hashtable & other)
   {
      Hashtable * sides[2] = {this, &other};
      for (Hashtable * t : sides)
      {
         Hashtable * peer = (t == this) ? &other : this;
         const bool peerCanTake = (peer->_inlineTable) && (peer->_initialCapacity == t->_initialCapacity);
         if ((t->UsesInlineTable()) && (peerCanTake == false) && (t->RelocateTo(t->_tableSize) != STATUS_OK)) return STATUS_ERROR;
      }
      // Entries move element by element between whole arrays.
      CompleteInlineArray();
      other.CompleteInlineArray();

      HashtableEntry * const mineInline   = _inlineTable;
      HashtableEntry * const theirsInline = other._inlineTable;
      const bool mineIn   = UsesInlineTable();
      const bool theirsIn = other.UsesInlineTable();
      const uint32 n = _initialCapacity;  // the size of any inline array still in use here

      if ((mineIn) && (theirsIn))
      {
         // Element by element, each entry going to the same place in the other array.
         HashtableEntry tmp;
         for (uint32 i = 0; i < n; i++)
         {
            MoveEntryTo(mineInline[i], mineInline, tmp, mineInline);
            MoveEntryTo(theirsInline[i], theirsInline, mineInline[i], mineInline);
            MoveEntryTo(tmp, mineInline, theirsInline[i], theirsInline);
         }
      }
      else if (mineIn)
      {
         for (uint32 i = 0; i < n; i++) MoveEntryTo(mineInline[i], mineInline, theirsInline[i], theirsInline);
      }
      else if (theirsIn)
      {
         for (uint32 i = 0; i < n; i++) MoveEntryTo(theirsInline[i], theirsInline, mineInline[i], mineInline);
      }

      // Our old contents now lie in their inline array when they were in ours, and the reverse.
      if (mineIn) RebaseTablePointers(mineInline, theirsInline);
      if (theirsIn) other.RebaseTablePointers(theirsInline, mineInline);
      HashtableEntry * myNewTable    = theirsIn ? mineInline   : other._table;
      HashtableEntry * theirNewTable = mineIn   ? theirsInline : _table;
      _table       = myNewTable;
      other._table = theirNewTable;

      SwapStateExceptTable(other);
      return STATUS_OK;
   }

   status_t EnsureSizeAux(uint64 minSize)
   {
      if (_tableSize >= minSize) return STATUS_OK;
      const uint64 newSize = NextPrime((_count > minSize) ? _count : minSize);
      if (newSize > 0xFFFFFFFFu)
      {
         NORVEX_OUT_OF_MEMORY("../util/Hashtable", 672);
         return STATUS_ERROR;
      }
      if (_table == nullptr) {SetTableSize(static_cast<uint32>(newSize)); return STATUS_OK;}
      return RelocateTo(newSize);
   }

   // Moves every entry to a new heap array of (newSize) elements (at least the count),
   // keeping order and iterators.
   status_t RelocateTo(uint64 newSize)
   {
      if (_unhashed) HashAllEntries();
      HashtableEntry * newTable;
      HashtableEntry * newFreeHead;
      if (AllocateArray(newSize, newTable, newFreeHead) != STATUS_OK) return STATUS_ERROR;

      HashtableEntry * oldTable = _table;
      const uint32 oldSize      = _tableSize;
      _table     = newTable;
      SetTableSize(static_cast<uint32>(newSize));
      _freeHead  = newFreeHead;

      // Every entry moves under its stored hash. The old array is read in array
      // order rather than by chasing the iteration list, so that the reads stream
      // and the scattered writes can overlap; each old element's _mapTo then
      // remembers where its entry went.
      const uint32 lookAhead = 8;
      for (uint32 i = 0; i < oldSize; i++)
      {
         if ((i + lookAhead < oldSize) && (oldTable[i + lookAhead]._hash != FREE_HASH)) __builtin_prefetch(&_table[SlotIndex(oldTable[i + lookAhead]._hash)]);
         HashtableEntry * e = &oldTable[i];
         if (e->_hash == FREE_HASH) continue;
         HashtableEntry * n = PlaceNewEntry(&_table[SlotIndex(e->_hash)]);
         n->_hash  = e->_hash;
         n->_key   = std::move(e->_key);
         n->_value = std::move(e->_value);
         e->_mapTo = n;
      }

      // Then the iteration order is carried over link by link.
      for (uint32 i = 0; i < oldSize; i++)
      {
         const HashtableEntry * e = &oldTable[i];
         if (e->_hash == FREE_HASH) continue;
         HashtableEntry * n = e->_mapTo;
         n->_iterPrev = e->_iterPrev ? e->_iterPrev->_mapTo : nullptr;
         n->_iterNext = e->_iterNext ? e->_iterNext->_mapTo : nullptr;
      }
      if (_iterHead) _iterHead = _iterHead->_mapTo;
      if (_iterTail) _iterTail = _iterTail->_mapTo;

      for (IteratorType * it = _iterList; it; it = it->_nextIter)
      {
         if (it->_nextKeyEntry)   it->_nextKeyEntry   = it->_nextKeyEntry->_mapTo;
         if (it->_nextValueEntry) it->_nextValueEntry = it->_nextValueEntry->_mapTo;
      }
      ReleaseArray(oldTable);
      return STATUS_OK;
   }

   // Takes a free entry for a new key whose hash belongs to the slot and links it
   // into the slot's bucket. Requires a free entry.
   HashtableEntry * PlaceNewEntry(HashtableEntry * slot)
   {
      HashtableEntry * b = slot->_mapTo;
      HashtableEntry * n;
      if (b->_hash != FREE_HASH)
      {
         n = _freeHead;
         TakeOffFreeList(n);
         if (b->_bucketPrev == nullptr)
         {
            // The bucket exists: the new entry goes right after its head.
            n->_bucketPrev = b;
            n->_bucketNext = b->_bucketNext;
            if (b->_bucketNext) b->_bucketNext->_bucketPrev = n;
            b->_bucketNext = n;
         }
         else
         {
            // The slot's entry belongs to another bucket: hand it to the slot that mapped to n.
            HashtableEntry * otherSlot = n->_mappedFrom;
            otherSlot->_mapTo = b; b->_mappedFrom = otherSlot;
            slot->_mapTo = n;      n->_mappedFrom = slot;
         }
      }
      else
      {
         n = b;
         TakeOffFreeList(n);
      }
      return n;
   }

   template <class K, class V> HashtableEntry * InsertNewEntry(HashtableEntry * slot, uint32 hash, K && key, V && value)
   {
      return FinishNewEntry(PlaceNewEntry(slot), hash, std::forward<K>(key), std::forward<V>(value));
   }

   // Fills a new entry taken off the free list and links it into the iteration order.
   template <class K, class V> HashtableEntry * FinishNewEntry(HashtableEntry * n, uint32 hash, K && key, V && value)
   {
      n->_hash  = hash;
      n->_key   = std::forward<K>(key);
      n->_value = std::forward<V>(value);
      if (_sortMode == SORT_ON_PUT_NONE) InsertIterationEntry(n, _iterTail);  // (what the sorted insertion does without a function)
      else InsertSortedIterationEntry(n, (_sortMode == SORT_ON_PUT_BY_KEY) ? _keyCompareFunc : nullptr,
                                         (_sortMode == SORT_ON_PUT_BY_VALUE) ? _valueCompareFunc : nullptr, _compareCookie);
      _count++;
      // A key copy that ran out of memory (a String is then left "") must not stay as an
      // entry under another key: the Put fails instead. (A moved key cannot fail.)
      if (std::is_lvalue_reference<K>::value)
      {
         const KeyType & source = key;
         if (IsCompleteCopy(n->_key, source) == false) {RemoveEntry(n, nullptr); return nullptr;}
      }
      return n;
   }

   void TakeOffFreeList(HashtableEntry * n)
   {
      if (n->_bucketPrev) n->_bucketPrev->_bucketNext = n->_bucketNext;
                     else _freeHead = n->_bucketNext;
      if (n->_bucketNext) n->_bucketNext->_bucketPrev = n->_bucketPrev;
      n->_bucketPrev = n->_bucketNext = nullptr;
   }

   // Marks an unlinked entry free (its key and value already reset) and pushes it on the free list.
   void FreeEntry(HashtableEntry * e)
   {
      e->_hash       = FREE_HASH;
      e->_iterPrev   = e->_iterNext = nullptr;
      e->_bucketPrev = nullptr;
      e->_bucketNext = _freeHead;
      if (_freeHead) _freeHead->_bucketPrev = e;
      _freeHead = e;
   }

   // Links the entry right after (after), or at the head when (after) is null.
   void InsertIterationEntry(HashtableEntry * e, HashtableEntry * after)
   {
      e->_iterPrev = after;
      if (after)
      {
         e->_iterNext = after->_iterNext;
         after->_iterNext = e;
      }
      else
      {
         e->_iterNext = _iterHead;
         _iterHead = e;
      }
      if (e->_iterNext) e->_iterNext->_iterPrev = e;
                   else _iterTail = e;
   }

   // Before the first entry that sorts strictly after it, so equal entries keep insertion order.
   void InsertSortedIterationEntry(HashtableEntry * n, KeyCompareFunc keyFunc, ValueCompareFunc valueFunc, void * cookie);

   // Steps the registered iterators that stand on the entry, then unlinks it from the iteration list.
   void RemoveIterationEntry(HashtableEntry * e)
   {
      for (IteratorType * it = _iterList; it; it = it->_nextIter)
      {
         if (it->_nextKeyEntry   == e) it->_nextKeyEntry   = it->StepEntry(e);
         if (it->_nextValueEntry == e) it->_nextValueEntry = it->StepEntry(e);
      }
      if (e->_iterPrev) e->_iterPrev->_iterNext = e->_iterNext;
                   else _iterHead = e->_iterNext;
      if (e->_iterNext) e->_iterNext->_iterPrev = e->_iterPrev;
                   else _iterTail = e->_iterPrev;
      e->_iterPrev = e->_iterNext = nullptr;
   }

   void MoveEntryToBefore(HashtableEntry * m, HashtableEntry * b)
   {
      if (m->_iterNext == b) return;
      RemoveIterationEntry(m);
      InsertIterationEntry(m, b->_iterPrev);
   }

   void MoveEntryToBehind(HashtableEntry * m, HashtableEntry * b)
   {
      if (m->_iterPrev == b) return;
      RemoveIterationEntry(m);
      InsertIterationEntry(m, b);
   }

   // After a replaced value: move the entry to keep the value order.
   void RestoreValueOrder(HashtableEntry * e);

// An iterator on the stack registers itself here and unregisters in its
// destructor; the compiler cannot see the latter.
#if defined(__GNUC__) && !defined(__clang__) && (__GNUC__ >= 12)
# pragma GCC diagnostic push
# pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
   void RegisterIterator(IteratorType * it) const
   {
      it->_prevIter = nullptr;
      it->_nextIter = _iterList;
      if (_iterList) _iterList->_prevIter = it;
      _iterList = it;
   }
#if defined(__GNUC__) && !defined(__clang__) && (__GNUC__ >= 12)
# pragma GCC diagnostic pop
#endif

   void UnregisterIterator(IteratorType * it) const
   {
      if (it->_prevIter) it->_prevIter->_nextIter = it->_nextIter;
                    else _iterList = it->_nextIter;
      if (it->_nextIter) it->_nextIter->_prevIter = it->_prevIter;
      it->_prevIter = it->_nextIter = nullptr;
   }

   uint32 _initialCapacity;
   uint32 _count;
   uint32 _tableSize;
   uint64 _modMultiplier;
   HashtableEntry * _table;
   HashtableEntry * _iterHead;
   HashtableEntry * _iterTail;
   HashtableEntry * _freeHead;
   KeyCompareFunc _keyCompareFunc;
   ValueCompareFunc _valueCompareFunc;
   uint32 _sortMode;
   void * _compareCookie;
   mutable IteratorType * _iterList;
   HashtableEntry * _inlineTable;  // an InlineHashtable's own first array (null: none)
   uint32 _inlineConstructed;      // its elements made so far (see TakeFreeEntryUnhashed)
   uint32 _smallLimit;             // most entries kept unhashed (0: every entry is hashed)
   bool _unhashed;                 // the entries carry no hash yet (see FindUnhashed)

   template <class K, class D, uint32 N, class H> friend class InlineHashtable;
};

}  // namespace norvex

// The rest of the table, by theme: the iterator, the ordering members, the table with an inline array.
#include "util/HashtableIterator.h"
#include "util/HashtableOrder.h"
#include "util/InlineHashtable.h"

#endif
