// HashtableIterator: walks a Hashtable's entries in their iteration order, forwards or
// backwards (see util/Hashtable.h for how it follows a table that changes). A tracked
// iterator registers with its table while it walks it and unregisters when destroyed.
#ifndef NORVEX_HASHTABLEITERATOR_H
#define NORVEX_HASHTABLEITERATOR_H

#include "util/Hashtable.h"

namespace norvex {

template <class KeyType, class DataType, class HashFunctorType> class HashtableIterator
{
public:
   typedef Hashtable<KeyType, DataType, HashFunctorType> TableType;
   typedef typename TableType::HashtableEntry EntryType;

   /** Detached: returns nothing. */
   HashtableIterator()
      : _nextKeyEntry(nullptr), _nextValueEntry(nullptr), _flags(0), _prevIter(nullptr), _nextIter(nullptr), _ownerTable(nullptr)
   {
      // empty
   }

   /** Walks the table from its first entry (its last with ITER_FLAG_REVERSE). */
   HashtableIterator(const TableType & table, uint32 flags = 0)
      : _nextKeyEntry(nullptr), _nextValueEntry(nullptr), _flags(flags), _prevIter(nullptr), _nextIter(nullptr), _ownerTable(&table)
   {
      _nextKeyEntry = _nextValueEntry = (_flags & ITER_FLAG_REVERSE) ? table._iterTail : table._iterHead;
      if (IsTracked()) table.RegisterIterator(this);
   }

   /** Starts at the key's entry (returns nothing when the key is absent) and walks on from there. */
   HashtableIterator(const TableType & table, const KeyType & startAt, uint32 flags)
      : _nextKeyEntry(nullptr), _nextValueEntry(nullptr), _flags(flags), _prevIter(nullptr), _nextIter(nullptr), _ownerTable(&table)
   {
      _nextKeyEntry = _nextValueEntry = table.LookUp(startAt);
      if (IsTracked()) table.RegisterIterator(this);
   }

   /** As above with no flags. For integer keys pass the flags explicitly: (table, number) means (table, flags). */
   template <class KeyArg, typename std::enable_if<std::is_convertible<KeyArg, KeyType>::value && !std::is_integral<KeyArg>::value && !std::is_enum<KeyArg>::value, int>::type = 0>
   HashtableIterator(const TableType & table, const KeyArg & startAt) : HashtableIterator(table, static_cast<KeyType>(startAt), 0)
   {
      // empty
   }

   HashtableIterator(const HashtableIterator & rhs)
      : _nextKeyEntry(nullptr), _nextValueEntry(nullptr), _flags(0), _prevIter(nullptr), _nextIter(nullptr), _ownerTable(nullptr)
   {
      *this = rhs;
   }

   ~HashtableIterator() {if (IsTracked()) _ownerTable->UnregisterIterator(this);}

   HashtableIterator & operator=(const HashtableIterator & rhs)
   {
      if (this != &rhs)
      {
         if (IsTracked()) _ownerTable->UnregisterIterator(this);
         _flags          = rhs._flags;
         _ownerTable     = rhs._ownerTable;
         _nextKeyEntry   = rhs._nextKeyEntry;
         _nextValueEntry = rhs._nextValueEntry;
         if (IsTracked()) _ownerTable->RegisterIterator(this);
      }
      return *this;
   }

   const KeyType * PeekNextKey() const {return ((_ownerTable) && (_nextKeyEntry)) ? &_nextKeyEntry->_key : nullptr;}
   DataType * PeekNextValue() const {return ((_ownerTable) && (_nextValueEntry)) ? &_nextValueEntry->_value : nullptr;}

   const KeyType * GetNextKey()
   {
      const KeyType * ret = PeekNextKey();
      if (ret) _nextKeyEntry = StepEntry(_nextKeyEntry);
      return ret;
   }

   status_t GetNextKey(KeyType & setKey)
   {
      const KeyType * k = GetNextKey();
      if (k == nullptr) return STATUS_ERROR;
      setKey = *k;
      return STATUS_OK;
   }

   DataType * GetNextValue()
   {
      DataType * ret = PeekNextValue();
      if (ret) _nextValueEntry = StepEntry(_nextValueEntry);
      return ret;
   }

   status_t GetNextValue(DataType & setValue)
   {
      const DataType * v = GetNextValue();
      if (v == nullptr) return STATUS_ERROR;
      setValue = *v;
      return STATUS_OK;
   }

   /** Key first: at the end, STATUS_ERROR and the value cursor stays. */
   status_t GetNextKeyAndValue(const KeyType * & setKeyPtr, DataType * & setValuePtr)
   {
      setKeyPtr = GetNextKey();
      if (setKeyPtr == nullptr) return STATUS_ERROR;
      setValuePtr = GetNextValue();
      return setValuePtr ? STATUS_OK : STATUS_ERROR;
   }

   /** Key first: at the end, STATUS_ERROR and the value cursor stays. */
   status_t GetNextKeyAndValue(KeyType & setKey, DataType & setValue)
   {
      if (GetNextKey(setKey) != STATUS_OK) return STATUS_ERROR;
      return GetNextValue(setValue);
   }

   /** Value first: at the end, STATUS_ERROR and the key cursor stays. */
   status_t GetNextKeyAndValue(KeyType & setKey, DataType * & setValuePtr)
   {
      setValuePtr = GetNextValue();
      if (setValuePtr == nullptr) return STATUS_ERROR;
      return GetNextKey(setKey);
   }

private:
   friend class Hashtable<KeyType, DataType, HashFunctorType>;

   bool IsTracked() const {return ((_ownerTable) && ((_flags & ITER_FLAG_UNTRACKED) == 0));}
   EntryType * StepEntry(const EntryType * e) const {return (_flags & ITER_FLAG_REVERSE) ? e->_iterPrev : e->_iterNext;}

   EntryType * _nextKeyEntry;
   EntryType * _nextValueEntry;
   uint32 _flags;
   HashtableIterator * _prevIter;
   HashtableIterator * _nextIter;
   const TableType * _ownerTable;
};

}  // namespace norvex

#endif
