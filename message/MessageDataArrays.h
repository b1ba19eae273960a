// The typed item arrays behind the fields of a Message. Every field of a
// message is one array object holding all the items of that field, all of one
// type code; the message picks the array class from the type code (see
// CreateDataArray) and then talks to the array only through the virtual
// interface of AbstractDataArray.
//
// Ownership: an array owns its items. Numbers, bools and pointers are plain
// values (a pointer item is never dereferenced or freed); Point, Rect and
// String items are copies; child messages, tags and byte buffers are counting
// Refs shared with whoever else holds the object, so a clone shares them.
//
// Arrays are pooled, one pool per class. When the last Ref to an array goes,
// its pool's recycle callback empties it (keeping the item storage unless it
// held more than 100 items) and the array waits in the pool for the next
// message of the same shape. The byte-buffer array of a message's only field
// may instead stay with the message as it goes back to its pool, emptied (see
// ByteBufferDataArray::EmptyForReuse()), for that message's next new field.
#ifndef NORVEX_MESSAGEDATAARRAYS_H
#define NORVEX_MESSAGEDATAARRAYS_H

#include <type_traits>

#include "message/Point.h"
#include "message/Rect.h"
#include "util/ChangeStamp.h"
#include "util/Flattenable.h"
#include "util/ObjectPool.h"
#include "util/Queue.h"
#include "util/RefCount.h"
#include "util/String.h"

namespace norvex {

class Message;

/** Appends (count) space characters to (s); the indentation of every text dump. */
void DoIndents(uint32 count, String & s);

/** A change stamp no message or array has been given before (process-wide, never 0);
  * see Message::GetChangeVersion(). */
inline uint64 NewMessageChangeStamp() {return NewChangeStamp();}
/** The last stamp handed out: content unchanged since has a version no larger. */
inline uint64 GetLatestMessageChangeStamp() {return GetLatestChangeStamp();}

/** True for the type codes that have no array class of their own: their fields hold byte
  * buffers (see CreateDataArray). */
inline bool IsByteBufferTypeCode(uint32 typeCode)
{
   switch (typeCode)
   {
      case TYPE_BOOL: case TYPE_INT8: case TYPE_INT16: case TYPE_INT32: case TYPE_INT64:
      case TYPE_FLOAT: case TYPE_DOUBLE: case TYPE_POINTER: case TYPE_TAG: case TYPE_POINT:
      case TYPE_RECT: case TYPE_STRING: case TYPE_MESSAGE:
         return false;
      default:
         return true;
   }
}

/** True for the codes whose arrays hold fixed-size items that a byte buffer cannot stand in for. */
inline bool IsFixedSizeItemTypeCode(uint32 typeCode)
{
   return (IsByteBufferTypeCode(typeCode) == false) && (typeCode != TYPE_STRING) && (typeCode != TYPE_MESSAGE);
}

/** Interface of every field array. Status results are STATUS_OK or STATUS_ERROR. */
class AbstractDataArray : public FlatCountable
{
public:
   AbstractDataArray() : _changeStamp(0), _stampsChanges(true) {}
   virtual ~AbstractDataArray() {}

   /** Moved to a fresh stamp by every change of the items (and by handing out a writable
     * pointer into them); the message's flatten cache compares these. */
   uint64 GetChangeStamp() const {return _changeStamp;}
   void NoteChange() {if (_stampsChanges) _changeStamp = NewMessageChangeStamp();}

   /** Appends a copy of the in-memory item at (item). (numBytes) must be the class's in-memory
     * item size (for the reference arrays: (item) points at a Ref of exactly the array's Ref
     * type, see the classes below, and numBytes is sizeof that Ref). A null (item) appends the
     * default item. A failure changes nothing.
     */
   virtual status_t AddDataItem(const void * item, uint32 numBytes) = 0;
   /** Removes item (index); STATUS_ERROR when (index) is not below GetNumItems(). */
   virtual status_t RemoveDataItem(uint32 index) = 0;
   /** As AddDataItem(), inserting before the first item. */
   virtual status_t PrependDataItem(const void * item, uint32 numBytes) = 0;
   /** Removes every item; with (releaseDataBuffers) the item storage is given back too. */
   virtual void Clear(bool releaseDataBuffers) = 0;
   /** Writes the address of stored item (index) (a Ref for the reference arrays) to (*outItem);
     * valid until the array changes. STATUS_ERROR when (index) is not below GetNumItems().
     */
   virtual status_t FindDataItem(uint32 index, const void ** outItem) const = 0;
   /** Overwrites item (index) with a copy of the item at (item), which must not be null.
     * STATUS_ERROR when (numBytes) is wrong, (item) is null or (index) is out of range.
     */
   virtual status_t ReplaceDataItem(uint32 index, const void * item, uint32 numBytes) = 0;
   /** The in-memory item size for the fixed-size classes; for strings the flat size of item
     * (index) (length plus one); for byte buffers and messages the item's FlattenedSize()
     * (0 for a null item or an index out of range).
     */
   virtual uint32 GetItemSize(uint32 index) const = 0;
   virtual uint32 GetNumItems() const = 0;
   /** False for strings, byte buffers and messages, true for every other class. */
   virtual bool ElementsAreFixedSize() const = 0;
   /** A new array of the same class from its pool, with the same items (objects held by
     * reference are shared). A null Ref when out of memory.
     */
   virtual Ref<AbstractDataArray> Clone() const = 0;
   /** False for pointer and tag arrays: the message leaves such fields out of its flat form. */
   virtual bool IsFlattenable() const = 0;
   /** For arrays of objects held by Ref that can change in place: raises (version) to the
     * latest change stamp of any item and returns true, or returns false when an item may
     * change unseen. The default is false (child messages are walked by their message). */
   virtual bool RaiseToHeldItemsVersion(uint64 & version) const {(void) version; return false;}
   /** Appends one text line per item to (s); (recurse) matters only to child messages. */
   virtual void AddToString(String & s, bool recurse, int indent) const = 0;
   /** Item-by-item equality with (other), which must be an array of the same item type. */
   virtual bool AreContentsEqual(const AbstractDataArray * other) const = 0;

   /** The exact size of the field data in 64 bits. The message sums these to detect a flat
     * form that would not fit in 32 bits; FlattenedSize() gives the same number, clamped to
     * 0xFFFFFFFF when it does not fit.
     */
   virtual uint64 GetFlattenedSize64() const = 0;

   /** Flatten() for a caller that has made sure the flat form of the whole message fits in 32
     * bits: writes the field data and returns how many bytes it wrote (GetFlattenedSize64(),
     * found in the same walk, so that the message need not size each field before writing it).
     * Flatten() writes the same bytes. */
   virtual uint32 FlattenSized(uint8 * buffer) const = 0;
   /** FlattenSized() without its result (the child-message array also checks the size first). */
   virtual void Flatten(uint8 * buffer) const {(void) FlattenSized(buffer);}

   /** Unflatten() for the field data of a message that sits (depth) levels below the top-level
     * message (0 for the top level). Only the child-message array uses (depth): it hands
     * depth + 1 to each child it parses, so that the message can refuse nesting that is too deep.
     */
   virtual status_t UnflattenAtDepth(const uint8 * buffer, uint32 size, uint32 depth);

   /** UnflattenAtDepth() on behalf of a message that is parsing itself: nothing can look at
     * the array meanwhile, and the message takes one change stamp for all of its fields once
     * it is done, so the array takes none of its own. */
   status_t UnflattenAtDepthWithoutStamp(const uint8 * buffer, uint32 size, uint32 depth)
   {
      _stampsChanges = false;
      const status_t ret = UnflattenAtDepth(buffer, size, depth);
      _stampsChanges = true;
      return ret;
   }

   virtual bool IsFixedSize() const {return false;}
   virtual uint32 FlattenedSize() const;

private:
   uint64 _changeStamp;
   bool _stampsChanges;  // false only during UnflattenAtDepthWithoutStamp()
};

/** Returns a counting Ref to an empty array of the class that (typeCode) selects, taken from
  * that class's pool. Every code outside the table of known codes selects a ByteBufferDataArray,
  * whose type code is set to (typeCode). A null Ref when out of memory (the pool has logged it).
  */
Ref<AbstractDataArray> CreateDataArray(uint32 typeCode);

/** CreateDataArray() as a bare pointer with a reference count of 0, for a caller that puts it
  * straight into a Ref of its own; null when out of memory. */
AbstractDataArray * ObtainDataArray(uint32 typeCode);

/** Common base: the items in order in a Queue (initial capacity 3). Implements every
  * operation but Clone() and AddToString(). T is the in-memory item type.
  */
template <class T> class FixedSizeDataArray : public AbstractDataArray
{
public:
   FixedSizeDataArray();
   virtual ~FixedSizeDataArray();

   virtual status_t AddDataItem(const void * item, uint32 numBytes);
   virtual status_t RemoveDataItem(uint32 index);
   virtual status_t PrependDataItem(const void * item, uint32 numBytes);
   virtual void Clear(bool releaseDataBuffers);
   virtual status_t FindDataItem(uint32 index, const void ** outItem) const;
   virtual status_t ReplaceDataItem(uint32 index, const void * item, uint32 numBytes);
   virtual uint32 GetItemSize(uint32 index) const;
   virtual uint32 GetNumItems() const;
   virtual bool ElementsAreFixedSize() const;
   virtual bool IsFlattenable() const;
   virtual bool AreContentsEqual(const AbstractDataArray * other) const;

   /** Direct read access to the items. */
   const Queue<T> & GetItemQueue() const {return _data;}

   /** Makes (target)'s items a copy of ours (Clone()); STATUS_ERROR, target unchanged, when out of memory. */
   status_t CopyItemsTo(FixedSizeDataArray<T> & target) const;

   /** Empties the array without a change stamp, for the pools' recycle callbacks: an array
     * that no message holds is in no message's cached bytes, and the message that takes it
     * next marks its own field table changed. */
   void ClearForPool(bool releaseDataBuffers)
   {
      // The usual array of a few items keeps its storage: its items go one by one from the
      // tail, as Queue::Clear(false) does, without entering the storage-releasing path.
      if (releaseDataBuffers) _data.Clear(true);
                         else while (_data.RemoveTail() == STATUS_OK) {/* empty */}
   }

protected:
   /** Whether two items are equal; by value by default. */
   virtual bool AreItemsEqual(const T & a, const T & b) const;
   /** Whether (other) holds the same item type (each reference item type has exactly one class). */
   virtual bool IsSameKindOfArray(const AbstractDataArray * other) const;
   /** Whether (item) may be stored; the child-message array refuses null Refs. */
   virtual bool IsItemAcceptable(const T & item) const;

   /** The start of every Unflatten(): the items go, and the array counts as changed
     * whether or not it held any, since the items parsed next are new. */
   void ClearForRefill() {if (_data.GetNumItems() > 0) _data.Clear(false); this->NoteChange();}  // (an array fresh from its pool is empty)

   Queue<T> _data;
};

/** Numbers, bool and the pointer: flattened item by item through the two converters. */
template <class T> class PrimitiveTypeDataArray : public FixedSizeDataArray<T>
{
public:
   PrimitiveTypeDataArray();
   virtual ~PrimitiveTypeDataArray();

   /** Writes one in-memory item (in) as its little-endian flat form to (out). */
   virtual void ConvertToNetworkByteOrder(void * out, const void * in) const;
   /** Reads one little-endian flat item at (in) into the in-memory item at (out). */
   virtual void ConvertFromNetworkByteOrder(void * out, const void * in) const;
   /** The printf format of one item in the text dump. */
   virtual const char * GetFormatString() const = 0;

   virtual uint64 GetFlattenedSize64() const;
   virtual uint32 FlattenSized(uint8 * buffer) const;
   virtual status_t Unflatten(const uint8 * buffer, uint32 size);
   virtual void AddToString(String & s, bool recurse, int indent) const;

   /** Bytes per item in the flat form (4 for pointers, whatever their in-memory size). */
   static uint32 GetFlatItemWidth();
};

/** Point and Rect items: each flattened by its own Flatten(). */
template <class T> class FixedSizeFlatObjectArray : public FixedSizeDataArray<T>
{
public:
   FixedSizeFlatObjectArray();
   virtual ~FixedSizeFlatObjectArray();

   /** Appends the dump line of one item. */
   virtual void AddItemToString(String & s, const T & item) const = 0;

   virtual uint32 TypeCode() const;
   virtual uint64 GetFlattenedSize64() const;
   virtual uint32 FlattenSized(uint8 * buffer) const;
   virtual status_t Unflatten(const uint8 * buffer, uint32 size);
   virtual void AddToString(String & s, bool recurse, int indent) const;

protected:
   uint32 _typeCode;
   uint32 _flatItemSize;
};

/** String items: count-prefixed, length-prefixed texts. */
template <class T> class VariableSizeFlatObjectArray : public FixedSizeDataArray<T>
{
public:
   VariableSizeFlatObjectArray();
   virtual ~VariableSizeFlatObjectArray();

   virtual uint32 GetItemSize(uint32 index) const;
   virtual bool ElementsAreFixedSize() const;
   virtual uint64 GetFlattenedSize64() const;
   virtual uint32 FlattenSized(uint8 * buffer) const;
   virtual status_t Unflatten(const uint8 * buffer, uint32 size);
};

/** Items held by Ref to a flattenable object (R is Ref<FlatCountable> or Ref<Message>).
  * Null items are skipped alike in the item count written, the flattened size and the bytes.
  * Byte buffers (and other objects) are written after their count, child messages without one;
  * a child message is sized in 64 bits, so that a tree too large to flatten is seen as such.
  */
template <class R> class FlatCountableRefDataArray : public FixedSizeDataArray<R>
{
public:
   FlatCountableRefDataArray();
   virtual ~FlatCountableRefDataArray();

   /** Whether the flat form begins with an item count (every class but the child messages'). */
   static constexpr bool WRITES_NUM_ITEMS = !std::is_same<R, Ref<Message> >::value;

   virtual uint32 TypeCode() const;
   virtual uint32 GetItemSize(uint32 index) const;
   virtual bool ElementsAreFixedSize() const;
   virtual uint64 GetFlattenedSize64() const;
   virtual uint32 FlattenSized(uint8 * buffer) const;

   void SetTypeCode(uint32 typeCode) {if (typeCode != _typeCode) {_typeCode = typeCode; this->NoteChange();}}

protected:
   uint32 _typeCode;
};

// ---- the concrete classes ----

// The members every number, bool and pointer array declares.
#define NORVEX_PRIMITIVE_ARRAY_MEMBERS(ClassName) \
public: \
   ClassName(); \
   virtual ~ClassName(); \
   virtual uint32 TypeCode() const; \
   virtual const char * GetFormatString() const; \
   virtual Ref<AbstractDataArray> Clone() const;

class Int8DataArray   : public PrimitiveTypeDataArray<int8>    {NORVEX_PRIMITIVE_ARRAY_MEMBERS(Int8DataArray)};
class Int16DataArray  : public PrimitiveTypeDataArray<int16>   {NORVEX_PRIMITIVE_ARRAY_MEMBERS(Int16DataArray)};
class Int32DataArray  : public PrimitiveTypeDataArray<int32>   {NORVEX_PRIMITIVE_ARRAY_MEMBERS(Int32DataArray)};
class Int64DataArray  : public PrimitiveTypeDataArray<int64>   {NORVEX_PRIMITIVE_ARRAY_MEMBERS(Int64DataArray)};
class FloatDataArray  : public PrimitiveTypeDataArray<float32> {NORVEX_PRIMITIVE_ARRAY_MEMBERS(FloatDataArray)};
class DoubleDataArray : public PrimitiveTypeDataArray<float64> {NORVEX_PRIMITIVE_ARRAY_MEMBERS(DoubleDataArray)};

/** Bools: one byte per item, 1 for true and 0 for false; any non-zero byte reads as true. */
class BoolDataArray : public PrimitiveTypeDataArray<bool>
{
   NORVEX_PRIMITIVE_ARRAY_MEMBERS(BoolDataArray)
   /** Never called: reaching either converter is a fatal assertion. */
   virtual void ConvertToNetworkByteOrder(void * out, const void * in) const;
   virtual void ConvertFromNetworkByteOrder(void * out, const void * in) const;
   virtual uint64 GetFlattenedSize64() const;
   virtual uint32 FlattenSized(uint8 * buffer) const;
   virtual status_t Unflatten(const uint8 * buffer, uint32 size);
};

/** Untyped pointers: in-process only (not flattenable). Values read from flat data keep the
  * 4-byte flat width and are plain data that nothing dereferences.
  */
class PointerDataArray : public PrimitiveTypeDataArray<void *>
{
   NORVEX_PRIMITIVE_ARRAY_MEMBERS(PointerDataArray)
   virtual bool IsFlattenable() const;
};

#undef NORVEX_PRIMITIVE_ARRAY_MEMBERS

class PointDataArray : public FixedSizeFlatObjectArray<Point>
{
public:
   PointDataArray();
   virtual ~PointDataArray();
   virtual void AddItemToString(String & s, const Point & item) const;
   virtual Ref<AbstractDataArray> Clone() const;
};

class RectDataArray : public FixedSizeFlatObjectArray<Rect>
{
public:
   RectDataArray();
   virtual ~RectDataArray();
   virtual void AddItemToString(String & s, const Rect & item) const;
   virtual Ref<AbstractDataArray> Clone() const;
};

class StringDataArray : public VariableSizeFlatObjectArray<String>
{
public:
   StringDataArray();
   virtual ~StringDataArray();
   virtual uint32 TypeCode() const;
   virtual void AddToString(String & s, bool recurse, int indent) const;
   virtual Ref<AbstractDataArray> Clone() const;
};

/** Byte buffers (and any other flattenable object stored by Ref) under a type code of the
  * caller's choosing (RAWT or any code that no other class takes). Items are Ref<FlatCountable>.
  */
class ByteBufferDataArray : public FlatCountableRefDataArray<Ref<FlatCountable> >
{
public:
   ByteBufferDataArray();
   explicit ByteBufferDataArray(uint32 typeCode);
   virtual ~ByteBufferDataArray();
   virtual status_t Unflatten(const uint8 * buffer, uint32 size);
   virtual void AddToString(String & s, bool recurse, int indent) const;
   virtual Ref<AbstractDataArray> Clone() const;
   /** True when every item tells its changes (FlatCountable::GetContentChangeStamp()). */
   virtual bool RaiseToHeldItemsVersion(uint64 & version) const;

   /** For a message going back to its pool that keeps this array for its next Unflatten():
     * empties the array as its pool would, except that an only item that is a pooled buffer
     * no one else holds, with a block its pool would keep, stays, emptied as its pool would
     * empty it. Unflatten() then refills that buffer instead of taking one from the pool. */
   void EmptyForReuse();

   /** For a message going back to its pool: when its only field (field) holds a pooled array
     * of this class that no one else holds, empties that array (EmptyForReuse()) and moves it
     * into (kept). Most arrays fail the first test, the one on their count, inline. */
   static void KeepForReuse(Ref<RefCountable> & field, Ref<RefCountable> & kept)
   {
      if (field()->GetRefCount() == 1) KeepIfOfThisClass(field, kept);
   }
   /** The array that KeepForReuse() put into (kept), as a new field of (typeCode), with a count
     * of 0 as if fresh from its pool (the caller puts it straight into a Ref of its own); (kept)
     * ends up empty. Unless (keepBuffer), for a parse, its kept buffer goes to its pool first. */
   static ByteBufferDataArray * TakeKept(Ref<RefCountable> & kept, uint32 typeCode, bool keepBuffer);

protected:
   virtual bool AreItemsEqual(const Ref<FlatCountable> & a, const Ref<FlatCountable> & b) const;

private:
   static void KeepIfOfThisClass(Ref<RefCountable> & field, Ref<RefCountable> & kept);
   // The only item when it is a pooled buffer that no one else holds (refilling it in place
   // changes nothing anyone can see), else null.
   ByteBuffer * GetOnlyPrivateBuffer() const;
};

/** Child messages (type MSGG). Items are Ref<Message>; a null Ref is refused as an item. */
class MessageDataArray : public FlatCountableRefDataArray<Ref<Message> >
{
public:
   MessageDataArray();
   virtual ~MessageDataArray();
   virtual void Flatten(uint8 * buffer) const;
   /** Writes every non-null child, each after its size (a child with a current cached copy
     * copies it), and returns the bytes written. */
   virtual uint32 FlattenSized(uint8 * buffer) const;
   virtual status_t Unflatten(const uint8 * buffer, uint32 size);
   virtual status_t UnflattenAtDepth(const uint8 * buffer, uint32 size, uint32 depth);
   virtual void AddToString(String & s, bool recurse, int indent) const;
   virtual Ref<AbstractDataArray> Clone() const;

protected:
   virtual bool AreItemsEqual(const Ref<Message> & a, const Ref<Message> & b) const;
   virtual bool IsItemAcceptable(const Ref<Message> & item) const;
};

/** Tags: any RefCountable, in-process only (not flattenable, never accepted from flat data). */
class TagDataArray : public FixedSizeDataArray<Ref<RefCountable> >
{
public:
   TagDataArray();
   virtual ~TagDataArray();
   virtual uint32 TypeCode() const;
   virtual bool IsFlattenable() const;
   virtual uint64 GetFlattenedSize64() const;
   /** Never called, nor Flatten() (the message skips tag fields): a fatal assertion. */
   virtual uint32 FlattenSized(uint8 * buffer) const;
   /** Always STATUS_ERROR. */
   virtual status_t Unflatten(const uint8 * buffer, uint32 size);
   virtual void AddToString(String & s, bool recurse, int indent) const;
   virtual Ref<AbstractDataArray> Clone() const;
};

// ---- pools and their recycle callbacks ----
// Each pool is created on first use and lives until the process ends.

ObjectPool<TagDataArray>        * GetTagDataArrayPool();
ObjectPool<PointDataArray>      * GetPointDataArrayPool();
ObjectPool<RectDataArray>       * GetRectDataArrayPool();
ObjectPool<Int8DataArray>       * GetInt8DataArrayPool();
ObjectPool<BoolDataArray>       * GetBoolDataArrayPool();
ObjectPool<Int16DataArray>      * GetInt16DataArrayPool();
ObjectPool<Int32DataArray>      * GetInt32DataArrayPool();
ObjectPool<Int64DataArray>      * GetInt64DataArrayPool();
ObjectPool<FloatDataArray>      * GetFloatDataArrayPool();
ObjectPool<DoubleDataArray>     * GetDoubleDataArrayPool();
ObjectPool<PointerDataArray>    * GetPointerDataArrayPool();
ObjectPool<ByteBufferDataArray> * GetByteBufferDataArrayPool();
ObjectPool<MessageDataArray>    * GetMessageDataArrayPool();
ObjectPool<StringDataArray>     * GetStringDataArrayPool();

/** Recycle callbacks: Clear(GetNumItems() > 100). */
void ClearTagDataArray(TagDataArray * a, void * userData);
void ClearPointDataArray(PointDataArray * a, void * userData);
void ClearRectDataArray(RectDataArray * a, void * userData);
void ClearInt8DataArray(Int8DataArray * a, void * userData);
void ClearBoolDataArray(BoolDataArray * a, void * userData);
void ClearInt16DataArray(Int16DataArray * a, void * userData);
void ClearInt32DataArray(Int32DataArray * a, void * userData);
void ClearInt64DataArray(Int64DataArray * a, void * userData);
void ClearFloatDataArray(FloatDataArray * a, void * userData);
void ClearDoubleDataArray(DoubleDataArray * a, void * userData);
void ClearPointerDataArray(PointerDataArray * a, void * userData);
void ClearByteBufferDataArray(ByteBufferDataArray * a, void * userData);
void ClearMessageDataArray(MessageDataArray * a, void * userData);
void ClearStringDataArray(StringDataArray * a, void * userData);

}  // namespace norvex

#endif
