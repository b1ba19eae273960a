/*
 * Tests messages against a tree of filters and turns such trees into archive messages and back.
 * Leaf filters look at the message's what code or at one item of a named field; logic filters
 * combine the results of their children, and the message filter applies its child to a nested
 * message. Saving and restoring call the base class first, then handle the class's own fields.
 * Restoring starts in the factory, which picks the class by the archive's what code, lets the
 * object read the archive, and is entered again through the global factory for nested filters. The
 * string filter keeps its compiled pattern between matches.
 */
#include "regex/QueryFilter.h"

#include <cstring>
#include <new>

#include "regex/StringMatcher.h"
#include "util/Log.h"

namespace norvex {

// ---- base ----

status_t QueryFilter::SaveToArchive(Message & archive) const
{
   // The what code names the filter's class: the factory reads it back to decide which object to
   // create before any field is looked at.
   archive.what = TypeCode();
   return STATUS_OK;
}

// Derived classes call this before reading their own fields, so an archive with a what code the
// class does not accept is refused before those fields are looked up.
status_t QueryFilter::SetFromArchive(const Message & archive)
{
   return AcceptsTypeCode(archive.what) ? STATUS_OK : STATUS_ERROR;
}

// Integer archive fields are int32 items; unsigned members travel as their bit pattern.
static status_t FindUint32(const Message & archive, const char * name, uint32 & out)
{
   int32 v;
   if (archive.FindInt32(name, &v) != STATUS_OK) return STATUS_ERROR;
   // The cast undoes the one made when saving: 0xFFFFFFFF travels as -1 and comes back as
   // 0xFFFFFFFF.
   out = static_cast<uint32>(v);
   return STATUS_OK;
}

// An optional field is written only when it differs from the value its absence stands for.
static status_t AddOptionalUint32(Message & archive, const char * name, uint32 value, uint32 absentValue)
{
   return (value == absentValue) ? STATUS_OK : archive.AddInt32(name, static_cast<int32>(value));
}

// Whatever makes the lookup fail counts as absence, so a caller cannot tell a missing field from
// one holding the absent value. The value given here must be the one the saving side passes to
// AddOptionalUint32(), or a field left out would come back changed.
static uint32 FindOptionalUint32(const Message & archive, const char * name, uint32 absentValue)
{
   uint32 v;
   return (FindUint32(archive, name, v) == STATUS_OK) ? v : absentValue;
}

// The operator travels as a signed byte and is cast back unchanged in its bits, so 200 goes out as
// -56 and returns as 200. Its range is not checked here; the Matches() methods answer false for an
// operator they do not know.
static status_t FindOperator(const Message & archive, uint8 & op)
{
   int8 v;
   if (archive.FindInt8("op", &v) != STATUS_OK) return STATUS_ERROR;
   op = static_cast<uint8>(v);
   return STATUS_OK;
}

// ---- what code ----

status_t WhatCodeQueryFilter::SaveToArchive(Message & archive) const
{
   if (QueryFilter::SaveToArchive(archive) != STATUS_OK) return STATUS_ERROR;
   if (archive.AddInt32("min", static_cast<int32>(_minWhatCode)) != STATUS_OK) return STATUS_ERROR;
   // A range of one code is stored as "min" alone. The absent value is the current minimum, not a
   // constant, so SetFromArchive() has to read "min" before it can fill in "max".
   return AddOptionalUint32(archive, "max", _maxWhatCode, _minWhatCode);
}

status_t WhatCodeQueryFilter::SetFromArchive(const Message & archive)
{
   if (QueryFilter::SetFromArchive(archive) != STATUS_OK) return STATUS_ERROR;
   if (FindUint32(archive, "min", _minWhatCode) != STATUS_OK) return STATUS_ERROR;
   _maxWhatCode = FindOptionalUint32(archive, "max", _minWhatCode);
   return STATUS_OK;
}

bool WhatCodeQueryFilter::Matches(const Message & msg, const DataNode *) const
{
   // Both ends belong to the range: 10 to 12 accepts 10, 11 and 12. A minimum above the maximum
   // accepts nothing.
   return (msg.what >= _minWhatCode) && (msg.what <= _maxWhatCode);
}

// ---- value filters ----

status_t ValueQueryFilter::SaveToArchive(Message & archive) const
{
   if (QueryFilter::SaveToArchive(archive) != STATUS_OK) return STATUS_ERROR;
   if (archive.AddString("fn", _fieldName) != STATUS_OK) return STATUS_ERROR;
   return AddOptionalUint32(archive, "idx", _index, 0);
}

status_t ValueQueryFilter::SetFromArchive(const Message & archive)
{
   if (QueryFilter::SetFromArchive(archive) != STATUS_OK) return STATUS_ERROR;
   if (archive.FindString("fn", _fieldName) != STATUS_OK) return STATUS_ERROR;
   _index = FindOptionalUint32(archive, "idx", 0);
   return STATUS_OK;
}

status_t ValueExistsQueryFilter::SaveToArchive(Message & archive) const
{
   if (ValueQueryFilter::SaveToArchive(archive) != STATUS_OK) return STATUS_ERROR;
   return AddOptionalUint32(archive, "type", _typeCode, TYPE_ANY);
}

status_t ValueExistsQueryFilter::SetFromArchive(const Message & archive)
{
   if (ValueQueryFilter::SetFromArchive(archive) != STATUS_OK) return STATUS_ERROR;
   _typeCode = FindOptionalUint32(archive, "type", TYPE_ANY);
   return STATUS_OK;
}

bool ValueExistsQueryFilter::Matches(const Message & msg, const DataNode *) const
{
   // Existence only: the field has the type (any, for TYPE_ANY) and an item at
   // the index, whatever that item holds.
   uint32 type = 0, count = 0;
   if (msg.GetInfo(GetFieldName(), &type, &count) != STATUS_OK) return false;
   if ((_typeCode != TYPE_ANY) && (type != _typeCode)) return false;
   // The index counts from zero, so a field with two items passes for 0 and 1 and fails for 2.
   return GetIndex() < count;
}

// ---- logic filters ----

// A child is archived into a pooled message, added as one "kid" item.
static status_t AddKidArchive(Message & archive, const QueryFilter & kid)
{
   // Each child gets a message of its own, so its field names cannot clash with the parent's or a
   // sibling's, and its own what code tells the factory which class to build. SaveToArchive() is
   // virtual and descends through nested logic filters from here.
   Ref<Message> kidArchive = GetMessageFromPool(0);
   if ((kidArchive() == nullptr) || (kid.SaveToArchive(*kidArchive()) != STATUS_OK)) return STATUS_ERROR;
   return archive.AddMessage("kid", kidArchive);
}

status_t MultiQueryFilter::SaveToArchive(Message & archive) const
{
   if (QueryFilter::SaveToArchive(archive) != STATUS_OK) return STATUS_ERROR;
   for (uint32 i = 0; i < _children.GetNumItems(); i++)
   {
      const QueryFilter * kid = _children[i]();
      // Empty references are passed over, so the archive holds items for real children only, in
      // their order.
      if ((kid) && (AddKidArchive(archive, *kid) != STATUS_OK)) return STATUS_ERROR;
   }
   return STATUS_OK;
}

// Children are replaced, not merged. If one cannot be restored the call fails at once and the list
// keeps those read so far, so a filter whose restore failed must not be used.
status_t MultiQueryFilter::SetFromArchive(const Message & archive)
{
   if (QueryFilter::SetFromArchive(archive) != STATUS_OK) return STATUS_ERROR;
   _children.Clear();
   Ref<Message> kidArchive;
   // The number of children is not stored; the first index without a "kid" item ends the loop. An
   // archive without such items gives an empty list and is not an error.
   for (uint32 i = 0; archive.FindMessage("kid", i, kidArchive) == STATUS_OK; i++)
   {
      if (kidArchive() == nullptr) return STATUS_ERROR;
      // Going through the global factory lets an installed custom factory build nested filters as
      // well. The temporary Ref lives until the end of this full expression, hence beyond the call
      // made through it.
      Ref<QueryFilter> kid = GetGlobalQueryFilterFactory()()->CreateQueryFilter(*kidArchive());
      if ((kid() == nullptr) || (_children.AddTail(kid) != STATUS_OK)) return STATUS_ERROR;
   }
   return STATUS_OK;
}

// Evaluates children in order and stops once the count reaches (stopAt), so the result is exact
// only below that limit. An empty reference counts as a child that does not match.
uint32 MultiQueryFilter::CountMatches(const Message & msg, const DataNode * optNode, uint32 stopAt) const
{
   uint32 count = 0;
   for (uint32 i = 0; (i < _children.GetNumItems()) && (count < stopAt); i++)
   {
      const QueryFilter * kid = _children[i]();
      if ((kid) && (kid->Matches(msg, optNode))) count++;
   }
   return count;
}

// NO_LIMIT stands for "all children", since Matches() cuts the minimum down to the number of
// children; it stays right when more are added later. A minimum of 1 makes the filter an OR.
AndOrQueryFilter::AndOrQueryFilter(const Ref<QueryFilter> & a, const Ref<QueryFilter> & b, bool isAnd)
   : _minMatchCount(isAnd ? NO_LIMIT : 1)
{
   (void) GetChildren().AddTail(a);
   (void) GetChildren().AddTail(b);
}

status_t AndOrQueryFilter::SaveToArchive(Message & archive) const
{
   if (MultiQueryFilter::SaveToArchive(archive) != STATUS_OK) return STATUS_ERROR;
   return AddOptionalUint32(archive, "min", _minMatchCount, NO_LIMIT);
}

status_t AndOrQueryFilter::SetFromArchive(const Message & archive)
{
   if (MultiQueryFilter::SetFromArchive(archive) != STATUS_OK) return STATUS_ERROR;
   _minMatchCount = FindOptionalUint32(archive, "min", NO_LIMIT);
   return STATUS_OK;
}

bool AndOrQueryFilter::Matches(const Message & msg, const DataNode * optNode) const
{
   const uint32 numKids = GetChildren().GetNumItems();
   // With three children, NO_LIMIT becomes 3 (all must match), 2 stays 2, and 5 also becomes 3.
   const uint32 threshold = (_minMatchCount < numKids) ? _minMatchCount : numKids;
   // Without this test a filter with no children, or with a minimum of 0, would match everything,
   // since a count of 0 reaches a threshold of 0.
   if (threshold == 0) return false;
   return CountMatches(msg, optNode, threshold) >= threshold;
}

// A limit of 0 with one child is a plain NOT: the filter matches when the child does not.
NandNotQueryFilter::NandNotQueryFilter(const Ref<QueryFilter> & child) : _maxMatchCount(0)
{
   (void) GetChildren().AddTail(child);
}

// A limit of 1 with two children is a NAND: none or one of them may match, but not both.
NandNotQueryFilter::NandNotQueryFilter(const Ref<QueryFilter> & a, const Ref<QueryFilter> & b) : _maxMatchCount(1)
{
   (void) GetChildren().AddTail(a);
   (void) GetChildren().AddTail(b);
}

status_t NandNotQueryFilter::SaveToArchive(Message & archive) const
{
   if (MultiQueryFilter::SaveToArchive(archive) != STATUS_OK) return STATUS_ERROR;
   return AddOptionalUint32(archive, "max", _maxMatchCount, 0);
}

status_t NandNotQueryFilter::SetFromArchive(const Message & archive)
{
   if (MultiQueryFilter::SetFromArchive(archive) != STATUS_OK) return STATUS_ERROR;
   _maxMatchCount = FindOptionalUint32(archive, "max", 0);
   return STATUS_OK;
}

bool NandNotQueryFilter::Matches(const Message & msg, const DataNode * optNode) const
{
   const uint32 numKids = GetChildren().GetNumItems();
   const uint32 threshold = (_maxMatchCount < numKids) ? _maxMatchCount : numKids;
   // One match beyond the limit is enough to decide, so counting stops there. With a limit of 0
   // the first matching child ends the walk.
   const uint32 count = CountMatches(msg, optNode, threshold + 1);
   if (count > threshold) return false;
   // All children matching is a failure even if the limit would permit it: with two children and a
   // limit of 5 the threshold is 2, and a count of 2 passes the test above but fails here. A
   // filter without children fails too, as 0 is not below 0.
   return count < numKids;
}

XorQueryFilter::XorQueryFilter(const Ref<QueryFilter> & a, const Ref<QueryFilter> & b)
{
   (void) GetChildren().AddTail(a);
   (void) GetChildren().AddTail(b);
}

bool XorQueryFilter::Matches(const Message & msg, const DataNode * optNode) const
{
   // Parity needs the result of every child, so there is no early stop. With three children, one
   // or three matches give true, two give false; no children give false.
   return (CountMatches(msg, optNode, NO_LIMIT) % 2) == 1;
}

// ---- message filter ----

status_t MessageQueryFilter::SaveToArchive(Message & archive) const
{
   if (ValueQueryFilter::SaveToArchive(archive) != STATUS_OK) return STATUS_ERROR;
   return _childFilter() ? AddKidArchive(archive, *_childFilter()) : STATUS_OK;
}

status_t MessageQueryFilter::SetFromArchive(const Message & archive)
{
   if (ValueQueryFilter::SetFromArchive(archive) != STATUS_OK) return STATUS_ERROR;
   // The old child is dropped first, because an archive without a "kid" stands for a filter
   // without a child and must not leave the previous one in place.
   _childFilter.Reset();
   Ref<Message> kidArchive;
   if (archive.FindMessage("kid", kidArchive) == STATUS_OK)
   {
      if (kidArchive() == nullptr) return STATUS_ERROR;
      _childFilter = GetGlobalQueryFilterFactory()()->CreateQueryFilter(*kidArchive());
      // A child that is present but cannot be restored fails the whole filter. Going on without it
      // would turn a condition on the nested message into a mere test that it exists.
      if (_childFilter() == nullptr) return STATUS_ERROR;
   }
   return STATUS_OK;
}

bool MessageQueryFilter::Matches(const Message & msg, const DataNode * optNode) const
{
   Ref<Message> sub;
   if ((msg.FindMessage(GetFieldName(), GetIndex(), sub) != STATUS_OK) || (sub() == nullptr)) return false;
   // The child sees the nested message in place of the outer one, but the same node. Without a
   // child, finding the nested message is enough.
   return _childFilter() ? _childFilter()->Matches(*sub(), optNode) : true;
}

// ---- string filter ----

// Maximal suffix of x[0, m) under the byte order, or under its reverse: its
// start (-1 for the whole word) and the period of that suffix.
static void MaximalSuffix(const uint8 * x, int64 m, bool reversed, int64 & start, int64 & period)
{
   // (start) is the byte before the best suffix so far and (j) the byte before its rival; (k) is
   // the offset at which the two are compared. For "abab" in plain byte order the result is start
   // 0 and period 2, the suffix "bab"; in reversed order it is start -1 and period 2.
   start  = -1;
   period = 1;
   int64 j = 0, k = 1;
   while (j + k < m)
   {
      const uint8 a = x[j + k];
      const uint8 b = x[start + k];
      // The rival loses: it is skipped up to the differing byte, and everything from the suffix's
      // start to there becomes its new period.
      if (reversed ? (a > b) : (a < b)) {j += k; k = 1; period = j - start;}
      else if (a == b)
      {
         // While bytes agree the rival repeats the suffix; after a whole period it moves on by
         // that period, which keeps the scan linear.
         if (k != period) k++;
                     else {j += period; k = 1;}
      }
      else {start = j; j = start + 1; k = period = 1;}
   }
}

// First occurrence of the needle in the haystack: the two-way search, linear in
// the haystack's length and without extra memory, so that no client-chosen
// value and item can make a match slow. An empty needle is found at the start.
static const uint8 * FindBytes(const uint8 * haystack, uint32 hl, const uint8 * needle, uint32 nl)
{
   // This test comes before the null checks, so an empty needle is answered without either pointer
   // being read.
   if (nl == 0) return haystack;
   if ((nl > hl) || (haystack == nullptr) || (needle == nullptr)) return nullptr;

   // Signed 64-bit values hold any uint32 length as well as the -1 that the positions below start
   // from or run down to.
   const int64 n = hl, m = nl;
   int64 s1, p1, s2, p2;
   MaximalSuffix(needle, m, false, s1, p1);
   MaximalSuffix(needle, m, true,  s2, p2);
   // The needle is split after byte (ell), at the later of the two suffix starts. The right part
   // is compared forwards first, then the left part backwards; this split is what allows the long
   // shifts below without missing an occurrence.
   const int64 ell = (s1 > s2) ? s1 : s2;  // the critical position
   int64 period    = (s1 > s2) ? p1 : p2;

   // If the left part recurs one period further on, the period of the right part is that of the
   // whole needle. For "abab", ell is 0 and the period 2, and byte 0 equals byte 2. The read stays
   // within the needle, because the period is no longer than the right part.
   if (memcmp(needle, needle + period, static_cast<size_t>(ell + 1)) == 0)
   {
      // Periodic needle: remember how much of the previous attempt is known to match.
      int64 j = 0, memory = -1;
      while (j <= n - m)
      {
         // Bytes up to (memory) are known to match from the last attempt and are not compared
         // again; without this, repetitive needles would cost more than linear time.
         int64 i = ((ell > memory) ? ell : memory) + 1;
         while ((i < m) && (needle[i] == haystack[i + j])) i++;
         if (i >= m)
         {
            i = ell;
            while ((i > memory) && (needle[i] == haystack[i + j])) i--;
            if (i <= memory) return haystack + j;
            j += period;
            // After a shift by one period, the first m - period bytes of the needle lie on text
            // that already matched. For "abab" that is 4 - 2 - 1 = 1, so bytes 0 and 1 are known.
            memory = m - period - 1;
         }
         else {j += i - ell; memory = -1;}
      }
   }
   else
   {
      // Here the needle's true period is larger than either part, so a shift of the longer part
      // plus one cannot skip an occurrence. For "abc", ell is 1, the parts have 2 and 1 bytes, and
      // the shift is 3. Nothing is remembered between attempts.
      period = ((ell + 1 > m - ell - 1) ? (ell + 1) : (m - ell - 1)) + 1;
      int64 j = 0;
      while (j <= n - m)
      {
         int64 i = ell + 1;
         while ((i < m) && (needle[i] == haystack[i + j])) i++;
         if (i >= m)
         {
            i = ell;
            while ((i >= 0) && (needle[i] == haystack[i + j])) i--;
            if (i < 0) return haystack + j;
            j += period;
         }
         else j += i - ell;
      }
   }
   return nullptr;
}

static bool StartsWith(const String & s, const String & prefix)
{
   return (prefix.Length() <= s.Length()) && (memcmp(s.Cstr(), prefix.Cstr(), prefix.Length()) == 0);
}

static bool EndsWith(const String & s, const String & suffix)
{
   // The length test must come first: otherwise the unsigned subtraction would wrap for a suffix
   // longer than the text and the pointer would leave the buffer.
   return (suffix.Length() <= s.Length()) && (memcmp(s.Cstr() + (s.Length() - suffix.Length()), suffix.Cstr(), suffix.Length()) == 0);
}

static bool Contains(const String & s, const String & part)
{
   // An empty text contains nothing, not even the empty string, while FindBytes() would report an
   // empty part as found. The prefix and suffix tests differ: there an empty text does match an
   // empty part.
   if (s.Length() == 0) return false;
   return FindBytes(reinterpret_cast<const uint8 *>(s.Cstr()), s.Length(), reinterpret_cast<const uint8 *>(part.Cstr()), part.Length()) != nullptr;
}

StringQueryFilter::~StringQueryFilter()
{
   FreeMatcher();
}

// The matcher is compiled from the operator and the value on first use, so it has to go whenever
// either changes. The pointer is cleared because Matches() takes null as the sign to compile
// again.
void StringQueryFilter::FreeMatcher()
{
   delete _matcher;
   _matcher = nullptr;
}

void StringQueryFilter::SetOperator(uint8 op)
{
   // Setting the same operator again keeps the compiled matcher, which spares a recompilation at
   // the next match.
   if (op != _op) {_op = op; FreeMatcher();}
}

void StringQueryFilter::SetValue(const String & value)
{
   if ((value.Length() != _value.Length()) || (value != _value)) {_value = value; FreeMatcher();}
}

status_t StringQueryFilter::SaveToArchive(Message & archive) const
{
   if (ValueQueryFilter::SaveToArchive(archive) != STATUS_OK) return STATUS_ERROR;
   if (archive.AddString("val", _value) != STATUS_OK) return STATUS_ERROR;
   if (archive.AddInt8("op", static_cast<int8>(_op)) != STATUS_OK) return STATUS_ERROR;
   return STATUS_OK;
}

status_t StringQueryFilter::SetFromArchive(const Message & archive)
{
   // The fields below are written directly, not through the setters, so the matcher is dropped
   // here. Doing it first also covers a restore that fails halfway: no matcher of the old pattern
   // survives beside a new value.
   FreeMatcher();
   if (ValueQueryFilter::SetFromArchive(archive) != STATUS_OK) return STATUS_ERROR;
   if (archive.FindString("val", _value) != STATUS_OK) return STATUS_ERROR;
   if (FindOperator(archive, _op) != STATUS_OK) return STATUS_ERROR;
   return STATUS_OK;
}

bool StringQueryFilter::Matches(const Message & msg, const DataNode *) const
{
   String s;
   // A missing item matches under no operator, the negative ones included: "not equal" needs an
   // item to compare.
   if (msg.FindString(GetFieldName(), GetIndex(), s) != STATUS_OK) return false;

   if ((_op == OP_SIMPLE_WILDCARD_MATCH) || (_op == OP_REGULAR_EXPRESSION_MATCH))
   {
      // Compilation is put off to the first match and its result kept, so later matches only run
      // the pattern. This makes a const method change the object.
      if (_matcher == nullptr)
      {
         const bool isSimple = (_op == OP_SIMPLE_WILDCARD_MATCH);
         _matcher = NewObject<StringMatcher>();
         if (_matcher == nullptr)
         {
            NORVEX_OUT_OF_MEMORY("../regex/QueryFilter", isSimple ? 259 : 264);
            return false;
         }
         // A pattern that does not compile matches nothing (everything when negated).
         (void) _matcher->SetPattern(_value, isSimple);
      }
      return _matcher->Match(s.Cstr());
   }

   // The two pattern operators have been dealt with, so this refuses unknown codes before they
   // could pass for case-insensitive ones in the subtraction below.
   if (_op >= NUM_STRING_OPERATORS) return false;

   String lowerS, lowerV;
   const bool ignoreCase = (_op >= OP_EQUAL_TO_IGNORECASE);
   if (ignoreCase) {lowerS = s.ToLowerCase(); lowerV = _value.ToLowerCase();}
   const String & S = ignoreCase ? lowerS : s;
   const String & V = ignoreCase ? lowerV : _value;
   // Operators 12 to 23 are 0 to 11 on lower-cased texts.
   const uint8 baseOp = ignoreCase ? static_cast<uint8>(_op - OP_EQUAL_TO_IGNORECASE) : _op;

   // strcmp() orders by unsigned byte values and ends at the first zero byte; the prefix, suffix
   // and substring tests go by the stored lengths. The last three cases swap the roles: the item
   // is looked for in the filter's value.
   switch (baseOp)
   {
      case OP_EQUAL_TO:                 return strcmp(S.Cstr(), V.Cstr()) == 0;
      case OP_LESS_THAN:                return strcmp(S.Cstr(), V.Cstr()) < 0;
      case OP_GREATER_THAN:             return strcmp(S.Cstr(), V.Cstr()) > 0;
      case OP_LESS_THAN_OR_EQUAL_TO:    return strcmp(S.Cstr(), V.Cstr()) <= 0;
      case OP_GREATER_THAN_OR_EQUAL_TO: return strcmp(S.Cstr(), V.Cstr()) >= 0;
      case OP_NOT_EQUAL_TO:             return strcmp(S.Cstr(), V.Cstr()) != 0;
      case OP_STARTS_WITH:              return StartsWith(S, V);
      case OP_ENDS_WITH:                return EndsWith(S, V);
      case OP_CONTAINS:                 return Contains(S, V);
      case OP_START_OF:                 return StartsWith(V, S);
      case OP_END_OF:                   return EndsWith(V, S);
      case OP_SUBSTRING_OF:             return Contains(V, S);
      default:                          return false;
   }
}

// ---- raw data filter ----

const uint8 * RawDataQueryFilter::Memmem(const uint8 * haystack, uint32 haystackLen, const uint8 * needle, uint32 needleLen) const
{
   return FindBytes(haystack, haystackLen, needle, needleLen);
}

status_t RawDataQueryFilter::SaveToArchive(Message & archive) const
{
   if (ValueQueryFilter::SaveToArchive(archive) != STATUS_OK) return STATUS_ERROR;
   if (archive.AddInt8("op", static_cast<int8>(_op)) != STATUS_OK) return STATUS_ERROR;
   if (AddOptionalUint32(archive, "type", _typeCode, TYPE_ANY) != STATUS_OK) return STATUS_ERROR;
   // An empty value is left out just like a missing one. Matches() treats both as zero bytes, so
   // the restored filter gives the same results.
   if ((_value()) && (_value()->GetNumBytes() > 0) &&
       (archive.AddData("val", TYPE_RAW_DATA, _value()->GetBuffer(), _value()->GetNumBytes()) != STATUS_OK)) return STATUS_ERROR;
   return STATUS_OK;
}

status_t RawDataQueryFilter::SetFromArchive(const Message & archive)
{
   // Since "val" is optional, the old value has to be cleared, or it would stay in force after
   // reading an archive that has none.
   _value.Reset();
   if (ValueQueryFilter::SetFromArchive(archive) != STATUS_OK) return STATUS_ERROR;
   if (FindOperator(archive, _op) != STATUS_OK) return STATUS_ERROR;
   _typeCode = FindOptionalUint32(archive, "type", TYPE_ANY);

   const void * data;
   uint32 numBytes;
   if (archive.FindData("val", TYPE_RAW_DATA, &data, &numBytes) == STATUS_OK)
   {
      _value = GetByteBufferFromPool(numBytes, static_cast<const uint8 *>(data));
      if (_value() == nullptr) return STATUS_ERROR;
   }
   return STATUS_OK;
}

bool RawDataQueryFilter::Matches(const Message & msg, const DataNode *) const
{
   uint32 fieldType;
   if (msg.GetInfo(GetFieldName(), &fieldType) != STATUS_OK) return false;
   if ((_typeCode != TYPE_ANY) && (fieldType != _typeCode)) return false;

   // Items are compared by the bytes they travel as. Items that hold pointers
   // or references have no such bytes, so they never match: no result may
   // depend on a memory address.
   uint8 flat[16];
   // (d) and (dl) describe the item's bytes: points and rects are flattened into the local buffer,
   // whose 16 bytes hold the four float32 components of a rect; other types use the memory
   // FindData() hands back.
   const uint8 * d = nullptr;
   uint32 dl = 0;
   switch (fieldType)
   {
      case TYPE_POINTER: case TYPE_TAG: case TYPE_MESSAGE:
         return false;

      case TYPE_POINT:
      {
         Point p;
         if (msg.FindPoint(GetFieldName(), GetIndex(), p) != STATUS_OK) return false;
         p.Flatten(flat);
         d = flat; dl = p.FlattenedSize();
      }
      break;

      case TYPE_RECT:
      {
         Rect r;
         if (msg.FindRect(GetFieldName(), GetIndex(), r) != STATUS_OK) return false;
         r.Flatten(flat);
         d = flat; dl = r.FlattenedSize();
      }
      break;

      default:
      {
         const void * data;
         // The lookup uses the field's own type, not the filter's, so it also works when the
         // filter accepts any type.
         if (msg.FindData(GetFieldName(), fieldType, GetIndex(), &data, &dl) != STATUS_OK) return false;
         d = static_cast<const uint8 *>(data);
      }
      break;
   }

   const uint8 * v = _value() ? _value()->GetData() : nullptr;
   const uint32 vl = _value() ? _value()->GetNumBytes() : 0;
   const uint32 n = (dl < vl) ? dl : vl;
   // Only the common length is compared, and with no common bytes memcmp() is not called, as a
   // pointer may be null then.
   const int cmp = (n > 0) ? memcmp(d, v, n) : 0;
   // When the common bytes agree, the shorter one is less: item "ab" against value "abc" compares
   // 2 equal bytes, and 2 < 3 makes it less.
   const bool less    = (cmp < 0) || ((cmp == 0) && (dl < vl));
   const bool greater = (cmp > 0) || ((cmp == 0) && (dl > vl));
   const bool equal   = (dl == vl) && (cmp == 0);

   switch (_op)
   {
      case OP_EQUAL_TO:                 return equal;
      case OP_LESS_THAN:                return less;
      case OP_GREATER_THAN:             return greater;
      case OP_LESS_THAN_OR_EQUAL_TO:    return !greater;
      case OP_GREATER_THAN_OR_EQUAL_TO: return !less;
      case OP_NOT_EQUAL_TO:             return !equal;
      case OP_STARTS_WITH:              return (vl <= dl) && ((vl == 0) || (memcmp(d, v, vl) == 0));
      // The length test guards the subtraction against wrapping, and the test for zero keeps a
      // null value pointer away from memcmp().
      case OP_ENDS_WITH:                return (vl <= dl) && ((vl == 0) || (memcmp(d + (dl - vl), v, vl) == 0));
      case OP_CONTAINS:                 return Memmem(d, dl, v, vl) != nullptr;
      case OP_START_OF:                 return (dl <= vl) && ((dl == 0) || (memcmp(v, d, dl) == 0));
      case OP_END_OF:                   return (dl <= vl) && ((dl == 0) || (memcmp(v + (vl - dl), d, dl) == 0));
      case OP_SUBSTRING_OF:             return Memmem(v, vl, d, dl) != nullptr;
      default:                          return false;
   }
}

// ---- numeric filters ----

namespace {

// Maps a value type to the message calls that store and fetch it, so that the numeric filter needs
// a single body. The general template has no definition: a type without a specialization does not
// compile.
template <typename T> struct NumericAccess;
// (Name) is pasted into the call names, so Int32 yields AddInt32() and FindInt32(). Point and Rect
// are written out below because their lookups take the result by reference, not by pointer.
#define NORVEX_NUMERIC_ACCESS(T, Name) \
   template <> struct NumericAccess<T> { \
      static status_t Add(Message & m, const char * n, const T & v) {return m.Add##Name(n, v);} \
      static status_t Find(const Message & m, const String & n, uint32 i, T & v) {return m.Find##Name(n, i, &v);} \
      static T Zero() {return T();} \
   };
NORVEX_NUMERIC_ACCESS(bool,   Bool)
NORVEX_NUMERIC_ACCESS(double, Double)
NORVEX_NUMERIC_ACCESS(float,  Float)
NORVEX_NUMERIC_ACCESS(int64,  Int64)
NORVEX_NUMERIC_ACCESS(int32,  Int32)
NORVEX_NUMERIC_ACCESS(int16,  Int16)
NORVEX_NUMERIC_ACCESS(int8,   Int8)
#undef NORVEX_NUMERIC_ACCESS
template <> struct NumericAccess<Point> {
   static status_t Add(Message & m, const char * n, const Point & v) {return m.AddPoint(n, v);}
   static status_t Find(const Message & m, const String & n, uint32 i, Point & v) {return m.FindPoint(n, i, v);}
   static Point Zero() {return Point(0.0f, 0.0f);}
};
template <> struct NumericAccess<Rect> {
   static status_t Add(Message & m, const char * n, const Rect & v) {return m.AddRect(n, v);}
   static status_t Find(const Message & m, const String & n, uint32 i, Rect & v) {return m.FindRect(n, i, v);}
   static Rect Zero() {return Rect(0.0f, 0.0f, 0.0f, 0.0f);}  // (a default Rect is 0, 0, -1, -1)
};

// The codes match the operator order of the numeric filters. Each case uses its own C++ operator
// instead of negating another, so with a floating-point NaN the ordering cases are all false and
// only "not equal" is true.
template <typename T> bool Compare(uint8 op, const T & i, const T & v)
{
   switch (op)
   {
      case 0: return i == v;
      case 1: return i < v;
      case 2: return i > v;
      case 3: return i <= v;
      case 4: return i >= v;
      case 5: return i != v;
      default: return false;
   }
}

// Points and rects compare component by component: the first component that
// differs decides the ordering operators.
template <uint32 N> bool CompareTuple(uint8 op, const Tuple<N, float32> & i, const Tuple<N, float32> & v)
{
   // Equality is settled first, as "equal" and "not equal" need all components, while the ordering
   // operators are decided by one.
   bool equal = true;
   for (uint32 c = 0; c < N; c++) if (!(i[c] == v[c])) {equal = false; break;}
   if ((op == 0) || (op == 5)) return (op == 0) ? equal : !equal;
   if (op > 5) return false;
   for (uint32 c = 0; c < N; c++)
   {
      // (1, 5) is less than (2, 0) because 1 < 2 decides; for (1, 5) and (1, 3) the second
      // component decides.
      if (i[c] != v[c]) return Compare(op, i[c], v[c]);
   }
   // No component differs here, so of the ordering operators only "less or equal" and "greater or
   // equal" hold.
   return (op == 3) || (op == 4);
}
// These specializations must stand before the filter's Matches() is instantiated below; otherwise
// the general Compare() would already have been chosen for the two types.
template <> bool Compare<Point>(uint8 op, const Point & i, const Point & v) {return CompareTuple<2>(op, i, v);}
template <> bool Compare<Rect>(uint8 op, const Rect & i, const Rect & v) {return CompareTuple<4>(op, i, v);}

}  // namespace

template <typename T, uint32 ItemTypeCode, uint32 FilterTypeCode>
NumericQueryFilter<T, ItemTypeCode, FilterTypeCode>::NumericQueryFilter() : _value(NumericAccess<T>::Zero()), _op(OP_EQUAL_TO)
{
   // empty
}

template <typename T, uint32 ItemTypeCode, uint32 FilterTypeCode>
status_t NumericQueryFilter<T, ItemTypeCode, FilterTypeCode>::SaveToArchive(Message & archive) const
{
   if (ValueQueryFilter::SaveToArchive(archive) != STATUS_OK) return STATUS_ERROR;
   if (archive.AddInt8("op", static_cast<int8>(_op)) != STATUS_OK) return STATUS_ERROR;
   return NumericAccess<T>::Add(archive, "val", _value);
}

template <typename T, uint32 ItemTypeCode, uint32 FilterTypeCode>
status_t NumericQueryFilter<T, ItemTypeCode, FilterTypeCode>::SetFromArchive(const Message & archive)
{
   if (ValueQueryFilter::SetFromArchive(archive) != STATUS_OK) return STATUS_ERROR;
   if (FindOperator(archive, _op) != STATUS_OK) return STATUS_ERROR;
   // Unlike the optional fields, a missing "val" fails the restore; there is no default to fall
   // back on.
   return NumericAccess<T>::Find(archive, "val", 0, _value);
}

template <typename T, uint32 ItemTypeCode, uint32 FilterTypeCode>
bool NumericQueryFilter<T, ItemTypeCode, FilterTypeCode>::Matches(const Message & msg, const DataNode *) const
{
   T item;
   if (NumericAccess<T>::Find(msg, GetFieldName(), GetIndex(), item) != STATUS_OK) return false;
   return Compare<T>(_op, item, _value);
}

// The member bodies are in this source file, so other files can link only against the
// instantiations listed here. A new numeric type needs a line here, a NumericAccess specialization
// and a case in the factory.
template class NumericQueryFilter<bool,   TYPE_BOOL,   QUERY_FILTER_TYPE_BOOL>;
template class NumericQueryFilter<double, TYPE_DOUBLE, QUERY_FILTER_TYPE_DOUBLE>;
template class NumericQueryFilter<float,  TYPE_FLOAT,  QUERY_FILTER_TYPE_FLOAT>;
template class NumericQueryFilter<int64,  TYPE_INT64,  QUERY_FILTER_TYPE_INT64>;
template class NumericQueryFilter<int32,  TYPE_INT32,  QUERY_FILTER_TYPE_INT32>;
template class NumericQueryFilter<int16,  TYPE_INT16,  QUERY_FILTER_TYPE_INT16>;
template class NumericQueryFilter<int8,   TYPE_INT8,   QUERY_FILTER_TYPE_INT8>;
template class NumericQueryFilter<Point,  TYPE_POINT,  QUERY_FILTER_TYPE_POINT>;
template class NumericQueryFilter<Rect,   TYPE_RECT,   QUERY_FILTER_TYPE_RECT>;

// ---- factories ----

// Restoring an archive recurses through the factory for every "kid"; the
// depth counter bounds that walk whatever a peer nests.
static uint32 _createDepth = 0;

Ref<QueryFilter> QueryFilterFactory::CreateQueryFilter(const Message & archive) const
{
   // The outermost filter enters at depth 0, so a limit of 3 would allow a filter, its child and
   // its grandchild, and refuse the next level. The refusal reaches the parent as an empty
   // reference, which fails each level in turn: the whole restore is refused, not just the deep
   // part.
   if (_createDepth >= QUERY_FILTER_MAX_NESTING_DEPTH) return Ref<QueryFilter>();

   Ref<QueryFilter> filter = CreateQueryFilter(archive.what);
   if (filter() == nullptr) return filter;

   _createDepth++;
   const status_t ret = filter()->SetFromArchive(archive);
   // Lowered before the result is examined, so a failed restore leaves the counter as it was; a
   // missed decrement would shrink the depth left for later restores.
   _createDepth--;
   return (ret == STATUS_OK) ? filter : Ref<QueryFilter>();
}

template <class F> static Ref<QueryFilter> NewFilter()
{
   QueryFilter * f = NewObject<F>();
   if (f == nullptr) NORVEX_OUT_OF_MEMORY("../regex/QueryFilter", 406);
   return Ref<QueryFilter>(f);
}

// Gives a filter in its default state, to be filled by SetFromArchive(). An unknown code gives an
// empty reference, which the caller takes as a refused archive. A new filter class has to be added
// here to be restorable.
Ref<QueryFilter> NorvexQueryFilterFactory::CreateQueryFilter(uint32 typeCode) const
{
   switch (typeCode)
   {
      case QUERY_FILTER_TYPE_WHATCODE:    return NewFilter<WhatCodeQueryFilter>();
      case QUERY_FILTER_TYPE_VALUEEXISTS: return NewFilter<ValueExistsQueryFilter>();
      case QUERY_FILTER_TYPE_BOOL:        return NewFilter<BoolQueryFilter>();
      case QUERY_FILTER_TYPE_DOUBLE:      return NewFilter<DoubleQueryFilter>();
      case QUERY_FILTER_TYPE_FLOAT:       return NewFilter<FloatQueryFilter>();
      case QUERY_FILTER_TYPE_INT64:       return NewFilter<Int64QueryFilter>();
      case QUERY_FILTER_TYPE_INT32:       return NewFilter<Int32QueryFilter>();
      case QUERY_FILTER_TYPE_INT16:       return NewFilter<Int16QueryFilter>();
      case QUERY_FILTER_TYPE_INT8:        return NewFilter<Int8QueryFilter>();
      case QUERY_FILTER_TYPE_POINT:       return NewFilter<PointQueryFilter>();
      case QUERY_FILTER_TYPE_RECT:        return NewFilter<RectQueryFilter>();
      case QUERY_FILTER_TYPE_STRING:      return NewFilter<StringQueryFilter>();
      case QUERY_FILTER_TYPE_MESSAGE:     return NewFilter<MessageQueryFilter>();
      case QUERY_FILTER_TYPE_RAWDATA:     return NewFilter<RawDataQueryFilter>();
      case QUERY_FILTER_TYPE_NANDNOT:     return NewFilter<NandNotQueryFilter>();
      case QUERY_FILTER_TYPE_ANDOR:       return NewFilter<AndOrQueryFilter>();
      case QUERY_FILTER_TYPE_XOR:         return NewFilter<XorQueryFilter>();
      default:                            return Ref<QueryFilter>();
   }
}

// The built-in factory and the custom-factory slot live in static storage that
// is never destroyed, so a filter made or restored during static destruction
// still finds them; neither allocates.
static NorvexQueryFilterFactory & DefaultFactory()
{
   alignas(NorvexQueryFilterFactory) static unsigned char storage[sizeof(NorvexQueryFilterFactory)];
   // The function-local static runs the placement new once, on first use. Only the pointer is a
   // static object with a lifetime, and it has no destructor to run at exit.
   static NorvexQueryFilterFactory * f = new (storage) NorvexQueryFilterFactory;
   return *f;
}

static Ref<QueryFilterFactory> & CustomFactory()
{
   alignas(Ref<QueryFilterFactory>) static unsigned char storage[sizeof(Ref<QueryFilterFactory>)];
   static Ref<QueryFilterFactory> * r = new (storage) Ref<QueryFilterFactory>;
   return *r;
}

Ref<QueryFilterFactory> GetGlobalQueryFilterFactory()
{
   const Ref<QueryFilterFactory> & custom = CustomFactory();
   // A custom factory takes precedence. The built-in one lies in static storage, so no reference
   // to it may ever delete it.
   return custom() ? custom : Ref<QueryFilterFactory>(&DefaultFactory(), false);
}

// Setting an empty reference brings the built-in factory back. The change also applies to children
// of a restore in progress, as the global factory is asked anew for each child.
void SetGlobalQueryFilterFactory(const Ref<QueryFilterFactory> & factory)
{
   CustomFactory() = factory;
}

}  // namespace norvex
