#include "message/Message.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "message/MessageDataArrays.h"
#include "util/ByteOrder.h"

namespace norvex {

// Header of the flat form: magic, what code, field count.
static const uint32 MESSAGE_MAGIC = 0x504D3030;  // "PM00"

typedef HashtableIterator<String, Ref<RefCountable> > EntryIterator;

static inline AbstractDataArray * ArrayOf(const Ref<RefCountable> & r)
{
   return static_cast<AbstractDataArray *>(r.GetItemPointer());
}

// ---- pools and shared objects ----

ObjectPool<Message> & GetMessagePool()
{
   static ImmortalObjectPool<Message> pool(100, ClearMsgFunc, nullptr);
   return *pool.GetPool();
}

const Message & GetEmptyMessage()
{
   // Built in place on first use and never destroyed, so that late static users can still read it.
   alignas(Message) static unsigned char storage[sizeof(Message)];
   static const Message * emptyMessage = new (static_cast<void *>(storage)) Message();
   return *emptyMessage;
}

void ClearMsgFunc(Message * msg, void * /*userData*/)
{
   // No one holds a message that goes back to its pool (a parent holding it as a child
   // would keep it out), so no cached copy contains it: emptying it changes nothing anyone
   // could have seen, and takes no change stamp. The message that comes out of the pool
   // marks its new content as it gets it.
   msg->what.SetWithoutStamp(0);
   // Most messages a server receives hold one byte-buffer field: the next such message parsed
   // into this one then takes neither an array nor a buffer from their pools, and the three
   // objects go back and forth together.
   if ((msg->_entries.GetNumItems() == 1) && (msg->_reusableField() == nullptr)) ByteBufferDataArray::KeepForReuse(*msg->_entries.GetFirstValue(), msg->_reusableField);
   msg->ClearFields(msg->_entries.GetNumAllocatedSlots() > MESSAGE_POOL_MAX_KEPT_TABLE_SLOTS);
}

Ref<Message> GetMessageFromPool(uint32 what)
{
   Message * m = GetMessagePool().ObtainObject();
   if (m == nullptr) return Ref<Message>();
   m->what = what;
   return Ref<Message>(m);
}

Ref<Message> GetMessageFromPool(const Message & copy)
{
   Ref<Message> ret = GetMessageFromPool(0);
   if (ret()) *ret() = copy;
   return ret;
}

// ---- MessageFieldNameIterator ----

MessageFieldNameIterator::MessageFieldNameIterator() : _typeCode(TYPE_ANY)
{
   // empty
}

MessageFieldNameIterator::MessageFieldNameIterator(const HashtableIterator<String, Ref<RefCountable> > & iter, uint32 typeCode) : _iter(iter), _typeCode(typeCode)
{
   // empty
}

// Steps past the entries whose type does not match the filter; true when one that matches is next.
bool MessageFieldNameIterator::SkipNonMatchingEntries()
{
   while (true)
   {
      const Ref<RefCountable> * v = _iter.PeekNextValue();
      if (v == nullptr) return false;
      if ((_typeCode == TYPE_ANY) || (ArrayOf(*v)->TypeCode() == _typeCode)) return true;
      (void) _iter.GetNextKey();
      (void) _iter.GetNextValue();
   }
}

const String * MessageFieldNameIterator::GetNextFieldNameString()
{
   if (SkipNonMatchingEntries() == false) return nullptr;
   const String * ret = _iter.GetNextKey();
   (void) _iter.GetNextValue();
   return ret;
}

const String * MessageFieldNameIterator::PeekNextFieldNameString()
{
   return SkipNonMatchingEntries() ? _iter.PeekNextKey() : nullptr;
}

status_t MessageFieldNameIterator::GetNextFieldName(String & name)
{
   const String * s = GetNextFieldNameString();
   if (s == nullptr) return STATUS_ERROR;
   name = *s;
   return STATUS_OK;
}

status_t MessageFieldNameIterator::PeekNextFieldName(String & name)
{
   const String * s = PeekNextFieldNameString();
   if (s == nullptr) return STATUS_ERROR;
   name = *s;
   return STATUS_OK;
}

// ---- construction and copying ----

Message::Message() : what(0), _stampedWhat(0), _flatCacheCheckedAt(0), _queuedCount(0), _noChildFields(false), _entries(), _changeStamp(0), _flatCacheVersion(0)
{
   // empty
}

Message::Message(uint32 w) : what(w), _stampedWhat(w), _flatCacheCheckedAt(0), _queuedCount(0), _noChildFields(false), _entries(), _changeStamp(0), _flatCacheVersion(0)
{
   // empty
}

Message::Message(const Message & copyMe) : FlatCountable(), what(0), _stampedWhat(0), _flatCacheCheckedAt(0), _queuedCount(0), _noChildFields(false), _entries(), _changeStamp(0), _flatCacheVersion(0)
{
   *this = copyMe;
}

Message::~Message()
{
   // the field table releases its arrays
}

Message & Message::operator=(const Message & rhs)
{
   if (this == &rhs) return *this;

   // (rhs) may be a child of this message: while our fields go, a counted rhs is kept alive.
   const Ref<Message> keepRhs((rhs.GetRefCount() > 0) ? const_cast<Message *>(&rhs) : nullptr);
   Clear(false);
   what = rhs.what;
   EntryIterator it(rhs._entries, ITER_FLAG_UNTRACKED);
   const String * name;
   const Ref<RefCountable> * value;
   while ((name = it.PeekNextKey()) != nullptr)
   {
      value = it.PeekNextValue();
      Ref<AbstractDataArray> clone = ArrayOf(*value)->Clone();
      if (clone()) (void) _entries.Put(*name, Ref<RefCountable>(clone));  // a field that cannot be cloned is left out
      (void) it.GetNextKey();
      (void) it.GetNextValue();
   }
   return *this;
}

status_t Message::CopyFromImplementation(const Flattenable & source)
{
   const Message * m = dynamic_cast<const Message *>(&source);
   if (m == nullptr) return Flattenable::CopyFromImplementation(source);
   *this = *m;
   return STATUS_OK;
}

bool Message::operator==(const Message & rhs) const
{
   if (this == &rhs) return true;
   if ((what != rhs.what) || (_entries.GetNumItems() != rhs._entries.GetNumItems())) return false;
   return FieldsAreSubsetOf(rhs, true);
}

bool Message::FieldsAreSubsetOf(const Message & rhs, bool compareContents) const
{
   EntryIterator it(_entries, ITER_FLAG_UNTRACKED);
   const String * name;
   while ((name = it.PeekNextKey()) != nullptr)
   {
      const AbstractDataArray * mine = ArrayOf(*it.PeekNextValue());
      const AbstractDataArray * theirs = rhs.GetArray(*name, mine->TypeCode());
      if ((theirs == nullptr) || (theirs->GetNumItems() != mine->GetNumItems())) return false;
      if ((compareContents) && (mine->AreContentsEqual(theirs) == false)) return false;
      (void) it.GetNextKey();
      (void) it.GetNextValue();
   }
   return true;
}

void Message::SwapContents(Message & other)
{
   NoteChange();
   other.NoteChange();
   const uint32 tmp = what;
   what = other.what;
   other.what = tmp;
   _entries.SwapContents(other._entries);
}

// ---- field table ----

AbstractDataArray * Message::GetArray(const String & name, uint32 typeCode) const
{
   if (_entries.HasItems() == false) return nullptr;
   const Ref<RefCountable> * r = _entries.GetValue(name);
   if (r == nullptr) return nullptr;
   AbstractDataArray * a = ArrayOf(*r);
   return ((typeCode == TYPE_ANY) || (a->TypeCode() == typeCode)) ? a : nullptr;
}

Ref<RefCountable> Message::GetArrayRef(const String & name, uint32 typeCode) const
{
   AbstractDataArray * a = GetArray(name, typeCode);
   return a ? *_entries.GetValue(name) : Ref<RefCountable>();
}

AbstractDataArray * Message::GetOrCreateArray(const String & name, uint32 typeCode)
{
   return GetOrCreateArrayAux(name, nullptr, typeCode, true);
}

AbstractDataArray * Message::GetOrCreateArrayAux(const String & name, String * optTakeName, uint32 typeCode, bool noteChange)
{
   if (typeCode == TYPE_ANY) return nullptr;  // the wildcard of look-ups is no field type
   if (_entries.HasItems())
   {
      const Ref<RefCountable> * r = _entries.GetValue(name);
      if (r) return (ArrayOf(*r)->TypeCode() == typeCode) ? ArrayOf(*r) : nullptr;  // a name never changes its type
   }

   AbstractDataArray * a = ((_reusableField()) && (IsByteBufferTypeCode(typeCode))) ? ByteBufferDataArray::TakeKept(_reusableField, typeCode, optTakeName != nullptr)
                                                                                     : ObtainDataArray(typeCode);
   if (a == nullptr) return nullptr;
   Ref<RefCountable> field(a);  // on any failure below the array goes back to its pool
   if (noteChange) NoteChange();
   // The name was just found absent: the new entry takes a key of its own without a second
   // look-up, and a scratch copy goes into the entry as it is (one move, no copy between).
   if (optTakeName) return (_entries.PutAbsent(std::move(*optTakeName), std::move(field)) == STATUS_OK) ? a : nullptr;
   String key;
   if (key.SetFromString(name) != STATUS_OK) return nullptr;
   return (_entries.PutAbsent(std::move(key), std::move(field)) == STATUS_OK) ? a : nullptr;
}

// ---- typed add, prepend, find and replace ----

status_t Message::AddItemAux(const String & name, uint32 typeCode, const void * item, uint32 numBytes, bool prepend)
{
   AbstractDataArray * a = GetOrCreateArray(name, typeCode);
   if (a == nullptr) return STATUS_ERROR;
   return prepend ? a->PrependDataItem(item, numBytes) : a->AddDataItem(item, numBytes);
}

AbstractDataArray * Message::GetArrayOfExactType(const String & name, uint32 typeCode) const
{
   // TYPE_ANY matches no field here: an item of one array class must never reach another.
   return (typeCode == TYPE_ANY) ? nullptr : GetArray(name, typeCode);
}

status_t Message::ReplaceItemAux(bool okayToAdd, const String & name, uint32 index, uint32 typeCode, const void * item, uint32 numBytes)
{
   AbstractDataArray * a = GetArrayOfExactType(name, typeCode);
   if ((okayToAdd) && ((a == nullptr) || (index >= a->GetNumItems()))) return AddItemAux(name, typeCode, item, numBytes, false);
   if (a == nullptr) return STATUS_ERROR;
   return a->ReplaceDataItem(index, item, numBytes);
}

const void * Message::FindItemAux(const String & name, uint32 index, uint32 typeCode) const
{
   const AbstractDataArray * a = GetArray(name, typeCode);
   const void * item = nullptr;
   return ((a) && (a->FindDataItem(index, &item) == STATUS_OK)) ? item : nullptr;
}

status_t Message::FindDataItemAux(const String & name, uint32 index, uint32 typeCode, void * out, uint32 numBytes) const
{
   const void * item = FindItemAux(name, index, typeCode);
   if (item == nullptr) return STATUS_ERROR;
   memcpy(out, item, numBytes);
   return STATUS_OK;
}

// The value-typed operations only differ in their type code and item type.
#define NORVEX_VALUE_OPS(Suffix, ArgType, Code) \
   status_t Message::Add##Suffix(const String & name, ArgType val) {return AddItemAux(name, Code, &val, sizeof(val), false);} \
   status_t Message::Prepend##Suffix(const String & name, ArgType val) {return AddItemAux(name, Code, &val, sizeof(val), true);} \
   status_t Message::Replace##Suffix(bool okayToAdd, const String & name, uint32 index, ArgType val) {return ReplaceItemAux(okayToAdd, name, index, Code, &val, sizeof(val));}

NORVEX_VALUE_OPS(String, const String &, TYPE_STRING)
NORVEX_VALUE_OPS(Int8,   int8,           TYPE_INT8)
NORVEX_VALUE_OPS(Int16,  int16,          TYPE_INT16)
NORVEX_VALUE_OPS(Int32,  int32,          TYPE_INT32)
NORVEX_VALUE_OPS(Int64,  int64,          TYPE_INT64)
NORVEX_VALUE_OPS(Bool,   bool,           TYPE_BOOL)
NORVEX_VALUE_OPS(Float,  float,          TYPE_FLOAT)
NORVEX_VALUE_OPS(Double, double,         TYPE_DOUBLE)
NORVEX_VALUE_OPS(Point,  const Point &,  TYPE_POINT)
NORVEX_VALUE_OPS(Rect,   const Rect &,   TYPE_RECT)
#undef NORVEX_VALUE_OPS

// Pointer items are stored as plain (non-const) pointer values and never dereferenced.
status_t Message::AddPointer(const String & name, const void * ptr)
{
   void * v = const_cast<void *>(ptr);
   return AddItemAux(name, TYPE_POINTER, &v, sizeof(v), false);
}

status_t Message::PrependPointer(const String & name, const void * ptr)
{
   void * v = const_cast<void *>(ptr);
   return AddItemAux(name, TYPE_POINTER, &v, sizeof(v), true);
}

status_t Message::ReplacePointer(bool okayToAdd, const String & name, uint32 index, const void * ptr)
{
   void * v = const_cast<void *>(ptr);
   return ReplaceItemAux(okayToAdd, name, index, TYPE_POINTER, &v, sizeof(v));
}

status_t Message::AddTag(const String & name, const Ref<RefCountable> & tag)
{
   return tag() ? AddItemAux(name, TYPE_TAG, &tag, sizeof(tag), false) : STATUS_ERROR;
}

status_t Message::PrependTag(const String & name, const Ref<RefCountable> & tag)
{
   return tag() ? AddItemAux(name, TYPE_TAG, &tag, sizeof(tag), true) : STATUS_ERROR;
}

status_t Message::ReplaceTag(bool okayToAdd, const String & name, uint32 index, const Ref<RefCountable> & tag)
{
   return tag() ? ReplaceItemAux(okayToAdd, name, index, TYPE_TAG, &tag, sizeof(tag)) : STATUS_ERROR;
}

status_t Message::AddMessage(const String & name, const Ref<Message> & msg)
{
   return msg() ? AddItemAux(name, TYPE_MESSAGE, &msg, sizeof(msg), false) : STATUS_ERROR;
}

status_t Message::PrependMessage(const String & name, const Ref<Message> & msg)
{
   return msg() ? AddItemAux(name, TYPE_MESSAGE, &msg, sizeof(msg), true) : STATUS_ERROR;
}

status_t Message::ReplaceMessage(bool okayToAdd, const String & name, uint32 index, const Ref<Message> & msg)
{
   return msg() ? ReplaceItemAux(okayToAdd, name, index, TYPE_MESSAGE, &msg, sizeof(msg)) : STATUS_ERROR;
}

status_t Message::AddMessage(const String & name, const Message & msg)
{
   return AddMessage(name, GetMessageFromPool(msg));
}

status_t Message::PrependMessage(const String & name, const Message & msg)
{
   return PrependMessage(name, GetMessageFromPool(msg));
}

status_t Message::ReplaceMessage(bool okayToAdd, const String & name, uint32 index, const Message & msg)
{
   return ReplaceMessage(okayToAdd, name, index, GetMessageFromPool(msg));
}

status_t Message::FindString(const String & name, uint32 index, const char ** out) const
{
   const String * s = static_cast<const String *>(FindItemAux(name, index, TYPE_STRING));
   if (s == nullptr) return STATUS_ERROR;
   *out = s->Cstr();
   return STATUS_OK;
}

// Copies the found item (of type T) out; STATUS_ERROR when there was none.
template <class T> static status_t CopyItemOut(const void * item, T & out)
{
   if (item == nullptr) return STATUS_ERROR;
   out = *static_cast<const T *>(item);
   return STATUS_OK;
}

status_t Message::FindString(const String & name, uint32 index, String & out) const {return CopyItemOut(FindItemAux(name, index, TYPE_STRING), out);}
status_t Message::FindInt8(const String & name, uint32 index, int8 * out) const {return FindDataItemAux(name, index, TYPE_INT8, out, sizeof(*out));}
status_t Message::FindInt16(const String & name, uint32 index, int16 * out) const {return FindDataItemAux(name, index, TYPE_INT16, out, sizeof(*out));}
status_t Message::FindInt32(const String & name, uint32 index, int32 * out) const {return FindDataItemAux(name, index, TYPE_INT32, out, sizeof(*out));}
status_t Message::FindInt64(const String & name, uint32 index, int64 * out) const {return FindDataItemAux(name, index, TYPE_INT64, out, sizeof(*out));}
status_t Message::FindBool(const String & name, uint32 index, bool * out) const {return FindDataItemAux(name, index, TYPE_BOOL, out, sizeof(*out));}
status_t Message::FindFloat(const String & name, uint32 index, float * out) const {return FindDataItemAux(name, index, TYPE_FLOAT, out, sizeof(*out));}
status_t Message::FindDouble(const String & name, uint32 index, double * out) const {return FindDataItemAux(name, index, TYPE_DOUBLE, out, sizeof(*out));}
status_t Message::FindPointer(const String & name, uint32 index, void ** out) const {return FindDataItemAux(name, index, TYPE_POINTER, out, sizeof(*out));}
status_t Message::FindPoint(const String & name, uint32 index, Point & out) const {return CopyItemOut(FindItemAux(name, index, TYPE_POINT), out);}
status_t Message::FindRect(const String & name, uint32 index, Rect & out) const {return CopyItemOut(FindItemAux(name, index, TYPE_RECT), out);}
status_t Message::FindTag(const String & name, uint32 index, Ref<RefCountable> & out) const {return CopyItemOut(FindItemAux(name, index, TYPE_TAG), out);}
status_t Message::FindMessage(const String & name, uint32 index, Ref<Message> & out) const {return CopyItemOut(FindItemAux(name, index, TYPE_MESSAGE), out);}

status_t Message::FindMessage(const String & name, uint32 index, Message & out) const
{
   const Ref<Message> * r = static_cast<const Ref<Message> *>(FindItemAux(name, index, TYPE_MESSAGE));
   if ((r == nullptr) || ((*r)() == nullptr)) return STATUS_ERROR;
   const Ref<Message> keep = *r;  // (out) may be an ancestor that drops this child while it is copied
   out = *keep();
   return STATUS_OK;
}

// ---- removal and whole-field operations ----

status_t Message::RemoveName(const String & name)
{
   NoteChange();
   return _entries.Remove(name);
}

status_t Message::RemoveData(const String & name, uint32 index)
{
   AbstractDataArray * a = GetArray(name, TYPE_ANY);
   if (a == nullptr) return STATUS_ERROR;
   const status_t ret = a->RemoveDataItem(index);
   return (a->GetNumItems() == 0) ? RemoveName(name) : ret;
}

void Message::Clear(bool releaseCachedBuffers)
{
   NoteChange();
   ClearFields(releaseCachedBuffers);
}

void Message::ClearFields(bool releaseCachedBuffers)
{
   // The notes kept about the field table go with it (without a stamp, nothing else tells them).
   _childArray = nullptr;
   _nestingDepthAt = 0;
   _nestingDepth = NO_LIMIT;
   _flatCache.Reset();
   if (GetRefCount() == 0) _queuedCount = 0;  // going back to its pool: no queue holds it any more
   _entries.Clear(releaseCachedBuffers);
}

status_t Message::Rename(const String & oldName, const String & newName)
{
   const Ref<RefCountable> field = GetArrayRef(oldName, TYPE_ANY);
   if (field() == nullptr) return STATUS_ERROR;
   NoteChange();
   const String keepOldName = oldName, keepNewName = newName;  // the names may be keys of this very table
   (void) _entries.Remove(keepNewName);
   (void) _entries.Remove(keepOldName);
   return _entries.Put(keepNewName, field);
}

status_t Message::MoveName(const String & name, Message & dest)
{
   const Ref<RefCountable> field = GetArrayRef(name, TYPE_ANY);
   if (field() == nullptr) return STATUS_ERROR;
   const String keepName = name;
   NoteChange();
   dest.NoteChange();
   (void) dest._entries.Remove(keepName);
   (void) _entries.Remove(keepName);
   return dest._entries.Put(keepName, field);
}

status_t Message::CopyName(const String & name, Message & dest) const
{
   const AbstractDataArray * a = GetArray(name, TYPE_ANY);
   if (a == nullptr) return STATUS_ERROR;
   Ref<AbstractDataArray> clone = a->Clone();
   if (clone() == nullptr) return STATUS_ERROR;
   const String keepName = name;
   dest.NoteChange();
   (void) dest._entries.Remove(keepName);
   return dest._entries.Put(keepName, Ref<RefCountable>(clone));
}

// ---- information ----

status_t Message::GetInfo(const String & name, uint32 * typeCode, uint32 * count, bool * fixedSize) const
{
   const AbstractDataArray * a = GetArray(name, TYPE_ANY);
   if (a == nullptr) return STATUS_ERROR;
   if (typeCode) *typeCode = a->TypeCode();
   if (count) *count = a->GetNumItems();
   if (fixedSize) *fixedSize = a->ElementsAreFixedSize();
   return STATUS_OK;
}

uint32 Message::CountNames(uint32 typeCode) const
{
   if (typeCode == TYPE_ANY) return _entries.GetNumItems();
   uint32 n = 0;
   EntryIterator it(_entries, ITER_FLAG_UNTRACKED);
   const Ref<RefCountable> * v;
   while ((v = it.GetNextValue()) != nullptr) if (ArrayOf(*v)->TypeCode() == typeCode) n++;
   return n;
}

uint32 Message::GetNumValuesInName(const String & name, uint32 typeCode) const
{
   const AbstractDataArray * a = GetArray(name, typeCode);
   return a ? a->GetNumItems() : 0;
}

MessageFieldNameIterator Message::GetFieldNameIterator(uint32 typeCode, uint32 flags) const
{
   return MessageFieldNameIterator(EntryIterator(_entries, flags), typeCode);
}

MessageFieldNameIterator Message::GetFieldNameIteratorAt(const String & name, uint32 typeCode, uint32 flags) const
{
   return MessageFieldNameIterator(EntryIterator(_entries, name, flags), typeCode);
}

// ---- flattened form ----

uint64 Message::GetFieldFlattenedSize64(const String & name) const
{
   const AbstractDataArray * a = GetArray(name, TYPE_ANY);
   return a ? FieldFlattenedSize64(name, *a) : 0;
}

uint64 Message::GetFlattenedSize64() const
{
   const ByteBuffer * cached = GetCurrentFlatCache();
   if (cached) return cached->GetNumBytes();
   uint64 sum = FLAT_HEADER_SIZE;
   EntryIterator it(_entries, ITER_FLAG_UNTRACKED);
   const String * name;
   while ((name = it.PeekNextKey()) != nullptr)
   {
      const AbstractDataArray * a = ArrayOf(*it.PeekNextValue());
      sum += FieldFlattenedSize64(*name, *a);
      (void) it.GetNextKey();
      (void) it.GetNextValue();
   }
   return sum;
}

uint32 Message::FlattenedSize() const
{
   const uint64 s = GetFlattenedSize64();
   return (s >= MESSAGE_SIZE_TOO_LARGE) ? MESSAGE_SIZE_TOO_LARGE : static_cast<uint32>(s);
}

void Message::Flatten(uint8 * buffer) const
{
   if (GetFlattenedSize64() >= MESSAGE_SIZE_TOO_LARGE) return;  // cannot be flattened; FlattenedSize() said so
   (void) FlattenAux(buffer);
}

uint32 Message::FlattenAux(uint8 * buffer) const
{
   WriteLE32(buffer, MESSAGE_MAGIC);
   WriteLE32(buffer + 4, what);

   uint32 numFlattenable = 0;
   uint8 * p = buffer + FLAT_HEADER_SIZE;
   EntryIterator it(_entries, ITER_FLAG_UNTRACKED);
   const String * name;
   while ((name = it.PeekNextKey()) != nullptr)
   {
      const AbstractDataArray * a = ArrayOf(*it.PeekNextValue());
      if (a->IsFlattenable())
      {
         numFlattenable++;
         const uint32 nameSize = name->Length() + 1;
         WriteLE32(p, nameSize);                p += 4;
         memcpy(p, name->Cstr(), nameSize);     p += nameSize;
         WriteLE32(p, a->TypeCode());           p += 4;
         // The data is written first and sized by what it wrote (child messages by what they wrote, see FlattenChild()).
         const uint32 dataSize = a->FlattenSized(p + 4);
         WriteLE32(p, dataSize);                p += 4 + dataSize;
      }
      (void) it.GetNextKey();
      (void) it.GetNextValue();
   }
   WriteLE32(buffer + 8, numFlattenable);  // (written last: only the walk counts them)
   return static_cast<uint32>(p - buffer);
}

Ref<ByteBuffer> Message::FlattenToByteBuffer() const
{
   const uint32 size = FlattenedSize();
   if (size == MESSAGE_SIZE_TOO_LARGE) return Ref<ByteBuffer>();
   Ref<ByteBuffer> buf = GetByteBufferFromPool(size);
   if (buf()) Flatten(buf()->GetBuffer());
   return buf;
}

status_t Message::FlattenToByteBuffer(ByteBuffer & out) const
{
   const uint32 size = FlattenedSize();
   if ((size == MESSAGE_SIZE_TOO_LARGE) || (out.SetNumBytes(size, false) != STATUS_OK)) return STATUS_ERROR;
   Flatten(out.GetBuffer());
   return STATUS_OK;
}

status_t Message::Unflatten(const uint8 * buffer, uint32 size)
{
   return UnflattenAtDepth(buffer, size, 0);
}

status_t Message::UnflattenAtDepth(const uint8 * buffer, uint32 size, uint32 depth)
{
   // A message that is empty already (as one from the pool is) has nothing to clear.
   if (IsEmpty() == false) Clear(false);
   uint32 levelsBelow = NO_LIMIT;
   const status_t ret = UnflattenFields(buffer, size, depth, levelsBelow);
   // Nothing can look at the message while it is parsed, so its new what code and fields
   // (all of their arrays) take one change stamp together, now: NoteChange(), but what the
   // parse found of its child-message fields holds when it made all the fields there are.
   _changeStamp = NewMessageChangeStamp();
   if (_flatCache()) _flatCache.Reset();
   if (ret != STATUS_OK) {_noChildFields = false; _childArray = nullptr;}
   _stampedWhat = what;
   // Its children were parsed before and took earlier stamps: they tell their depths to their
   // parent while it parses (below), but only this top-level record outlives this stamp.
   const bool known = ((ret == STATUS_OK) && (levelsBelow != NO_LIMIT));
   _nestingDepth = known ? levelsBelow : NO_LIMIT;
   _nestingDepthAt = known ? _changeStamp : 0;
   return ret;
}

status_t Message::UnflattenFields(const uint8 * buffer, uint32 size, uint32 depth, uint32 & retLevelsBelow)
{
   retLevelsBelow = NO_LIMIT;
   if (depth > MESSAGE_MAX_NESTING_DEPTH) return STATUS_ERROR;  // nested too deeply: refused like any malformed block

   if ((size < 4) || (ReadLE32(buffer) != MESSAGE_MAGIC) || (size < 8)) return STATUS_ERROR;
   what.SetWithoutStamp(ReadLE32(buffer + 4));
   if (size < FLAT_HEADER_SIZE) return STATUS_ERROR;

   const uint32 numEntries = ReadLE32(buffer + 8);
   uint32 offset = FLAT_HEADER_SIZE;
   String name;
   uint32 levelsBelow = 0;
   bool levelsKnown = true;
   // Kept as a walk for the queue count keeps them (see ChangeChildrenQueuedCount()): no
   // child-message field so far, then the only one, then none known (two or more).
   _noChildFields = true;
   _childArray = nullptr;
   for (uint32 i = 0; i < numEntries; i++)
   {
      // Each length is compared with what remains, so no sum can wrap.
      if (size - offset < 4) return STATUS_ERROR;
      const uint32 nameSize = ReadLE32(buffer + offset);
      offset += 4;
      if (nameSize > size - offset) return STATUS_ERROR;
      if (name.SetFromFlatText(reinterpret_cast<const char *>(buffer + offset), nameSize) != STATUS_OK) return STATUS_ERROR;
      offset += nameSize;

      if (size - offset < 4) return STATUS_ERROR;
      const uint32 typeCode = ReadLE32(buffer + offset);
      offset += 4;

      if (size - offset < 4) return STATUS_ERROR;
      const uint32 dataSize = ReadLE32(buffer + offset);
      offset += 4;
      if (dataSize > size - offset) return STATUS_ERROR;

      const uint32 numFieldsBefore = _entries.GetNumItems();
      AbstractDataArray * a = GetOrCreateArrayAux(name, &name, typeCode, false);  // a new field takes the parsed name over
      if (a == nullptr) return STATUS_ERROR;
      if (a->UnflattenAtDepthWithoutStamp(buffer + offset, dataSize, depth) != STATUS_OK)
      {
         ClearFields(false);
         return STATUS_ERROR;
      }
      offset += dataSize;

      if (typeCode == TYPE_MESSAGE)
      {
         const bool newField = (_entries.GetNumItems() != numFieldsBefore);
         if (newField)
         {
            _childArray = _noChildFields ? static_cast<const MessageDataArray *>(a) : nullptr;
            _noChildFields = false;
         }
         // A field parsed a second time replaced the children already counted: no longer exact.
         if (newField == false) levelsKnown = false;
         else if (levelsKnown)
         {
            const Queue<Ref<Message> > & children = static_cast<const MessageDataArray *>(a)->GetItemQueue();
            const uint32 n = children.GetNumItems();
            for (uint32 c = 0; c < n; c++)
            {
               const uint32 below = children[c]()->_nestingDepth;  // every child was parsed just now
               if (below == NO_LIMIT) {levelsKnown = false; break;}
               if (below + 1 > levelsBelow) levelsBelow = below + 1;
            }
         }
      }
   }
   if (levelsKnown) retLevelsBelow = levelsBelow;
   return STATUS_OK;
}

// ---- raw data access ----

uint32 Message::GetElementSize(uint32 typeCode) const
{
   switch (typeCode)
   {
      case TYPE_BOOL:    return sizeof(bool);
      case TYPE_INT8:    return sizeof(int8);
      case TYPE_INT16:   return sizeof(int16);
      case TYPE_INT32:   return sizeof(int32);
      case TYPE_FLOAT:   return sizeof(float32);
      case TYPE_INT64:   return sizeof(int64);
      case TYPE_DOUBLE:  return sizeof(float64);
      case TYPE_POINTER: return sizeof(void *);
      case TYPE_POINT:   return sizeof(Point);
      case TYPE_RECT:    return sizeof(Rect);
      case TYPE_STRING:  return sizeof(String);
      case TYPE_MESSAGE: return sizeof(Ref<Message>);
      default:           return 0;  // variable size: the raw data is one byte buffer
   }
}

// A pooled buffer holding (numBytes) bytes copied from (data), or zero-filled without data.
static Ref<ByteBuffer> GetRawItemBuffer(const void * data, uint32 numBytes)
{
   Ref<ByteBuffer> buf = GetByteBufferFromPool(numBytes, static_cast<const uint8 *>(data));
   if ((buf()) && (data == nullptr) && (numBytes > 0)) memset(buf()->GetBuffer(), 0, numBytes);
   return buf;
}

// The in-memory item that stands for one byte buffer in a field of (typeCode): tag arrays hold
// Ref<RefCountable>, byte-buffer arrays Ref<FlatCountable>. Each array reads exactly its own Ref type.
struct RawBufferItem
{
   RawBufferItem(uint32 typeCode, const Ref<ByteBuffer> & buf) : _isTag(typeCode == TYPE_TAG), _tag(buf), _flat(buf) {}
   const void * Item() const {return _isTag ? static_cast<const void *>(&_tag) : static_cast<const void *>(&_flat);}
   uint32 Size() const {return _isTag ? sizeof(_tag) : sizeof(_flat);}

   bool _isTag;
   Ref<RefCountable> _tag;
   Ref<FlatCountable> _flat;
};

// Child-message blocks must hold no null Ref: a null child is refused before anything is stored.
static bool MessageBlockIsValid(const void * data, uint32 numItems)
{
   if (data == nullptr) return false;
   const Ref<Message> * refs = static_cast<const Ref<Message> *>(data);
   for (uint32 i = 0; i < numItems; i++) if (refs[i]() == nullptr) return false;
   return true;
}

status_t Message::AddDataAux(const String & name, const void * data, uint32 numBytes, uint32 typeCode, bool prepend)
{
   if (numBytes == 0) return STATUS_ERROR;

   if (typeCode == TYPE_STRING)
   {
      const String s(static_cast<const char *>(data));
      return prepend ? PrependString(name, s) : AddString(name, s);
   }

   const uint32 elementSize = GetElementSize(typeCode);
   const uint32 itemSize = elementSize ? elementSize : numBytes;
   if ((numBytes % itemSize) != 0) return STATUS_ERROR;
   const uint32 numItems = numBytes / itemSize;
   if ((typeCode == TYPE_MESSAGE) && (MessageBlockIsValid(data, numItems) == false)) return STATUS_ERROR;

   AbstractDataArray * a = GetOrCreateArray(name, typeCode);
   if (a == nullptr) return STATUS_ERROR;

   for (uint32 k = 0; k < numItems; k++)
   {
      status_t ret;
      if (elementSize == 0)
      {
         Ref<ByteBuffer> buf = GetRawItemBuffer(data, numBytes);
         if (buf() == nullptr)
         {
            NORVEX_OUT_OF_MEMORY("../message/Message", 1500);
            return STATUS_ERROR;
         }
         const RawBufferItem item(typeCode, buf);
         ret = prepend ? a->PrependDataItem(item.Item(), item.Size()) : a->AddDataItem(item.Item(), item.Size());
      }
      else
      {
         const void * item = data ? (static_cast<const uint8 *>(data) + static_cast<size_t>(k) * itemSize) : nullptr;
         ret = prepend ? a->PrependDataItem(item, itemSize) : a->AddDataItem(item, itemSize);
      }
      if (ret != STATUS_OK) return STATUS_ERROR;
   }
   return STATUS_OK;
}

status_t Message::FindData(const String & name, uint32 typeCode, uint32 index, const void ** data, uint32 * numBytes) const
{
   const AbstractDataArray * a = GetArray(name, typeCode);
   if (a == nullptr) return STATUS_ERROR;
   typeCode = a->TypeCode();  // TYPE_ANY reads the field as what it is

   const void * item;
   if (a->FindDataItem(index, &item) != STATUS_OK) return STATUS_ERROR;

   if (typeCode == TYPE_STRING)
   {
      const String * s = static_cast<const String *>(item);
      *data = s->Cstr();
      if (numBytes) *numBytes = s->Length() + 1;
      return STATUS_OK;
   }

   const uint32 elementSize = GetElementSize(typeCode);
   if (elementSize == 0)
   {
      const RefCountable * obj = (typeCode == TYPE_TAG) ? static_cast<const Ref<RefCountable> *>(item)->GetItemPointer()
                                                         : static_cast<const Ref<FlatCountable> *>(item)->GetItemPointer();
      // An empty buffer is found as 0 bytes of data whether or not it still has a block.
      const ByteBuffer * buf = dynamic_cast<const ByteBuffer *>(obj);
      if (buf == nullptr) return STATUS_ERROR;
      *data = buf->GetData();
      if (numBytes) *numBytes = buf->GetNumBytes();
      return STATUS_OK;
   }

   *data = item;
   if (numBytes) *numBytes = elementSize;
   return STATUS_OK;
}

status_t Message::FindDataPointer(const String & name, uint32 typeCode, uint32 index, void ** data, uint32 * numBytes) const
{
   const void * p;
   if (FindData(name, typeCode, index, &p, numBytes) != STATUS_OK) return STATUS_ERROR;
   GetArray(name, typeCode)->NoteChange();  // the caller may write through the pointer
   *data = const_cast<void *>(p);
   return STATUS_OK;
}

status_t Message::ReplaceData(bool okayToAdd, const String & name, uint32 typeCode, uint32 index, const void * data, uint32 numBytes)
{
   if (typeCode == TYPE_STRING) return ReplaceString(okayToAdd, name, index, String(static_cast<const char *>(data)));

   AbstractDataArray * a = GetArrayOfExactType(name, typeCode);
   if ((okayToAdd) && ((a == nullptr) || (index >= a->GetNumItems()))) return AddDataAux(name, data, numBytes, typeCode, false);
   if ((a == nullptr) || (data == nullptr)) return STATUS_ERROR;

   const uint32 elementSize = GetElementSize(typeCode);
   const uint32 itemSize = elementSize ? elementSize : numBytes;
   if ((itemSize == 0) || ((numBytes % itemSize) != 0)) return STATUS_ERROR;
   const uint32 numItems = numBytes / itemSize;
   if ((typeCode == TYPE_MESSAGE) && (MessageBlockIsValid(data, numItems) == false)) return STATUS_ERROR;

   for (uint32 k = 0; k < numItems; k++)
   {
      const uint64 target = static_cast<uint64>(index) + k;
      if (target >= a->GetNumItems()) return STATUS_ERROR;  // past the last item
      status_t ret;
      if (elementSize == 0)
      {
         Ref<ByteBuffer> buf = GetRawItemBuffer(data, numBytes);
         if (buf() == nullptr)
         {
            NORVEX_OUT_OF_MEMORY("../message/Message", 1914);
            return STATUS_ERROR;
         }
         const RawBufferItem item(typeCode, buf);
         ret = a->ReplaceDataItem(static_cast<uint32>(target), item.Item(), item.Size());
      }
      else ret = a->ReplaceDataItem(static_cast<uint32>(target), static_cast<const uint8 *>(data) + static_cast<size_t>(k) * itemSize, itemSize);
      if (ret != STATUS_OK) return STATUS_ERROR;
   }
   return STATUS_OK;
}

// ---- text dump ----

// Appends printf-formatted text; only our own numbers and codes go through the format.
static void AppendFormatted(String & s, const char * fmt, ...) __attribute__((format(printf, 2, 3)));
static void AppendFormatted(String & s, const char * fmt, ...)
{
   char buf[256];
   va_list args;
   va_start(args, fmt);
   const int n = vsnprintf(buf, sizeof(buf), fmt, args);
   va_end(args);
   if (n > 0) s += buf;  // our lines are far shorter than the buffer
}

void Message::AddToString(String & s, bool recurse, int indent) const
{
   char whatText[5];
   FourCharCodeToString(what, whatText);
   const uint32 numIndents = (indent > 0) ? static_cast<uint32>(indent) : 0;
   DoIndents(numIndents, s);
   AppendFormatted(s, "Message:  this=%p, what='%s' (%" PRIi32 "/0x%" PRIx32 "), entryCount=%" PRIi32 ", flatSize=%" PRIu32 "\n",
                   static_cast<const void *>(this), whatText, static_cast<int32>(what), static_cast<uint32>(what), static_cast<int32>(_entries.GetNumItems()), FlattenedSize());

   EntryIterator it(_entries, ITER_FLAG_UNTRACKED);
   const String * name;
   while ((name = it.PeekNextKey()) != nullptr)
   {
      const AbstractDataArray * a = ArrayOf(*it.PeekNextValue());
      char typeText[5];
      FourCharCodeToString(a->TypeCode(), typeText);
      DoIndents(numIndents, s);
      s += "  Entry: Name=[";
      s += *name;  // a name from outside is text, never a format
      AppendFormatted(s, "], GetNumItems()=%" PRIi32 ", TypeCode()='%s' (%" PRIi32 ") flatSize=%" PRIu32 "\n",
                      static_cast<int32>(a->GetNumItems()), typeText, static_cast<int32>(a->TypeCode()), a->FlattenedSize());
      a->AddToString(s, recurse, indent);
      (void) it.GetNextKey();
      (void) it.GetNextValue();
   }
}

String Message::ToString(bool recurse, int indent) const
{
   String s;
   AddToString(s, recurse, indent);
   return s;
}

void Message::PrintToStream(bool recurse, int indent) const
{
   printf("%s", ToString(recurse, indent).Cstr());
}

}  // namespace norvex
