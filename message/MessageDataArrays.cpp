// The field arrays of Message: item storage, flat forms, dumps, comparison,
// cloning, their pools and the factory that picks the class for a type code.
#include "message/MessageDataArrays.h"

#include <cstdio>
#include <type_traits>
#include <utility>

#include "message/Message.h"
#include "util/ByteBuffer.h"
#include "util/ByteOrder.h"

namespace norvex {

// Stores the values of one message field as a queue of same-typed items and turns that queue into
// flat bytes, dump text or a copy, and back from bytes. FixedSizeDataArray holds the queue and its
// edits; the templates above it add a flat layout: bare items, a count with length-prefixed items,
// or length-prefixed items alone. The concrete classes supply type code, print format and pool.
// Arrays come from ObtainDataArray() or Clone(), both drawing on per-class pools. To flatten, a
// caller asks for the size, provides a buffer that large, then has it filled. The unflatten
// methods that read items drop the old ones first and check each length before using it.
void DoIndents(uint32 count, String & s)
{
   for (uint32 i = 0; i < count; i++) s += ' ';
}

// "    %lu. ": the start of every item line of a dump.
static void AddItemPrefix(String & s, int indent, uint32 index)
{
   // A negative indent counts as 0. Cast directly, -1 would become 4294967295 and ask for that
   // many spaces.
   DoIndents((indent > 0) ? static_cast<uint32>(indent) : 0, s);
   char buf[32];
   snprintf(buf, sizeof(buf), "    %lu. ", static_cast<unsigned long>(index));
   s += buf;
}

// ---- AbstractDataArray ----

status_t AbstractDataArray::UnflattenAtDepth(const uint8 * buffer, uint32 size, uint32 /*depth*/)
{
   // Arrays without nested messages have no use for the depth and drop it here. MessageDataArray
   // overrides this to pass the depth on to its children.
   return Unflatten(buffer, size);
}

// Sizes are summed in 64 bits and clamped, not truncated. A total of 5,000,000,000 is reported as
// 4294967295; plain truncation would give 705032704, which looks like a usable size and would lead
// to a buffer that is too small.
uint32 AbstractDataArray::FlattenedSize() const
{
   const uint64 size = GetFlattenedSize64();
   return (size > 0xFFFFFFFFu) ? 0xFFFFFFFFu : static_cast<uint32>(size);
}

// ---- FixedSizeDataArray ----

template <class T> FixedSizeDataArray<T>::FixedSizeDataArray() : _data(3) {}
template <class T> FixedSizeDataArray<T>::~FixedSizeDataArray() {}

// A null item stands for a default-constructed T, but numBytes must be sizeof(T) even then. The
// change is noted before the checks, so a refused item counts as a change too. IsItemAcceptable()
// has the last word, which is how a subclass can refuse the default value.
template <class T> status_t FixedSizeDataArray<T>::AddDataItem(const void * item, uint32 numBytes)
{
   this->NoteChange();
   if (numBytes != sizeof(T)) return STATUS_ERROR;
   const T def = T();
   const T & val = item ? *static_cast<const T *>(item) : def;
   return IsItemAcceptable(val) ? _data.AddTail(val) : STATUS_ERROR;
}

// Same rules as AddDataItem(), at the other end of the queue: the indices of all existing items go
// up by one.
template <class T> status_t FixedSizeDataArray<T>::PrependDataItem(const void * item, uint32 numBytes)
{
   this->NoteChange();
   if (numBytes != sizeof(T)) return STATUS_ERROR;
   const T def = T();
   const T & val = item ? *static_cast<const T *>(item) : def;
   return IsItemAcceptable(val) ? _data.AddHead(val) : STATUS_ERROR;
}

template <class T> status_t FixedSizeDataArray<T>::RemoveDataItem(uint32 index)
{
   this->NoteChange();
   return _data.RemoveItemAt(index);
}

template <class T> void FixedSizeDataArray<T>::Clear(bool releaseDataBuffers)
{
   if (_data.GetNumItems() > 0) this->NoteChange();  // emptying an empty array changes nothing
   _data.Clear(releaseDataBuffers);
}

// Hands out a pointer to the stored item itself, typed as T behind the void pointer, so it must
// not be used after the array has been changed. With a null outItem the call just tests whether
// the index exists.
template <class T> status_t FixedSizeDataArray<T>::FindDataItem(uint32 index, const void ** outItem) const
{
   if (index >= _data.GetNumItems()) return STATUS_ERROR;
   if (outItem) *outItem = _data.GetItemAt(index);
   return STATUS_OK;
}

// Unlike the add methods, this takes no null item: there is no default to fall back on when
// replacing.
template <class T> status_t FixedSizeDataArray<T>::ReplaceDataItem(uint32 index, const void * item, uint32 numBytes)
{
   this->NoteChange();
   if ((numBytes != sizeof(T)) || (item == nullptr)) return STATUS_ERROR;
   const T & val = *static_cast<const T *>(item);
   return IsItemAcceptable(val) ? _data.ReplaceItemAt(index, val) : STATUS_ERROR;
}

// This is the size in memory, the one AddDataItem() expects, and not the flat width: a pointer is
// 8 bytes here on a 64-bit build but 4 in flat data. The index is not checked.
template <class T> uint32 FixedSizeDataArray<T>::GetItemSize(uint32 /*index*/) const {return sizeof(T);}
template <class T> uint32 FixedSizeDataArray<T>::GetNumItems() const {return _data.GetNumItems();}
template <class T> bool FixedSizeDataArray<T>::ElementsAreFixedSize() const {return true;}
template <class T> bool FixedSizeDataArray<T>::IsFlattenable() const {return true;}

// The kind of array and the item count are compared first, so the static_cast and the indexing
// into rhs hold. Order matters: {1,2} and {2,1} differ. Two empty arrays of the same kind are
// equal.
template <class T> bool FixedSizeDataArray<T>::AreContentsEqual(const AbstractDataArray * other) const
{
   if ((other == nullptr) || (!IsSameKindOfArray(other))) return false;
   const FixedSizeDataArray<T> * rhs = static_cast<const FixedSizeDataArray<T> *>(other);
   const uint32 n = _data.GetNumItems();
   if (rhs->_data.GetNumItems() != n) return false;
   for (uint32 i = n; i > 0; i--) if (!AreItemsEqual(_data[i - 1], rhs->_data[i - 1])) return false;
   return true;
}

// For floating-point items this is the plain ==, so an array holding a NaN does not even equal
// itself. The arrays of ByteBuffer and Message references override it to compare contents.
template <class T> bool FixedSizeDataArray<T>::AreItemsEqual(const T & a, const T & b) const {return (a == b);}

template <class T> bool FixedSizeDataArray<T>::IsSameKindOfArray(const AbstractDataArray * other) const
{
   // Looks at the C++ item type and not at the type code.
   return (dynamic_cast<const FixedSizeDataArray<T> *>(other) != nullptr);
}

template <class T> bool FixedSizeDataArray<T>::IsItemAcceptable(const T & /*item*/) const {return true;}

// Replaces the target's items and nothing else. A setting outside the queue, such as the type code
// of a ByteBufferDataArray, has to be carried over by the caller. Arrays of Ref copy the
// references, so both arrays then hold the same objects.
template <class T> status_t FixedSizeDataArray<T>::CopyItemsTo(FixedSizeDataArray<T> & target) const
{
   target.NoteChange();
   return target._data.CopyFrom(_data);
}

// ---- little-endian item converters ----
// Pointers travel as 4 bytes; a value read from flat data is kept as plain data.

static inline void WriteItemLE(uint8 * out, int8 v)    {out[0] = static_cast<uint8>(v);}
// Writes exactly 0 or 1, whatever the platform's own representation of a bool is.
static inline void WriteItemLE(uint8 * out, bool v)    {out[0] = v ? 1 : 0;}
static inline void WriteItemLE(uint8 * out, int16 v)   {WriteLEInt16(out, v);}
static inline void WriteItemLE(uint8 * out, int32 v)   {WriteLEInt32(out, v);}
static inline void WriteItemLE(uint8 * out, int64 v)   {WriteLEInt64(out, v);}
static inline void WriteItemLE(uint8 * out, float32 v) {WriteLEFloat(out, v);}
static inline void WriteItemLE(uint8 * out, float64 v) {WriteLEDouble(out, v);}
// On a 64-bit build just the low half is kept: 0x7F1200001000 is written as 0x00001000. The
// two-step cast through uintptr_t is what allows the narrowing.
static inline void WriteItemLE(uint8 * out, void * v)  {WriteLE32(out, static_cast<uint32>(reinterpret_cast<uintptr_t>(v)));}

static inline void ReadItemLE(const uint8 * in, int8 & v)    {v = static_cast<int8>(in[0]);}
// Any nonzero byte reads as true. Copying the byte straight into a bool would be undefined for
// values other than 0 and 1.
static inline void ReadItemLE(const uint8 * in, bool & v)    {v = (in[0] != 0);}
static inline void ReadItemLE(const uint8 * in, int16 & v)   {v = ReadLEInt16(in);}
static inline void ReadItemLE(const uint8 * in, int32 & v)   {v = ReadLEInt32(in);}
static inline void ReadItemLE(const uint8 * in, int64 & v)   {v = ReadLEInt64(in);}
static inline void ReadItemLE(const uint8 * in, float32 & v) {v = ReadLEFloat(in);}
static inline void ReadItemLE(const uint8 * in, float64 & v) {v = ReadLEDouble(in);}
// Widened with zeros on a 64-bit build, so a pointer above 4 GB does not come back as it was.
static inline void ReadItemLE(const uint8 * in, void * & v)  {v = reinterpret_cast<void *>(static_cast<uintptr_t>(ReadLE32(in)));}

// One item printed with its class's format, the argument of the type the format expects.
static inline void FormatItem(char * buf, size_t len, const char * fmt, int8 v)    {snprintf(buf, len, fmt, static_cast<int>(v));}
static inline void FormatItem(char * buf, size_t len, const char * fmt, bool v)    {snprintf(buf, len, fmt, v ? 1 : 0);}
static inline void FormatItem(char * buf, size_t len, const char * fmt, int16 v)   {snprintf(buf, len, fmt, static_cast<int>(v));}
// The int32 format is "%li", which reads a long. On platforms where long is 8 bytes, passing a
// 4-byte value without the cast would be undefined.
static inline void FormatItem(char * buf, size_t len, const char * fmt, int32 v)   {snprintf(buf, len, fmt, static_cast<long>(v));}
static inline void FormatItem(char * buf, size_t len, const char * fmt, int64 v)   {snprintf(buf, len, fmt, v);}
static inline void FormatItem(char * buf, size_t len, const char * fmt, float32 v) {snprintf(buf, len, fmt, static_cast<double>(v));}
static inline void FormatItem(char * buf, size_t len, const char * fmt, float64 v) {snprintf(buf, len, fmt, v);}
static inline void FormatItem(char * buf, size_t len, const char * fmt, void * v)  {snprintf(buf, len, fmt, v);}

// ---- PrimitiveTypeDataArray ----

template <class T> PrimitiveTypeDataArray<T>::PrimitiveTypeDataArray() {}
template <class T> PrimitiveTypeDataArray<T>::~PrimitiveTypeDataArray() {}

// The width of one item in flat data. It equals sizeof(T) except for pointers, so flat data has
// the same size on 32-bit and 64-bit builds. All size and offset arithmetic below must use it
// instead of sizeof(T).
template <class T> uint32 PrimitiveTypeDataArray<T>::GetFlatItemWidth()
{
   return std::is_pointer<T>::value ? 4 : static_cast<uint32>(sizeof(T));
}

// Despite the name the bytes come out little-endian: an int32 of 1 becomes 01 00 00 00. (out)
// needs room for GetFlatItemWidth() bytes and may be unaligned, since it is handled as bytes.
template <class T> void PrimitiveTypeDataArray<T>::ConvertToNetworkByteOrder(void * out, const void * in) const
{
   WriteItemLE(static_cast<uint8 *>(out), *static_cast<const T *>(in));
}

// Reads little-endian bytes from any address into a properly typed T. (out) must point to a real
// T, because the value is assigned and not copied bytewise.
template <class T> void PrimitiveTypeDataArray<T>::ConvertFromNetworkByteOrder(void * out, const void * in) const
{
   T v;
   ReadItemLE(static_cast<const uint8 *>(in), v);
   *static_cast<T *>(out) = v;
}

// One factor is widened before multiplying. 600,000,000 int64 items need 4,800,000,000 bytes,
// which a 32-bit product would wrap to 505,032,704.
template <class T> uint64 PrimitiveTypeDataArray<T>::GetFlattenedSize64() const
{
   return static_cast<uint64>(this->_data.GetNumItems()) * GetFlatItemWidth();
}

// Items lie back to back with no count, so the reader gets the number from the total size. The
// buffer must hold GetFlattenedSize64() bytes; nothing here checks it.
template <class T> uint32 PrimitiveTypeDataArray<T>::FlattenSized(uint8 * buffer) const
{
   const uint32 width = GetFlatItemWidth();
   const uint32 n = this->_data.GetNumItems();
   // (Only the bool array changes the converter, and it writes its bytes itself.)
   for (uint32 i = 0; i < n; i++) PrimitiveTypeDataArray<T>::ConvertToNetworkByteOrder(buffer + static_cast<size_t>(i) * width, this->_data.GetItemAt(i));
   return n * width;
}

template <class T> status_t PrimitiveTypeDataArray<T>::Unflatten(const uint8 * buffer, uint32 size)
{
   this->ClearForRefill();
   const uint32 width = GetFlatItemWidth();
   // The item count is implied by the size, so it has to divide evenly: for int32 items 12 bytes
   // give 3 items, while 10 bytes are refused. A size of 0 is valid and gives an empty array.
   if ((size % width) != 0) return STATUS_ERROR;
   const uint32 n = size / width;
   // Makes the room in one step; the items themselves are still appended one by one below.
   if (this->_data.EnsureSize(n, false, 0) != STATUS_OK) return STATUS_ERROR;
   for (uint32 i = 0; i < n; i++)
   {
      T v;
      ConvertFromNetworkByteOrder(&v, buffer + static_cast<size_t>(i) * width);
      if (this->_data.AddTail(v) != STATUS_OK) return STATUS_ERROR;
   }
   return STATUS_OK;
}

// Prints one line per item. An int32 array {7, -2} at indent 0 gives "    0. [7]" and "    1.
// [-2]".
template <class T> void PrimitiveTypeDataArray<T>::AddToString(String & s, bool /*recurse*/, int indent) const
{
   const char * fmt = GetFormatString();
   const uint32 n = this->_data.GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      char item[400];  // a double printed with "%lf" can take more than 300 characters
      FormatItem(item, sizeof(item), fmt, this->_data[i]);
      AddItemPrefix(s, indent, i);
      s += '[';
      s += item;
      s += "]\n";
   }
}

// ---- FixedSizeFlatObjectArray ----

template <class T> FixedSizeFlatObjectArray<T>::FixedSizeFlatObjectArray()
{
   // A default-constructed T is asked once for its type code and flat size, and both are used for
   // all items from then on. This holds only for a T whose flat size does not depend on its value.
   const T def;
   _typeCode     = def.TypeCode();
   _flatItemSize = def.FlattenedSize();
}
template <class T> FixedSizeFlatObjectArray<T>::~FixedSizeFlatObjectArray() {}

template <class T> uint32 FixedSizeFlatObjectArray<T>::TypeCode() const {return _typeCode;}

// As in the primitive arrays, the product is taken in 64 bits so that a huge array cannot wrap to
// a small size.
template <class T> uint64 FixedSizeFlatObjectArray<T>::GetFlattenedSize64() const
{
   return static_cast<uint64>(this->_data.GetNumItems()) * _flatItemSize;
}

template <class T> uint32 FixedSizeFlatObjectArray<T>::FlattenSized(uint8 * buffer) const
{
   // The items are stored by value: each is exactly a T.
   const uint32 n = this->_data.GetNumItems();
   // Naming T::Flatten calls it directly, without a virtual dispatch for each item.
   for (uint32 i = 0; i < n; i++) this->_data[i].T::Flatten(buffer + static_cast<size_t>(i) * _flatItemSize);
   return n * _flatItemSize;
}

template <class T> status_t FixedSizeFlatObjectArray<T>::Unflatten(const uint8 * buffer, uint32 size)
{
   this->ClearForRefill();
   // The zero test must come first, since the remainder by zero is undefined.
   if ((_flatItemSize == 0) || ((size % _flatItemSize) != 0)) return STATUS_ERROR;
   const uint32 n = size / _flatItemSize;
   if (this->_data.EnsureSize(n, false, 0) != STATUS_OK) return STATUS_ERROR;
   for (uint32 i = 0; i < n; i++)
   {
      // A new T for each round, so nothing of the previous item can carry over. It is appended
      // only once it has been read in full.
      T item;
      if (item.Unflatten(buffer + static_cast<size_t>(i) * _flatItemSize, _flatItemSize) != STATUS_OK) return STATUS_ERROR;
      if (this->_data.AddTail(item) != STATUS_OK) return STATUS_ERROR;
   }
   return STATUS_OK;
}

template <class T> void FixedSizeFlatObjectArray<T>::AddToString(String & s, bool /*recurse*/, int indent) const
{
   const uint32 n = this->_data.GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      AddItemPrefix(s, indent, i);
      // AddItemToString() ends the line itself; no newline is added here.
      AddItemToString(s, this->_data[i]);
   }
}

// ---- VariableSizeFlatObjectArray ----

template <class T> VariableSizeFlatObjectArray<T>::VariableSizeFlatObjectArray() {}
template <class T> VariableSizeFlatObjectArray<T>::~VariableSizeFlatObjectArray() {}

// The size depends on the item, so the index matters here: one that is out of range gives 0.
template <class T> uint32 VariableSizeFlatObjectArray<T>::GetItemSize(uint32 index) const
{
   return (index < this->_data.GetNumItems()) ? this->_data[index].FlattenedSize() : 0;
}

template <class T> bool VariableSizeFlatObjectArray<T>::ElementsAreFixedSize() const {return false;}

// Layout: a 4-byte count, then for each item a 4-byte length and its bytes. Two items of 3 and 6
// bytes take 4 + (4+3) + (4+6) = 21. FlattenSized() must write exactly this much.
template <class T> uint64 VariableSizeFlatObjectArray<T>::GetFlattenedSize64() const
{
   uint64 size = 4;  // the item count
   const uint32 n = this->_data.GetNumItems();
   for (uint32 i = 0; i < n; i++) size += 4 + static_cast<uint64>(this->_data[i].FlattenedSize());
   return size;
}

template <class T> uint32 VariableSizeFlatObjectArray<T>::FlattenSized(uint8 * buffer) const
{
   const uint32 n = this->_data.GetNumItems();
   WriteLE32(buffer, n);
   size_t offset = 4;
   for (uint32 i = 0; i < n; i++)
   {
      // The items are stored by value: each is exactly a T.
      const T & item = this->_data[i];
      const uint32 itemSize = item.T::FlattenedSize();
      WriteLE32(buffer + offset, itemSize);
      item.T::Flatten(buffer + offset + 4);
      offset += 4 + static_cast<size_t>(itemSize);
   }
   return static_cast<uint32>(offset);
}

// Reads the count, then each length and its bytes. (p) never passes (size), so (size - p) cannot
// wrap below zero; every advance of p is checked against what is left first. After an error
// part-way the items read so far stay in the array.
template <class T> status_t VariableSizeFlatObjectArray<T>::Unflatten(const uint8 * buffer, uint32 size)
{
   this->ClearForRefill();
   if (size < 4) return STATUS_ERROR;
   // The count comes from the data and is checked before use. With a size of 14 at most (14 - 4) /
   // 5 = 2 items can follow; a count of 3 is refused.
   const uint32 n = ReadLE32(buffer);

   // Every item needs its 4-byte length and at least one byte: a count that promises more
   // than that is refused before any room is reserved for it.
   if (n > (size - 4) / 5) return STATUS_ERROR;
   if (this->_data.EnsureSize(n, false, 0) != STATUS_OK) return STATUS_ERROR;

   uint32 p = 4;
   for (uint32 i = 0; i < n; i++)
   {
      if (size - p < 4) return STATUS_ERROR;
      const uint32 itemSize = ReadLE32(buffer + p);
      p += 4;
      // Comparing with the bytes left, instead of testing p + itemSize > size, avoids a sum that
      // could wrap for a length near 4 GB.
      if ((itemSize == 0) || (itemSize > size - p)) return STATUS_ERROR;
      // An empty T is appended and then filled in its place in the queue, which saves copying a
      // filled item. If it cannot be read, it remains as the last item.
      if (this->_data.AddTail(T()) != STATUS_OK) return STATUS_ERROR;
      if (this->_data[this->_data.GetNumItems() - 1].Unflatten(buffer + p, itemSize) != STATUS_OK) return STATUS_ERROR;
      p += itemSize;
   }
   return STATUS_OK;
}

// ---- FlatCountableRefDataArray ----

template <class R> FlatCountableRefDataArray<R>::FlatCountableRefDataArray() : _typeCode(0) {}
template <class R> FlatCountableRefDataArray<R>::~FlatCountableRefDataArray() {}

template <class R> uint32 FlatCountableRefDataArray<R>::TypeCode() const {return _typeCode;}

// Gives 0 both for an index out of range and for a null item.
template <class R> uint32 FlatCountableRefDataArray<R>::GetItemSize(uint32 index) const
{
   if (index >= this->_data.GetNumItems()) return 0;
   const R & item = this->_data[index];
   return item() ? item()->FlattenedSize() : 0;
}

template <class R> bool FlatCountableRefDataArray<R>::ElementsAreFixedSize() const {return false;}

// The exact flattened size of one non-null item: a child message's in 64 bits.
static inline uint64 ItemFlattenedSize64(const Ref<FlatCountable> & item) {return item()->FlattenedSize();}
static inline uint64 ItemFlattenedSize64(const Ref<Message> & item) {return item()->GetFlattenedSize64();}

// Null items take no space, not even a length, and FlattenSized() must skip the same ones. With a
// count, items of 10 bytes, null and 3 bytes take 4 + (4+10) + (4+3) = 25.
template <class R> uint64 FlatCountableRefDataArray<R>::GetFlattenedSize64() const
{
   uint64 size = WRITES_NUM_ITEMS ? 4 : 0;
   const uint32 n = this->_data.GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      const R & item = this->_data[i];
      if (item()) size += 4 + ItemFlattenedSize64(item);
   }
   return size;
}

// Since null items are skipped, the count in the flat form can be lower than GetNumItems(), and
// later items get lower indices when read back: {a, null, b} returns as {a, b} with a count of 2.
template <class R> uint32 FlatCountableRefDataArray<R>::FlattenSized(uint8 * buffer) const
{
   const uint32 n = this->_data.GetNumItems();
   size_t offset = WRITES_NUM_ITEMS ? 4 : 0;
   uint32 numNonNull = 0;
   for (uint32 i = 0; i < n; i++)
   {
      const FlatCountable * item = this->_data[i]();
      if (item == nullptr) continue;
      numNonNull++;
      const uint32 itemSize = item->FlattenedSize();
      WriteLE32(buffer + offset, itemSize);
      item->Flatten(buffer + offset + 4);
      offset += 4 + static_cast<size_t>(itemSize);
   }
   if (WRITES_NUM_ITEMS) WriteLE32(buffer, numNonNull);  // (written last: only the walk counts them)
   return static_cast<uint32>(offset);
}

// ---- the concrete classes ----

// Clone() of every concrete class: a fresh array from the class's pool with a copy of our items.
template <class ArrayType> static Ref<AbstractDataArray> CloneFromPool(const ArrayType & source, ObjectPool<ArrayType> * pool)
{
   // The object arrives without a reference, so it is given to a Ref before the copy is attempted.
   // That Ref is what releases it if the copy fails.
   ArrayType * a = pool->ObtainObject();
   if (a == nullptr) return Ref<AbstractDataArray>();
   Ref<AbstractDataArray> ret(a);
   if (source.CopyItemsTo(*a) != STATUS_OK) return Ref<AbstractDataArray>();  // the array goes back to its pool
   return ret;
}

// Defines the members that differ between primitive arrays by a constant alone. The format has to
// suit the FormatItem() overload of the class's item type, for example "%li" with the int32
// overload, which passes a long. The class's Get...Pool() function must be declared before this is
// used.
#define NORVEX_PRIMITIVE_ARRAY_DEFINITIONS(ClassName, typeCode, formatString) \
   ClassName::ClassName() {} \
   ClassName::~ClassName() {} \
   uint32 ClassName::TypeCode() const {return typeCode;} \
   const char * ClassName::GetFormatString() const {return formatString;} \
   Ref<AbstractDataArray> ClassName::Clone() const {return CloneFromPool(*this, Get##ClassName##Pool());}

NORVEX_PRIMITIVE_ARRAY_DEFINITIONS(Int8DataArray,    TYPE_INT8,    "%i")
NORVEX_PRIMITIVE_ARRAY_DEFINITIONS(BoolDataArray,    TYPE_BOOL,    "%i")
NORVEX_PRIMITIVE_ARRAY_DEFINITIONS(Int16DataArray,   TYPE_INT16,   "%i")
NORVEX_PRIMITIVE_ARRAY_DEFINITIONS(Int32DataArray,   TYPE_INT32,   "%li")
NORVEX_PRIMITIVE_ARRAY_DEFINITIONS(Int64DataArray,   TYPE_INT64,   "%" PRIi64)
NORVEX_PRIMITIVE_ARRAY_DEFINITIONS(FloatDataArray,   TYPE_FLOAT,   "%f")
NORVEX_PRIMITIVE_ARRAY_DEFINITIONS(DoubleDataArray,  TYPE_DOUBLE,  "%lf")
NORVEX_PRIMITIVE_ARRAY_DEFINITIONS(PointerDataArray, TYPE_POINTER, "%p")

#undef NORVEX_PRIMITIVE_ARRAY_DEFINITIONS

void BoolDataArray::ConvertToNetworkByteOrder(void * /*out*/, const void * /*in*/) const
{
   // The bool array replaces both FlattenSized() and Unflatten() and handles its bytes there, so
   // its own flat form does not go through the converters.
   NORVEX_ASSERT(false, "../message/Message", 439, "BoolDataArray::ConvertToNetworkByteOrder should never be called");
}

void BoolDataArray::ConvertFromNetworkByteOrder(void * /*out*/, const void * /*in*/) const
{
   NORVEX_ASSERT(false, "../message/Message", 444, "BoolDataArray::ConvertToNetworkByteOrder should never be called");
}

// One byte per item, independent of sizeof(bool).
uint64 BoolDataArray::GetFlattenedSize64() const {return _data.GetNumItems();}

// Must stay in step with Unflatten() below: byte i is item i.
uint32 BoolDataArray::FlattenSized(uint8 * buffer) const
{
   const uint32 n = _data.GetNumItems();
   for (uint32 i = 0; i < n; i++) buffer[i] = _data[i] ? 1 : 0;
   return n;
}

// Each byte is an item, so any size is valid. The bytes 00 01 05 give false, true, true; flattened
// again, the 05 becomes 01.
status_t BoolDataArray::Unflatten(const uint8 * buffer, uint32 size)
{
   ClearForRefill();
   if (_data.EnsureSize(size, false, 0) != STATUS_OK) return STATUS_ERROR;
   for (uint32 i = 0; i < size; i++) if (_data.AddTail(buffer[i] != 0) != STATUS_OK) return STATUS_ERROR;
   return STATUS_OK;
}

// An address means something only within the process that holds it, so callers are told to leave
// this array out of flat data even though the base class has a 4-byte form for it.
bool PointerDataArray::IsFlattenable() const {return false;}

PointDataArray::PointDataArray() {}
PointDataArray::~PointDataArray() {}
Ref<AbstractDataArray> PointDataArray::Clone() const {return CloneFromPool(*this, GetPointDataArrayPool());}

// Supplies the rest of the line after the prefix, including the newline that
// FixedSizeFlatObjectArray::AddToString() relies on.
void PointDataArray::AddItemToString(String & s, const Point & p) const
{
   char buf[128];
   snprintf(buf, sizeof(buf), "Point: %f %f\n", static_cast<double>(p.x()), static_cast<double>(p.y()));
   s += buf;
}

RectDataArray::RectDataArray() {}
RectDataArray::~RectDataArray() {}
Ref<AbstractDataArray> RectDataArray::Clone() const {return CloneFromPool(*this, GetRectDataArrayPool());}

void RectDataArray::AddItemToString(String & s, const Rect & r) const
{
   char buf[256];
   snprintf(buf, sizeof(buf), "Rect: leftTop=(%f,%f) rightBottom=(%f,%f)\n",
            static_cast<double>(r.left()), static_cast<double>(r.top()), static_cast<double>(r.right()), static_cast<double>(r.bottom()));
   s += buf;
}

StringDataArray::StringDataArray() {}
StringDataArray::~StringDataArray() {}
uint32 StringDataArray::TypeCode() const {return TYPE_STRING;}
Ref<AbstractDataArray> StringDataArray::Clone() const {return CloneFromPool(*this, GetStringDataArrayPool());}

// The text is printed as it is, without escaping, so a string that contains a newline spreads over
// several lines of the dump.
void StringDataArray::AddToString(String & s, bool /*recurse*/, int indent) const
{
   const uint32 n = _data.GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      AddItemPrefix(s, indent, i);
      s += '[';
      s += _data[i];
      s += "]\n";
   }
}

ByteBufferDataArray::ByteBufferDataArray() {}
// For data whose type code has no array class of its own; the items are then kept as raw bytes
// under that code.
ByteBufferDataArray::ByteBufferDataArray(uint32 typeCode) {_typeCode = typeCode;}
ByteBufferDataArray::~ByteBufferDataArray() {}

// The held objects can be changed through other references without this array noticing, so their
// own stamps are consulted. (version) rises to the highest one: 5 with stamps 3, null and 9
// becomes 9. An item that has no stamp to give makes the result false; (version) may have been
// raised by then and says nothing.
bool ByteBufferDataArray::RaiseToHeldItemsVersion(uint64 & version) const
{
   const Queue<Ref<FlatCountable> > & items = GetItemQueue();
   const uint32 n = items.GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      const FlatCountable * item = items[i]();
      if (item == nullptr) continue;  // null items never reach the bytes
      uint64 stamp;
      if (item->GetContentChangeStamp(stamp) == false) return false;
      if (stamp > version) version = stamp;
   }
   return true;
}

Ref<AbstractDataArray> ByteBufferDataArray::Clone() const
{
   Ref<AbstractDataArray> ret = CloneFromPool(*this, GetByteBufferDataArrayPool());
   // The pooled array may still carry the code of its last use, and CopyItemsTo() copies items
   // only.
   if (ret()) static_cast<ByteBufferDataArray *>(ret())->SetTypeCode(_typeCode);
   return ret;
}

// A pooled buffer (its pool makes ByteBuffers and nothing else) that only its holder
// holds, on the C allocator.
static bool IsPrivatePooledBuffer(const FlatCountable * item)
{
   // The order matters: the static_cast to ByteBuffer is justified only by the pool test before
   // it. A reference count of 1 means no one else could see the buffer being overwritten.
   return (item) && (item->GetRefCount() == 1) && (item->GetManager() == GetByteBufferPool()) &&
          (static_cast<const ByteBuffer *>(item)->GetMemoryAllocationStrategy() == nullptr);
}

// Gives a buffer only if it is the one item of the array. With two or more items, or with an only
// item that is shared or of another kind, the result is null.
ByteBuffer * ByteBufferDataArray::GetOnlyPrivateBuffer() const
{
   if (_data.GetNumItems() != 1) return nullptr;
   FlatCountable * item = _data.GetItemAt(0)->GetItemPointer();
   return IsPrivatePooledBuffer(item) ? static_cast<ByteBuffer *>(item) : nullptr;
}

// Prepares the array for another round of Unflatten(). A small enough private buffer is emptied
// but stays in the array as its single item, so GetNumItems() is still 1 afterwards. Whoever takes
// the array next must either refill it through Unflatten() or have TakeKept() remove the buffer.
void ByteBufferDataArray::EmptyForReuse()
{
   ByteBuffer * b = GetOnlyPrivateBuffer();
   if ((b) && (b->GetNumAllocatedBytes() <= BYTE_BUFFER_POOL_MAX_KEPT_BYTES)) ClearBufferFunc(b, nullptr);
                                                                         else ClearForPool(_data.GetNumItems() > 100);
}

// (field) must hold a non-null AbstractDataArray, as the cast does not check. The pool an array
// came from identifies its class without a dynamic_cast; an array from elsewhere stays in (field)
// untouched.
void ByteBufferDataArray::KeepIfOfThisClass(Ref<RefCountable> & field, Ref<RefCountable> & kept)
{
   AbstractDataArray * a = static_cast<AbstractDataArray *>(field());
   if (a->GetManager() != GetByteBufferDataArrayPool()) return;
   static_cast<ByteBufferDataArray *>(a)->EmptyForReuse();
   kept = std::move(field);
}

// Returns an array that no reference holds yet, just as ObtainDataArray() does, so the caller puts
// it into a Ref in the same way. (kept) must hold an array stored by KeepIfOfThisClass(). Pass
// keepBuffer as true only when Unflatten() comes next; otherwise the leftover item would count as
// data.
ByteBufferDataArray * ByteBufferDataArray::TakeKept(Ref<RefCountable> & kept, uint32 typeCode, bool keepBuffer)
{
   ByteBufferDataArray * a = static_cast<ByteBufferDataArray *>(static_cast<AbstractDataArray *>(kept()));
   if (!keepBuffer) a->ClearForPool(false);  // items are added one by one: the kept buffer goes to its pool
   a->SetTypeCode(typeCode);
   // (kept) held the only count: it lets go of the array without handing it back to its pool.
   a->IncrementRefCount();
   // The count goes 1, 2, 1, 0. Because of the extra count, Reset() does not see the last
   // reference go, and the final decrement brings it to 0 without releasing anything.
   kept.Reset();
   (void) a->DecrementRefCount();
   return a;
}

// Layout: a 4-byte count, then a 4-byte length and the bytes of each item. Unlike in
// VariableSizeFlatObjectArray a length of 0 is allowed and gives an empty buffer.
status_t ByteBufferDataArray::Unflatten(const uint8 * buffer, uint32 size)
{
   // An only item that no one else holds (as EmptyForReuse() leaves one) takes the first
   // item's bytes in place; when there is no first item to take, it goes as any item would.
   ByteBuffer * reuse = (_data.GetNumItems() == 1) ? GetOnlyPrivateBuffer() : nullptr;
   // The reuse path leaves out ClearForRefill(), so the change has to be noted here.
   if (reuse) this->NoteChange();
         else ClearForRefill();
   status_t ret = STATUS_ERROR;
   uint32 n = 0;
   if (size >= 4)
   {
      // With a size of 12 at most (12 - 4) / 4 = 2 items can follow, both empty; a higher count
      // fails before room is reserved. When the size is below 4, the result stays an error and the
      // loop does not run, so (size - p) is never taken with p beyond the end.
      n = ReadLE32(buffer);
      // Every item needs at least its 4-byte length. Room for several items is made at once
      // (a single one goes where the queue has it).
      if ((n <= (size - 4) / 4) && ((n <= 1) || (_data.EnsureSize(n, false, 0) == STATUS_OK))) ret = STATUS_OK;
   }
   uint32 p = 4;
   for (uint32 i = 0; (ret == STATUS_OK) && (i < n); i++)
   {
      // Assumes failure until the end of the round, so each break below leaves with an error and
      // still passes the cleanup after the loop.
      ret = STATUS_ERROR;
      if (size - p < 4) break;
      const uint32 itemSize = ReadLE32(buffer + p);
      p += 4;
      if (itemSize > size - p) break;
      if (reuse)
      {
         // Filled as GetByteBufferFromPool() fills a buffer fresh from the pool.
         if (reuse->SetNumBytes(itemSize, false) != STATUS_OK) break;
         // memcpy requires valid pointers even for 0 bytes, hence the test.
         if (itemSize > 0) memcpy(reuse->GetBuffer(), buffer + p, itemSize);
         // Marks the old buffer as refilled: it is now item 0, later items come from the pool, and
         // the cleanup at the end leaves it alone.
         reuse = nullptr;
      }
      else
      {
         Ref<ByteBuffer> buf = GetByteBufferFromPool(itemSize, buffer + p);
         if ((buf() == nullptr) || (_data.AddTail(Ref<FlatCountable>(std::move(buf))) != STATUS_OK)) break;
      }
      p += itemSize;
      ret = STATUS_OK;
   }
   // Still set if the count was 0 or the first item could not be read. Without this the old, stale
   // buffer would appear as an item; with a count of 0 the array ends up empty and the result is
   // success.
   if (reuse) _data.Clear(false);  // not refilled: it goes as the old items went
   return ret;
}

// Two items hold the same bytes; objects other than ByteBuffers are compared by their flat forms.
bool ByteBufferDataArray::AreItemsEqual(const Ref<FlatCountable> & a, const Ref<FlatCountable> & b) const
{
   // Covers the same object on both sides and also two nulls, so below this a null means a
   // mismatch.
   if (a() == b()) return true;
   if ((a() == nullptr) || (b() == nullptr)) return false;

   const ByteBuffer * bufA = dynamic_cast<const ByteBuffer *>(a());
   const ByteBuffer * bufB = dynamic_cast<const ByteBuffer *>(b());
   if ((bufA) && (bufB)) return (*bufA == *bufB);

   // The sizes are compared first because building two flat copies costs far more.
   if (a()->FlattenedSize() != b()->FlattenedSize()) return false;
   Ref<ByteBuffer> flatA = a()->FlattenToByteBuffer();
   Ref<ByteBuffer> flatB = b()->FlattenToByteBuffer();
   // If either copy could not be made, the items count as different.
   return (flatA()) && (flatB()) && (*flatA() == *flatB());
}

void ByteBufferDataArray::AddToString(String & s, bool /*recurse*/, int indent) const
{
   const uint32 n = _data.GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      AddItemPrefix(s, indent, i);

      const FlatCountable * item = _data[i]();
      // Owns the flat copy for the rest of this round; (buf) would dangle if the copy were held in
      // the inner block.
      Ref<ByteBuffer> temp;
      // A dynamic_cast of null gives null, so a null item falls through to "[NULL]". So does an
      // object that could not be flattened.
      const ByteBuffer * buf = dynamic_cast<const ByteBuffer *>(item);
      if ((item) && (buf == nullptr))
      {
         temp = item->FlattenToByteBuffer();
         buf  = temp();
      }

      if (buf)
      {
         const uint32 numBytes = buf->GetNumBytes();
         const uint8 * bytes   = buf->GetBuffer();
         char tmp[32];
         snprintf(tmp, sizeof(tmp), "[flattenedSize=%lu] ", static_cast<unsigned long>(numBytes));
         s += tmp;
         if (numBytes > 0)
         {
            s += '[';
            // Shows at most ten bytes. Twelve bytes 00 to 0b print as "[flattenedSize=12] [00 01
            // 02 03 04 05 06 07 08 09 ...]"; an empty buffer prints just its size.
            const uint32 numToShow = (numBytes < 10) ? numBytes : 10;
            for (uint32 j = 0; j < numToShow; j++)
            {
               if (j > 0) s += ' ';
               snprintf(tmp, sizeof(tmp), "%02x", static_cast<unsigned int>(bytes[j]));
               s += tmp;
            }
            if (numBytes > 10) s += " ...";
            s += ']';
         }
      }
      else s += "[NULL]";
      s += '\n';
   }
}

MessageDataArray::MessageDataArray() {_typeCode = TYPE_MESSAGE;}
MessageDataArray::~MessageDataArray() {}
Ref<AbstractDataArray> MessageDataArray::Clone() const {return CloneFromPool(*this, GetMessageDataArrayPool());}

// Adding a null item pointer would store a null reference; this refuses it, so AddDataItem() and
// PrependDataItem() fail in that case.
bool MessageDataArray::IsItemAcceptable(const Ref<Message> & item) const {return (item() != nullptr);}

void MessageDataArray::Flatten(uint8 * buffer) const
{
   if (GetFlattenedSize64() > 0xFFFFFFFFu) return;  // more than FlattenedSize() can announce: nothing is written
   (void) FlattenSized(buffer);
}

// Layout: a 4-byte length and the bytes of each child, with no count in front. Children of 20 and
// 12 bytes start at offsets 0 and 24, and the result is 40. The offset is 32 bits wide, so the
// total must fit, as Flatten() checks.
uint32 MessageDataArray::FlattenSized(uint8 * buffer) const
{
   const uint32 n = _data.GetNumItems();
   uint32 offset = 0;
   for (uint32 i = 0; i < n; i++)
   {
      const Message * child = _data[i]();
      if (child == nullptr) continue;
      // The child is written first, behind a 4-byte gap, and its returned size then fills the gap.
      // Asking for the size beforehand would walk the child twice, and again at each level of
      // nesting.
      const uint32 childSize = child->FlattenChild(buffer + offset + 4);
      WriteLE32(buffer + offset, childSize);
      offset += 4 + childSize;
   }
   return offset;
}

// Different objects are compared by content, so a message and its copy are equal.
bool MessageDataArray::AreItemsEqual(const Ref<Message> & a, const Ref<Message> & b) const
{
   if (a() == b()) return true;
   if ((a() == nullptr) || (b() == nullptr)) return false;
   return (*a() == *b());
}

status_t MessageDataArray::Unflatten(const uint8 * buffer, uint32 size)
{
   return UnflattenAtDepth(buffer, size, 0);
}

// With no count in the data, items are read until it is used up; a size of 0 gives an empty array.
// As (p) never passes (size), the subtractions cannot wrap.
status_t MessageDataArray::UnflattenAtDepth(const uint8 * buffer, uint32 size, uint32 depth)
{
   ClearForRefill();
   uint32 p = 0;
   while (p < size)
   {
      if (size - p < 4) return STATUS_ERROR;
      const uint32 itemSize = ReadLE32(buffer + p);
      p += 4;
      if (itemSize > size - p) return STATUS_ERROR;
      Ref<Message> child = GetMessageFromPool(0);
      if (child() == nullptr) return STATUS_ERROR;
      // The child is read one level deeper than this array. It is appended only when complete, so
      // one that fails is dropped by its Ref and the array keeps just the finished children before
      // it.
      if (child()->UnflattenAtDepth(buffer + p, itemSize, depth + 1) != STATUS_OK) return STATUS_ERROR;
      if (_data.AddTail(std::move(child)) != STATUS_OK) return STATUS_ERROR;
      p += itemSize;
   }
   return STATUS_OK;
}

void MessageDataArray::AddToString(String & s, bool recurse, int indent) const
{
   const uint32 n = _data.GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      AddItemPrefix(s, indent, i);

      const void * itemPtr = nullptr;
      if (FindDataItem(i, &itemPtr) != STATUS_OK) {s += "[<Error!>]\n"; continue;}

      const Message * child = static_cast<const Ref<Message> *>(itemPtr)->GetItemPointer();
      if (child == nullptr) {s += "[NULL]\n"; continue;}

      // Room for four characters and the terminator.
      char whatText[5];
      FourCharCodeToString(child->what, whatText);
      char buf[128];
      // The code is shown as text, signed and in hex. Going through int32 first makes a code with
      // its top bit set print as negative even where long is 64 bits.
      snprintf(buf, sizeof(buf), "[what='%s' (%li/0x%lx), flattenedSize=%lu, numFields=%lu]\n", whatText,
               static_cast<long>(static_cast<int32>(child->what)), static_cast<unsigned long>(child->what),
               static_cast<unsigned long>(child->FlattenedSize()), static_cast<unsigned long>(child->CountNames(TYPE_ANY)));
      s += buf;
      // The child's own fields follow its summary line, indented 3 further so that the nesting
      // shows.
      if (recurse) child->AddToString(s, recurse, indent + 3);
   }
}

TagDataArray::TagDataArray() {}
TagDataArray::~TagDataArray() {}
uint32 TagDataArray::TypeCode() const {return TYPE_TAG;}
// Tags are references to arbitrary objects of this process, with no byte form. The other members
// agree with this: the flat size is 0 and Unflatten() always fails.
bool TagDataArray::IsFlattenable() const {return false;}
uint64 TagDataArray::GetFlattenedSize64() const {return 0;}
status_t TagDataArray::Unflatten(const uint8 * /*buffer*/, uint32 /*size*/) {return STATUS_ERROR;}
Ref<AbstractDataArray> TagDataArray::Clone() const {return CloneFromPool(*this, GetTagDataArrayPool());}

uint32 TagDataArray::FlattenSized(uint8 * /*buffer*/) const
{
   NORVEX_ASSERT(false, "../message/Message", 185, "Message::TagDataArray:Flatten()  This method should never be called!");
   return 0;
}

void TagDataArray::AddToString(String & s, bool /*recurse*/, int indent) const
{
   const uint32 n = _data.GetNumItems();
   for (uint32 i = 0; i < n; i++)
   {
      DoIndents((indent > 0) ? static_cast<uint32>(indent) : 0, s);
      char buf[64];
      // Prints just the address, as nothing more is known about the object; the item has no
      // brackets, unlike in the other dumps.
      snprintf(buf, sizeof(buf), "    %lu. %p\n", static_cast<unsigned long>(i), static_cast<const void *>(_data[i]()));
      s += buf;
   }
}

// ---- pools ----
// Created on first use and never destroyed, so that an array released late in the life
// of the process still finds its pool.

#define NORVEX_DATA_ARRAY_POOL(ClassName) \
   void Clear##ClassName(ClassName * a, void * /*userData*/) {a->ClearForPool(a->GetNumItems() > 100);} \
   ObjectPool<ClassName> * Get##ClassName##Pool() \
   { \
      static ImmortalObjectPool<ClassName> _pool##ClassName(100, Clear##ClassName); \
      return _pool##ClassName.GetPool(); \
   }

// Each line defines a class's pool and the hook that empties an array for it. The hook passes true
// to ClearForPool() for an array of more than 100 items, so 101 items give true and 100 give
// false. The pool is a function-local static, whose first initialization is thread-safe since
// C++11. A new array class needs a line here before its Clone() can work.
NORVEX_DATA_ARRAY_POOL(TagDataArray)
NORVEX_DATA_ARRAY_POOL(PointDataArray)
NORVEX_DATA_ARRAY_POOL(RectDataArray)
NORVEX_DATA_ARRAY_POOL(Int8DataArray)
NORVEX_DATA_ARRAY_POOL(BoolDataArray)
NORVEX_DATA_ARRAY_POOL(Int16DataArray)
NORVEX_DATA_ARRAY_POOL(Int32DataArray)
NORVEX_DATA_ARRAY_POOL(Int64DataArray)
NORVEX_DATA_ARRAY_POOL(FloatDataArray)
NORVEX_DATA_ARRAY_POOL(DoubleDataArray)
NORVEX_DATA_ARRAY_POOL(PointerDataArray)
NORVEX_DATA_ARRAY_POOL(ByteBufferDataArray)
NORVEX_DATA_ARRAY_POOL(MessageDataArray)
NORVEX_DATA_ARRAY_POOL(StringDataArray)

#undef NORVEX_DATA_ARRAY_POOL

AbstractDataArray * ObtainDataArray(uint32 typeCode)
{
   // Returns an object no reference holds yet, or null if the pool could not supply one. Every
   // code without a class of its own, known or not, falls to the raw byte array.
   switch (typeCode)
   {
      case TYPE_BOOL:    return GetBoolDataArrayPool()->ObtainObject();
      case TYPE_INT8:    return GetInt8DataArrayPool()->ObtainObject();
      case TYPE_INT16:   return GetInt16DataArrayPool()->ObtainObject();
      case TYPE_INT32:   return GetInt32DataArrayPool()->ObtainObject();
      case TYPE_INT64:   return GetInt64DataArrayPool()->ObtainObject();
      case TYPE_FLOAT:   return GetFloatDataArrayPool()->ObtainObject();
      case TYPE_DOUBLE:  return GetDoubleDataArrayPool()->ObtainObject();
      case TYPE_POINTER: return GetPointerDataArrayPool()->ObtainObject();
      case TYPE_TAG:     return GetTagDataArrayPool()->ObtainObject();
      case TYPE_POINT:   return GetPointDataArrayPool()->ObtainObject();
      case TYPE_RECT:    return GetRectDataArrayPool()->ObtainObject();
      case TYPE_STRING:  return GetStringDataArrayPool()->ObtainObject();
      case TYPE_MESSAGE: return GetMessageDataArrayPool()->ObtainObject();
      default:
      {
         ByteBufferDataArray * a = GetByteBufferDataArrayPool()->ObtainObject();
         // The pooled array may carry another code from earlier use, so the wanted one is set each
         // time.
         if (a) a->SetTypeCode(typeCode);
         return a;
      }
   }
}

// The form for callers who want a counted reference at once; a failed request gives a null Ref.
Ref<AbstractDataArray> CreateDataArray(uint32 typeCode)
{
   return Ref<AbstractDataArray>(ObtainDataArray(typeCode));
}

// The instantiations the concrete classes are built on.
template class FixedSizeDataArray<int8>;
template class FixedSizeDataArray<bool>;
template class FixedSizeDataArray<int16>;
template class FixedSizeDataArray<int32>;
template class FixedSizeDataArray<int64>;
template class FixedSizeDataArray<float32>;
template class FixedSizeDataArray<float64>;
template class FixedSizeDataArray<void *>;
template class FixedSizeDataArray<Point>;
template class FixedSizeDataArray<Rect>;
template class FixedSizeDataArray<String>;
template class FixedSizeDataArray<Ref<FlatCountable> >;
template class FixedSizeDataArray<Ref<Message> >;
template class FixedSizeDataArray<Ref<RefCountable> >;
// An explicit instantiation compiles all members, so a type added here also needs its overloads of
// WriteItemLE(), ReadItemLE() and FormatItem().
template class PrimitiveTypeDataArray<int8>;
template class PrimitiveTypeDataArray<bool>;
template class PrimitiveTypeDataArray<int16>;
template class PrimitiveTypeDataArray<int32>;
template class PrimitiveTypeDataArray<int64>;
template class PrimitiveTypeDataArray<float32>;
template class PrimitiveTypeDataArray<float64>;
template class PrimitiveTypeDataArray<void *>;
template class FixedSizeFlatObjectArray<Point>;
template class FixedSizeFlatObjectArray<Rect>;
template class VariableSizeFlatObjectArray<String>;
template class FlatCountableRefDataArray<Ref<FlatCountable> >;
template class FlatCountableRefDataArray<Ref<Message> >;

}  // namespace norvex
