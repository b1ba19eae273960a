// Message: a 32-bit what code plus named fields in insertion order, each field
// an array of items of one type code (message/MessageDataArrays.h). Messages
// are reference counted and normally taken from a pool (GetMessageFromPool);
// a message owns its field table and, through counting Refs, its arrays.
// Child messages (MSGG), tags (MTAG) and byte buffers are shared by reference:
// copying a message copies numbers, strings, points and rects and shares the
// rest.
//
// Flattened form: see Flatten()/Unflatten() below.
//  - Nesting: a block may hold child messages at most MESSAGE_MAX_NESTING_DEPTH
//    levels below its top message; a deeper block is refused with -1 like any
//    other malformed block, so no parse, size, flatten, comparison or dump of
//    received data recurses deeper than that. The depth travels through
//    UnflattenAtDepth(): the message hands its own depth to each field array,
//    and the child-message array hands depth + 1 to each child.
//  - Sizes are summed in 64 bits. A message whose flat form would not fit in
//    32 bits reports MESSAGE_SIZE_TOO_LARGE (0xFFFFFFFF) from FlattenedSize()
//    and cannot be flattened: Flatten() writes nothing and
//    FlattenToByteBuffer() gives a null Ref / STATUS_ERROR.
//  - Null items of reference arrays (child messages, byte buffers) are left
//    out of the item count, the flattened size and the bytes alike.
//
// Flattening once for many receivers: a message queued on several gateways,
// or shared as a child by several queued messages, keeps one copy of its flat
// bytes, and every further receiver copies those instead of flattening again.
//  - The copy is used only while GetChangeVersion() gives the version it was
//    made at. Every change of the message (its what code included), of its
//    fields' arrays or of any child message gives a larger version, so a
//    queued message edited before its frame begins goes out as edited.
//    Writes through a pointer from FindDataPointer() count as a change made
//    when the pointer was handed out.
//  - Every change takes a process-wide stamp (a new what code too, see
//    MessageWhatCode), so a copy once checked current stays current, without
//    another walk, for as long as no stamp at all is taken: checking it for
//    each further receiver costs the same with or without child messages.
//  - Objects held by Ref (byte-buffer items and other flattenables) can be
//    changed in place without the message seeing it: their stamps count only
//    when they tell their changes (FlatCountable::GetContentChangeStamp();
//    a ByteBuffer does, a writable pointer handed out counting as a change).
//    A message holding any object that does not is never cached (its children
//    still may be).
//  - The copy is kept only while the message is queued somewhere (gateways
//    call NoteQueued()/NoteUnqueued()); it is dropped when the count falls to
//    0, when it is found stale, and when the message is cleared or goes back
//    to its pool. A child message counts its queued parents (once each, so
//    an update fanned out to many queues touches its payload only twice),
//    with the tree as it is when the parent enters its first queue and leaves
//    its last: a child taken out of a queued parent keeps its count (and may
//    keep a copy of its own bytes) until it is cleared or goes back to its
//    pool, and one put into a queued parent is not counted for it; the bytes
//    sent are right either way. A message whose only child-message field a
//    walk or its parse has found counts that field's children without walking
//    its fields again while its field table is unchanged (and one whose parse
//    made no such field has none to count). Caching happens only on the
//    gateways' path, which is single-threaded: a queued message is not
//    flattened from two threads at once.
#ifndef NORVEX_MESSAGE_H
#define NORVEX_MESSAGE_H

#include "util/NorvexDefs.h"
#include "util/RefCount.h"
#include "util/ObjectPool.h"
#include "util/Hashtable.h"
#include "util/String.h"
#include "util/ByteBuffer.h"
#include "util/Flattenable.h"
#include "message/MessageDataArrays.h"
#include "message/MessageLimits.h"
#include "message/Point.h"
#include "message/Rect.h"

namespace norvex {

class Message;

/** FlattenedSize() of a message whose flat form would exceed 32 bits. */
constexpr uint32 MESSAGE_SIZE_TOO_LARGE = 0xFFFFFFFFu;

/** A message from the pool with no fields and the given what code; null Ref on out of memory. */
Ref<Message> GetMessageFromPool(uint32 what = 0);

/** A message from the pool holding a copy of (copy): what code and fields (shared child objects). */
Ref<Message> GetMessageFromPool(const Message & copy);

/** The pool of messages (at most 100 idle; a returned message comes back empty, keeping
  * a field table of at most MESSAGE_POOL_MAX_KEPT_TABLE_SLOTS slots, and perhaps, out of
  * sight, the emptied array of its only byte-buffer field for its next new field). */
ObjectPool<Message> & GetMessagePool();

/** A shared read-only message with what code 0 and no fields. Never change it. */
const Message & GetEmptyMessage();

/** The pool's recycle callback: what code 0, every field removed; the table keeps its storage
  * only when it has at most MESSAGE_POOL_MAX_KEPT_TABLE_SLOTS slots, else it is freed. An only
  * field of byte buffers whose array no one else holds is kept, emptied, for reuse. */
void ClearMsgFunc(Message * msg, void * userData);

/** Walks the field names of a message, optionally only those of one type code (TYPE_ANY: all).
  * The message must outlive the iterator. */
class MessageFieldNameIterator
{
public:
   MessageFieldNameIterator();
   MessageFieldNameIterator(const HashtableIterator<String, Ref<RefCountable> > & iter, uint32 typeCode);

   /** The next matching name, or null at the end. */
   const String * GetNextFieldNameString();
   /** The next matching name without consuming it, or null. */
   const String * PeekNextFieldNameString();
   status_t GetNextFieldName(String & name);
   status_t PeekNextFieldName(String & name);

private:
   bool SkipNonMatchingEntries();

   HashtableIterator<String, Ref<RefCountable> > _iter;
   uint32 _typeCode;
};

/** The what code of a message: a 32-bit value that tells when it is given a new one. A
  * plain member could change without any stamp, so every message holding child messages
  * would have to look at all its children's codes before trusting its cached bytes; a new
  * code moves the process-wide change stamp (util/ChangeStamp.h) instead. */
class MessageWhatCode
{
public:
   MessageWhatCode(uint32 code = 0) : _code(code) {}
   MessageWhatCode(const MessageWhatCode & rhs) : _code(rhs._code) {}
   operator uint32() const {return _code;}
   MessageWhatCode & operator=(uint32 code) {if (code != _code) {_code = code; (void) NewMessageChangeStamp();} return *this;}
   MessageWhatCode & operator=(const MessageWhatCode & rhs) {return (*this = rhs._code);}
   /** Only for a message that no one holds (its pool's recycle callback): no cached copy can contain it. */
   void SetWithoutStamp(uint32 code) {_code = code;}

private:
   uint32 _code;
};

class Message : public FlatCountable
{
public:
   Message();
   explicit Message(uint32 what);
   Message(const Message & copyMe);
   virtual ~Message();

   Message & operator=(const Message & rhs);

   // Flattenable
   virtual bool IsFixedSize() const { return false; }
   virtual uint32 TypeCode() const { return TYPE_MESSAGE; }
   /** 12 + for every flattenable field (12 + name length + 1 + data length); MESSAGE_SIZE_TOO_LARGE beyond 32 bits. */
   virtual uint32 FlattenedSize() const;
   /** Writes exactly FlattenedSize() bytes (nothing when the message is too large to flatten). */
   virtual void Flatten(uint8 * buffer) const;
   /** Replaces the content with the block; STATUS_ERROR for every malformed block. */
   virtual status_t Unflatten(const uint8 * buffer, uint32 size);

   /** Unflatten() for a message that sits (depth) levels below the top message of the block
     * (Unflatten() is depth 0); a depth above MESSAGE_MAX_NESTING_DEPTH is refused. */
   status_t UnflattenAtDepth(const uint8 * buffer, uint32 size, uint32 depth);

   /** The exact flattened size in 64 bits. */
   uint64 GetFlattenedSize64() const;

   /** The bytes that field (name) adds to the flattened size (its entry header, name and data);
     * 0 when there is no such field or its type is not flattenable. */
   uint64 GetFieldFlattenedSize64(const String & name) const;

   /** For a caller that has just taken FlattenedSize() and found it below
     * MESSAGE_SIZE_TOO_LARGE: writes the flat form without sizing the message again
     * and returns the bytes written (equal to that size). */
   uint32 FlattenSized(uint8 * buffer) const {return FlattenAux(buffer);}

   // Flatten cache (see the top of this file).
   /** Walks the message and its children: false when it holds items whose changes cannot
     * be seen (then it is never cached); else the version of its current content. */
   bool GetChangeVersion(uint64 & retVersion) const {uint64 unused; return WalkChangeVersion<false>(retVersion, unused);}
   /** GetChangeVersion() and GetFlattenedSize64() in one walk: (retSize) is always set, as
     * GetFlattenedSize64() would give it; the rest is GetChangeVersion(). */
   bool GetChangeVersionAndFlattenedSize64(uint64 & retVersion, uint64 & retSize) const {return WalkChangeVersion<true>(retVersion, retSize);}
   /** The cached flat bytes when they are current (a stale copy is dropped), else null. The
     * buffer is good until the message next changes or leaves its last queue; a frame that
     * keeps it holds a Ref of its own. */
   const ByteBuffer * GetCurrentFlatCache() const
   {
      const ByteBuffer * c = _flatCache();
      if ((c == nullptr) || ((_flatCacheCheckedAt != 0) && (_flatCacheCheckedAt == GetLatestMessageChangeStamp()))) return c;
      return CheckFlatCache();
   }
   /** Offers (bytes), holding exactly what Flatten() writes now, as the cached copy; it is kept
     * only when the message is queued at least (minQueued) times and can be cached. */
   void OfferFlatCache(const Ref<ByteBuffer> & bytes, uint32 minQueued, uint64 unchangedSince = ~static_cast<uint64>(0)) const;
   /** As above with a copy of (size) bytes at (bytes), made only when it would be kept.
     * With (unchangedSince), the bytes were made when GetLatestMessageChangeStamp() gave that
     * value, and are taken only when the message has not changed since. */
   void OfferFlatCache(const uint8 * bytes, uint32 size, uint32 minQueued, uint64 unchangedSince = ~static_cast<uint64>(0)) const;
   /** Gateways count the queues holding a message; its child messages count the queued
     * messages holding them, once each however many queues hold those. */
   void NoteQueued() const
   {
      if ((_queuedCount++ == 0) && (HasNoChildFields() == false)) ChangeChildrenQueuedCount(true);
   }
   void NoteUnqueued() const
   {
      if (_queuedCount == 0) return;  // a message queued past the gateways' API was never counted
      if (--_queuedCount > 0) return;
      _flatCache.Reset();
      if (HasNoChildFields() == false) ChangeChildrenQueuedCount(false);
   }
   uint32 GetQueuedCount() const {return _queuedCount;}
   /** Notices a new what code (a plain member, so not seen when it is assigned) as a change now. */
   void CheckWhatCode() const {if (what != _stampedWhat) {_stampedWhat = what; _changeStamp = NewMessageChangeStamp();}}
   bool HasFlatCache() const {return (_flatCache() != nullptr);}

   /** The levels of child messages below this message (as GetMessageNestingDepth() counts them)
     * that Unflatten() found, while nothing at all has changed since: true and (retDepth) set
     * then, else false (the message was built or edited in memory, or anything else was changed
     * since: the caller walks the message instead). */
   bool GetUnflattenedNestingDepth(uint32 & retDepth) const
   {
      if ((_nestingDepthAt == 0) || (_nestingDepthAt != GetLatestMessageChangeStamp())) return false;
      retDepth = _nestingDepth;
      return true;
   }

   /** A pooled ByteBuffer holding the flat form; a null Ref on out of memory or when too large. */
   Ref<ByteBuffer> FlattenToByteBuffer() const;
   /** Resizes (out) and flattens into it; STATUS_ERROR on out of memory or when too large. */
   status_t FlattenToByteBuffer(ByteBuffer & out) const;

   // Typed add and prepend: -1 on a type conflict, a null Ref or no memory.
   status_t AddString(const String & name, const String & val);
   status_t AddInt8(const String & name, int8 val);
   status_t AddInt16(const String & name, int16 val);
   status_t AddInt32(const String & name, int32 val);
   status_t AddInt64(const String & name, int64 val);
   status_t AddBool(const String & name, bool val);
   status_t AddFloat(const String & name, float val);
   status_t AddDouble(const String & name, double val);
   status_t AddPointer(const String & name, const void * ptr);
   status_t AddPoint(const String & name, const Point & point);
   status_t AddRect(const String & name, const Rect & rect);
   status_t AddTag(const String & name, const Ref<RefCountable> & tag);
   status_t AddMessage(const String & name, const Ref<Message> & msg);
   status_t AddMessage(const String & name, const Message & msg);

   status_t PrependString(const String & name, const String & val);
   status_t PrependInt8(const String & name, int8 val);
   status_t PrependInt16(const String & name, int16 val);
   status_t PrependInt32(const String & name, int32 val);
   status_t PrependInt64(const String & name, int64 val);
   status_t PrependBool(const String & name, bool val);
   status_t PrependFloat(const String & name, float val);
   status_t PrependDouble(const String & name, double val);
   status_t PrependPointer(const String & name, const void * ptr);
   status_t PrependPoint(const String & name, const Point & point);
   status_t PrependRect(const String & name, const Rect & rect);
   status_t PrependTag(const String & name, const Ref<RefCountable> & tag);
   status_t PrependMessage(const String & name, const Ref<Message> & msg);
   status_t PrependMessage(const String & name, const Message & msg);

   // Typed find: -1 when there is no field of that name and type code, or index is out of range.
   status_t FindString(const String & name, uint32 index, const char ** out) const;
   status_t FindString(const String & name, const char ** out) const { return FindString(name, 0, out); }
   status_t FindString(const String & name, uint32 index, String & out) const;
   status_t FindString(const String & name, String & out) const { return FindString(name, 0, out); }
   status_t FindInt8(const String & name, uint32 index, int8 * out) const;
   status_t FindInt8(const String & name, int8 * out) const { return FindInt8(name, 0, out); }
   status_t FindInt16(const String & name, uint32 index, int16 * out) const;
   status_t FindInt16(const String & name, int16 * out) const { return FindInt16(name, 0, out); }
   status_t FindInt32(const String & name, uint32 index, int32 * out) const;
   status_t FindInt32(const String & name, int32 * out) const { return FindInt32(name, 0, out); }
   status_t FindInt64(const String & name, uint32 index, int64 * out) const;
   status_t FindInt64(const String & name, int64 * out) const { return FindInt64(name, 0, out); }
   status_t FindBool(const String & name, uint32 index, bool * out) const;
   status_t FindBool(const String & name, bool * out) const { return FindBool(name, 0, out); }
   status_t FindFloat(const String & name, uint32 index, float * out) const;
   status_t FindFloat(const String & name, float * out) const { return FindFloat(name, 0, out); }
   status_t FindDouble(const String & name, uint32 index, double * out) const;
   status_t FindDouble(const String & name, double * out) const { return FindDouble(name, 0, out); }
   status_t FindPointer(const String & name, uint32 index, void ** out) const;
   status_t FindPointer(const String & name, void ** out) const { return FindPointer(name, 0, out); }
   status_t FindPoint(const String & name, uint32 index, Point & out) const;
   status_t FindPoint(const String & name, Point & out) const { return FindPoint(name, 0, out); }
   status_t FindRect(const String & name, uint32 index, Rect & out) const;
   status_t FindRect(const String & name, Rect & out) const { return FindRect(name, 0, out); }
   status_t FindTag(const String & name, uint32 index, Ref<RefCountable> & out) const;
   status_t FindTag(const String & name, Ref<RefCountable> & out) const { return FindTag(name, 0, out); }
   status_t FindMessage(const String & name, uint32 index, Ref<Message> & out) const;
   status_t FindMessage(const String & name, Ref<Message> & out) const { return FindMessage(name, 0, out); }
   status_t FindMessage(const String & name, uint32 index, Message & out) const;
   status_t FindMessage(const String & name, Message & out) const { return FindMessage(name, 0, out); }

   // Typed replace: with okayToAdd, a missing field or an index past the end appends the value.
   status_t ReplaceString(bool okayToAdd, const String & name, uint32 index, const String & val);
   status_t ReplaceString(bool okayToAdd, const String & name, const String & val) { return ReplaceString(okayToAdd, name, 0, val); }
   status_t ReplaceInt8(bool okayToAdd, const String & name, uint32 index, int8 val);
   status_t ReplaceInt8(bool okayToAdd, const String & name, int8 val) { return ReplaceInt8(okayToAdd, name, 0, val); }
   status_t ReplaceInt16(bool okayToAdd, const String & name, uint32 index, int16 val);
   status_t ReplaceInt16(bool okayToAdd, const String & name, int16 val) { return ReplaceInt16(okayToAdd, name, 0, val); }
   status_t ReplaceInt32(bool okayToAdd, const String & name, uint32 index, int32 val);
   status_t ReplaceInt32(bool okayToAdd, const String & name, int32 val) { return ReplaceInt32(okayToAdd, name, 0, val); }
   status_t ReplaceInt64(bool okayToAdd, const String & name, uint32 index, int64 val);
   status_t ReplaceInt64(bool okayToAdd, const String & name, int64 val) { return ReplaceInt64(okayToAdd, name, 0, val); }
   status_t ReplaceBool(bool okayToAdd, const String & name, uint32 index, bool val);
   status_t ReplaceBool(bool okayToAdd, const String & name, bool val) { return ReplaceBool(okayToAdd, name, 0, val); }
   status_t ReplaceFloat(bool okayToAdd, const String & name, uint32 index, float val);
   status_t ReplaceFloat(bool okayToAdd, const String & name, float val) { return ReplaceFloat(okayToAdd, name, 0, val); }
   status_t ReplaceDouble(bool okayToAdd, const String & name, uint32 index, double val);
   status_t ReplaceDouble(bool okayToAdd, const String & name, double val) { return ReplaceDouble(okayToAdd, name, 0, val); }
   status_t ReplacePointer(bool okayToAdd, const String & name, uint32 index, const void * ptr);
   status_t ReplacePointer(bool okayToAdd, const String & name, const void * ptr) { return ReplacePointer(okayToAdd, name, 0, ptr); }
   status_t ReplacePoint(bool okayToAdd, const String & name, uint32 index, const Point & point);
   status_t ReplacePoint(bool okayToAdd, const String & name, const Point & point) { return ReplacePoint(okayToAdd, name, 0, point); }
   status_t ReplaceRect(bool okayToAdd, const String & name, uint32 index, const Rect & rect);
   status_t ReplaceRect(bool okayToAdd, const String & name, const Rect & rect) { return ReplaceRect(okayToAdd, name, 0, rect); }
   status_t ReplaceTag(bool okayToAdd, const String & name, uint32 index, const Ref<RefCountable> & tag);
   status_t ReplaceTag(bool okayToAdd, const String & name, const Ref<RefCountable> & tag) { return ReplaceTag(okayToAdd, name, 0, tag); }
   status_t ReplaceMessage(bool okayToAdd, const String & name, uint32 index, const Ref<Message> & msg);
   status_t ReplaceMessage(bool okayToAdd, const String & name, const Ref<Message> & msg) { return ReplaceMessage(okayToAdd, name, 0, msg); }
   status_t ReplaceMessage(bool okayToAdd, const String & name, uint32 index, const Message & msg);
   status_t ReplaceMessage(bool okayToAdd, const String & name, const Message & msg) { return ReplaceMessage(okayToAdd, name, 0, msg); }

   // Removal and whole-field operations.
   status_t RemoveName(const String & name);
   /** Removes one item (any type); a field left empty is removed too. */
   status_t RemoveData(const String & name, uint32 index);
   /** Removes every field; the what code stays. */
   void Clear(bool releaseCachedBuffers = false);
   /** Puts the field under a new name (replacing any field of that name), at the end of the order. */
   status_t Rename(const String & oldName, const String & newName);
   /** Moves the field (the same array) into (dest), at the end of its order. */
   status_t MoveName(const String & name, Message & dest);
   /** Puts a clone of the field into (dest); objects held by Ref are shared. */
   status_t CopyName(const String & name, Message & dest) const;

   // Information.
   status_t GetInfo(const String & name, uint32 * typeCode, uint32 * count = nullptr, bool * fixedSize = nullptr) const;
   uint32 CountNames(uint32 typeCode = TYPE_ANY) const;
   bool HasNames(uint32 typeCode = TYPE_ANY) const { return CountNames(typeCode) != 0; }
   bool IsEmpty() const { return !_entries.HasItems(); }
   bool HasName(const String & name, uint32 typeCode = TYPE_ANY) const { return GetArray(name, typeCode) != nullptr; }
   uint32 GetNumValuesInName(const String & name, uint32 typeCode = TYPE_ANY) const;
   MessageFieldNameIterator GetFieldNameIterator(uint32 typeCode = TYPE_ANY, uint32 flags = 0) const;
   MessageFieldNameIterator GetFieldNameIteratorAt(const String & name, uint32 typeCode = TYPE_ANY, uint32 flags = 0) const;

   // Comparison and copying.
   /** Same what code, same field count and the same fields with equal contents; order does not matter. */
   bool operator==(const Message & rhs) const;
   bool operator!=(const Message & rhs) const { return !(*this == rhs); }
   /** Every field of this message exists in (rhs) with the same type and count (and contents when asked). */
   bool FieldsAreSubsetOf(const Message & rhs, bool compareContents) const;
   /** Exchanges the what codes and the field tables. */
   void SwapContents(Message & other);

   // Raw data access by run-time type code (items as in-memory bytes).
   status_t AddData(const String & name, uint32 typeCode, const void * data, uint32 numBytes) { return AddDataAux(name, data, numBytes, typeCode, false); }
   status_t PrependData(const String & name, uint32 typeCode, const void * data, uint32 numBytes) { return AddDataAux(name, data, numBytes, typeCode, true); }
   status_t FindData(const String & name, uint32 typeCode, uint32 index, const void ** data, uint32 * numBytes) const;
   status_t FindData(const String & name, uint32 typeCode, const void ** data, uint32 * numBytes) const { return FindData(name, typeCode, 0, data, numBytes); }
   status_t FindDataPointer(const String & name, uint32 typeCode, uint32 index, void ** data, uint32 * numBytes) const;
   status_t FindDataPointer(const String & name, uint32 typeCode, void ** data, uint32 * numBytes) const { return FindDataPointer(name, typeCode, 0, data, numBytes); }
   status_t ReplaceData(bool okayToAdd, const String & name, uint32 typeCode, uint32 index, const void * data, uint32 numBytes);
   status_t ReplaceData(bool okayToAdd, const String & name, uint32 typeCode, const void * data, uint32 numBytes) { return ReplaceData(okayToAdd, name, typeCode, 0, data, numBytes); }

   // Flattenable access: objects stored under their own type code.
   status_t AddFlat(const String & name, const Flattenable & object) { return AddFlatAux(name, object, false); }
   status_t PrependFlat(const String & name, const Flattenable & object) { return AddFlatAux(name, object, true); }
   status_t AddFlat(const String & name, const Ref<FlatCountable> & object) { return AddFlatRefAux(name, object, false); }
   status_t PrependFlat(const String & name, const Ref<FlatCountable> & object) { return AddFlatRefAux(name, object, true); }
   status_t FindFlat(const String & name, uint32 index, Flattenable & out) const;
   status_t FindFlat(const String & name, Flattenable & out) const { return FindFlat(name, 0, out); }
   status_t FindFlat(const String & name, uint32 index, Ref<FlatCountable> & out) const;
   status_t FindFlat(const String & name, Ref<FlatCountable> & out) const { return FindFlat(name, 0, out); }
   status_t ReplaceFlat(bool okayToAdd, const String & name, uint32 index, const Flattenable & object);
   status_t ReplaceFlat(bool okayToAdd, const String & name, const Flattenable & object) { return ReplaceFlat(okayToAdd, name, 0, object); }
   status_t ReplaceFlat(bool okayToAdd, const String & name, uint32 index, const Ref<FlatCountable> & object);
   status_t ReplaceFlat(bool okayToAdd, const String & name, const Ref<FlatCountable> & object) { return ReplaceFlat(okayToAdd, name, 0, object); }

   // Text dump, for diagnostics.
   void AddToString(String & s, bool recurse = true, int indent = 0) const;
   String ToString(bool recurse = true, int indent = 0) const;
   void PrintToStream(bool recurse = true, int indent = 0) const;

   /** In-memory size of one item of the type code as the raw-data operations see it; 0 for variable size. */
   uint32 GetElementSize(uint32 typeCode) const;

   // Field table access, also used by the field arrays and the query filters.
   AbstractDataArray * GetArray(const String & name, uint32 typeCode) const;
   Ref<RefCountable> GetArrayRef(const String & name, uint32 typeCode) const;
   AbstractDataArray * GetOrCreateArray(const String & name, uint32 typeCode);

   /** A message source is copied with operator=; any other flattenable through its flat form. */
   virtual status_t CopyFromImplementation(const Flattenable & source);

   MessageWhatCode what;

private:
   // A counting reference in one pointer (a Ref also carries its counting flag), so that the
   // cached bytes' pointer fits beside the other fields the cache check reads.
   class CachedBytes
   {
   public:
      CachedBytes() : _buf(nullptr) {}
      ~CachedBytes() {Reset();}
      ByteBuffer * operator()() const {return _buf;}
      void Reset()
      {
         ByteBuffer * b = _buf;
         _buf = nullptr;
         if ((b) && (b->DecrementRefCount())) ReleaseLastReference(b);
      }
      void Set(const Ref<ByteBuffer> & r)
      {
         ByteBuffer * b = r();
         if (b) b->IncrementRefCount();
         Reset();
         _buf = b;
      }
   private:
      CachedBytes(const CachedBytes &) = delete;
      CachedBytes & operator=(const CachedBytes &) = delete;
      ByteBuffer * _buf;
   };

   // What the cache check and the queue counting of a gateway read for every frame, right
   // after the what code, so that they share its cache line; mutable because they follow the
   // content, not make it.
   mutable uint32 _stampedWhat;        // what code when _changeStamp was last taken
   mutable uint64 _flatCacheCheckedAt;  // GetLatestMessageChangeStamp() after the last full check (0: none)
   mutable uint32 _queuedCount;
   mutable bool _noChildFields;        // a walk or the parse found no child-message field, and the field table is unchanged since
   mutable CachedBytes _flatCache;
   // A walk for the queue count (or the parse) found this array to be the only child-message field: while the
   // field table is unchanged (it holds the array), a push or pop counts just that array's items.
   mutable const MessageDataArray * _childArray = nullptr;   // null: no such walk since the table last changed

   // Header of the flat form (magic, what code, field count), and of each field (name length,
   // type code, data length).
   static constexpr uint32 FLAT_HEADER_SIZE = 12;
   static constexpr uint32 FLAT_ENTRY_OVERHEAD = 12;
   // What one field adds to the flat form: its entry header, its name with the terminating NUL,
   // then its data.
   static uint64 FieldHeaderFlattenedSize64(const String & name) {return FLAT_ENTRY_OVERHEAD + static_cast<uint64>(name.Length()) + 1;}
   static uint64 FlattenableFieldSize64(const String & name, const AbstractDataArray & a) {return FieldHeaderFlattenedSize64(name) + a.GetFlattenedSize64();}
   static uint64 FieldFlattenedSize64(const String & name, const AbstractDataArray & a) {return a.IsFlattenable() ? FlattenableFieldSize64(name, a) : 0;}
   // The version walk (MessageFlatCache.cpp); with (SIZED) it also sums the flattened size,
   // and so goes on past items whose changes cannot be seen.
   template <bool SIZED> bool WalkChangeVersion(uint64 & retVersion, uint64 & retSize) const;

   status_t AddDataAux(const String & name, const void * data, uint32 numBytes, uint32 typeCode, bool prepend);
   status_t AddFlatAux(const String & name, const Flattenable & object, bool prepend);
   status_t AddFlatRefAux(const String & name, const Ref<FlatCountable> & object, bool prepend);
   AbstractDataArray * GetArrayOfExactType(const String & name, uint32 typeCode) const;
   status_t AddItemAux(const String & name, uint32 typeCode, const void * item, uint32 numBytes, bool prepend);
   status_t ReplaceItemAux(bool okayToAdd, const String & name, uint32 index, uint32 typeCode, const void * item, uint32 numBytes);
   status_t FindDataItemAux(const String & name, uint32 index, uint32 typeCode, void * out, uint32 numBytes) const;
   const void * FindItemAux(const String & name, uint32 index, uint32 typeCode) const;
   /** Flatten() without the size check; returns the bytes written. The child-message array
     * writes each child through this and takes the child's size from the bytes it wrote, so a
     * deep chain of children is not sized again at every level above it. */
   uint32 FlattenAux(uint8 * buffer) const;
   /** FlattenAux() for a child message: copies its cached bytes when current, and caches
     * what it wrote when the child is queued in more than one place. */
   uint32 FlattenChild(uint8 * buffer) const;
   // Every change of the field table comes through here.
   void NoteChange() {_changeStamp = NewMessageChangeStamp(); _noChildFields = false; _childArray = nullptr; if (_flatCache()) _flatCache.Reset();}
   void ChangeQueuedCount(bool queued) const {if (queued) NoteQueued(); else NoteUnqueued();}
   // While the field table is as a walk found it without a child-message field, there is none to count.
   bool HasNoChildFields() const {return _noChildFields;}
   void ChangeChildrenQueuedCount(bool queued) const;
   // GetCurrentFlatCache() when the copy may be stale: the full check.
   const ByteBuffer * CheckFlatCache() const;
   void NoteFullCheck() const;

   friend class MessageDataArray;
   friend void ClearMsgFunc(Message * msg, void * userData);
   // Clear() without the change stamp: for a message on its way back to its pool.
   void ClearFields(bool releaseCachedBuffers);
   // UnflattenAtDepth() without any change stamp (its caller takes one for all of it). Sets
   // (retLevelsBelow) to the levels of child messages parsed below this one, or NO_LIMIT when
   // that is not known (a child-message field that appeared twice, and so was parsed again).
   // Leaves _noChildFields and _childArray as ChangeChildrenQueuedCount()'s walk would set them
   // for the fields it made (the caller keeps them only when it made them all).
   status_t UnflattenFields(const uint8 * buffer, uint32 size, uint32 depth, uint32 & retLevelsBelow);
   // The field of that name and type, or a new one (null on a type conflict or out of memory).
   // A new field copies (name), or takes the text of (optTakeName), the caller's scratch copy
   // of it, over (leaving it ""). A new byte-buffer field takes the kept array (see
   // _reusableField) when there is one; only UnflattenFields() passes (optTakeName), and only
   // there the array's kept buffer stays for the parse to refill.
   AbstractDataArray * GetOrCreateArrayAux(const String & name, String * optTakeName, uint32 typeCode, bool noteChange);

   // Its first array (the initial capacity, 7 fields) lives in the message: a message of a
   // few fields allocates nothing for them but the arrays.
   InlineHashtable<String, Ref<RefCountable>, 7> _entries;

   // An emptied byte-buffer array (perhaps holding one emptied buffer of its own) that this
   // message kept when it last went back to its pool; the next Unflatten() fills it instead
   // of taking an array and a buffer from their pools. Not part of the content: it is never
   // copied, compared or seen, and is released with the message.
   Ref<RefCountable> _reusableField;

   // The rest of the change tracking.
   mutable uint64 _changeStamp;
   mutable uint64 _flatCacheVersion;

   // The nesting depth that the last Unflatten() found, good while GetLatestMessageChangeStamp()
   // still gives _nestingDepthAt: until then nothing anywhere has changed (0: none recorded).
   uint64 _nestingDepthAt = 0;
   uint32 _nestingDepth = NO_LIMIT;  // NO_LIMIT: not known
};

}  // namespace norvex

#endif
