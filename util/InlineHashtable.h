// InlineHashtable: a Hashtable that keeps its first entry array inside itself (the
// contract is on the class below).
#ifndef NORVEX_INLINEHASHTABLE_H
#define NORVEX_INLINEHASHTABLE_H

#include <new>

#include "util/Hashtable.h"

namespace norvex {

/** A Hashtable whose first array, of (InlineCapacity) elements (its initial capacity),
  * lives inside the table object: filling it allocates nothing until the table grows past
  * that, and after Clear(true) it is used again. While it holds at most 4 entries they are
  * not hashed: look-ups compare keys in order, which costs less than hashing one key (the
  * fifth entry hashes them all, so a big table is an ordinary hash table). Everything else
  * is a Hashtable's; the object is larger by the array. The array's elements are
  * constructed as the table first takes them (and destroyed with the table), so a table
  * that only ever holds one entry builds one element. Copies (copy constructor) start on
  * a heap array. */
template <class KeyType, class DataType, uint32 InlineCapacity, class HashFunctorType = HashFunctor<KeyType> > class InlineHashtable
   : public Hashtable<KeyType, DataType, HashFunctorType>
{
public:
   typedef Hashtable<KeyType, DataType, HashFunctorType> BaseType;

   InlineHashtable() : BaseType(InlineCapacity) {this->_inlineTable = InlineElements(); this->_smallLimit = SMALL_LIMIT;}
   InlineHashtable(const InlineHashtable & rhs) : BaseType(rhs) {this->_inlineTable = InlineElements(); this->_smallLimit = SMALL_LIMIT;}
   InlineHashtable & operator=(const InlineHashtable & rhs) {BaseType::operator=(rhs); return *this;}
   ~InlineHashtable()
   {
      // The table lets go of its own array before that array is destroyed (a key or value
      // destructor that comes back here then finds an empty table, and whatever it puts
      // goes to a heap array that the base destructor frees).
      const uint32 numMade = this->_inlineConstructed;
      this->ForgetInlineTable();
      this->_inlineConstructed = 0;
      for (uint32 i = numMade; i > 0; i--) InlineElements()[i - 1].~HashtableEntry();
   }

private:
   static_assert(InlineCapacity > 0, "an inline array needs at least one element");
   static constexpr uint32 SMALL_LIMIT = (InlineCapacity < 4) ? InlineCapacity : 4;
   typedef typename BaseType::HashtableEntry EntryType;
   EntryType * InlineElements() {return reinterpret_cast<EntryType *>(_storage);}

   // Raw storage: the table constructs its elements as it takes them.
   alignas(EntryType) unsigned char _storage[InlineCapacity * sizeof(EntryType)];
};

}  // namespace norvex

#endif
