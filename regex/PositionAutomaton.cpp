/*
 * Turns an expression in the engine syntax into the bit tables that Match() runs on. Build() drops
 * the old tables and hands the text to a builder, which parses it into a node tree, counts the
 * positions the tree expands to, and only then allocates arrays of that size and walks the tree
 * again to number the positions and collect their follow sets. The builder copies the result into
 * tables that the automaton owns, so its own arrays can go with it. Match() keeps one set of live
 * positions and moves it on once per text byte. Without a successful Build() the tables are null
 * and Match() answers false.
 */
#include "regex/PositionAutomaton.h"

#include <cstring>

#include "util/Queue.h"

namespace norvex {

namespace {

// Rounded up to whole words: 384 positions give (384 + 63) / 64 = 6. Match() sizes its two sets on
// the stack with this, so it needs no allocation.
constexpr uint32 MAX_WORDS = (POSITION_AUTOMATON_MAX_POSITIONS + 63) / 64;

// Deeper than the translation ever writes (its groups plus the groups around stacked counts).
constexpr uint32 MAX_PARSE_DEPTH = 300;

// A position set of the largest size. Nothing here zeroes it on creation, so Clear() has to come
// before the first Or() or Set().
struct Bits
{
   uint64 w[MAX_WORDS];
   void Clear() {memset(w, 0, sizeof(w));}
   void Or(const Bits & o) {for (uint32 i = 0; i < MAX_WORDS; i++) w[i] |= o.w[i];}
   void Set(uint32 p) {w[p >> 6] |= (static_cast<uint64>(1) << (p & 63));}
};

// One bit per byte value: byte c is bit (c & 63) of word (c >> 6), so "a" (97) is bit 33 of word
// 1.
struct ByteBits
{
   uint64 w[4];
};

enum NodeType {NODE_ALT, NODE_SEQ, NODE_LEAF, NODE_REPEAT};

// Nodes refer to each other by index, because the queue that holds them grows while parsing goes
// on. "ab|c" becomes an ALT whose child is the SEQ of a and b, and that SEQ's next is the SEQ of
// c.
struct Node
{
   uint8 type;
   uint32 child;   // first child (ALT: its SEQs; SEQ: its items; REPEAT: the repeated item); NO_NODE when none
   uint32 next;    // next sibling
   int32 lo, hi;   // REPEAT counts; hi -1 without bound
   uint32 set;     // LEAF: index into the leaf sets
};

constexpr uint32 NO_NODE = 0xFFFFFFFF;

// First, last and empty-match facts of a part of the expression.
struct Info
{
   // Positions that can take the first byte of a match of this part, and those that can take its
   // final byte. "ab?" with positions 0 and 1 has first {0} and last {0, 1}, and is not nullable.
   Bits first, last;
   bool nullable;
};

}  // anonymous namespace

// Reads the engine syntax into a small tree, then numbers the positions with
// counted repetitions multiplied out and collects their follow sets.
class PositionAutomatonBuilder
{
public:
   explicit PositionAutomatonBuilder(const char * expr) : _expr(expr), _pos(0), _end(0), _depth(0), _nodes(16), _sets(nullptr), _numSets(0), _numPositions(0), _follow(nullptr), _positionSets(nullptr) {}
   ~PositionAutomatonBuilder()
   {
      delete [] _sets;
      delete [] _follow;
      delete [] _positionSets;
   }

   status_t Run(PositionAutomaton & a)
   {
      const uint64 len = strlen(_expr);
      // Keeps every offset within 32 bits, so the casts of lengths to uint32 lose nothing.
      if (len > 16 * 1024 * 1024) return STATUS_ERROR;
      _sets = NewArray<ByteBits>(POSITION_AUTOMATON_MAX_POSITIONS);
      if (_sets == nullptr) return STATUS_ERROR;

      bool anchoredStart = false, anchoredEnd = false;
      uint64 bodyEnd = len;
      if (_expr[0] == '^') {anchoredStart = true; _pos = 1;}
      // The test against _pos keeps a lone "^" from being looked at twice. For "^$" the body runs
      // from 1 to 1: it is empty, has no positions and is nullable.
      if ((len > static_cast<uint64>(_pos)) && (_expr[len - 1] == '$') && ((len < 2) || (_expr[len - 2] != '\\'))) {anchoredEnd = true; bodyEnd = len - 1;}
      _end = static_cast<uint32>(bodyEnd);

      uint32 root;
      if (ParseAlternatives(root) != STATUS_OK) return STATUS_ERROR;
      // A ")" without its group stops the top-level parse early and is caught here.
      if (_pos != _end) return STATUS_ERROR;
      if (((anchoredStart) || (anchoredEnd)) && (_nodes[_nodes[root].child].next != NO_NODE)) return STATUS_ERROR;  // "^a|b": the anchor is not on the whole

      // Has to run before BuildInfo(): the count sizes the arrays that BuildInfo() indexes by
      // position number, and the depth limit of this walk also stands in for BuildInfo(), which
      // has none.
      const uint64 count = CountPositions(root, 0);
      if (count > POSITION_AUTOMATON_MAX_POSITIONS) return STATUS_ERROR;
      // The extra element keeps the size above zero for an expression without positions, such as
      // "^$".
      _follow = NewArray<Bits>(count + 1);
      _positionSets = NewArray<uint32>(count + 1);
      if ((_follow == nullptr) || (_positionSets == nullptr)) return STATUS_ERROR;
      for (uint64 i = 0; i <= count; i++) _follow[i].Clear();

      Info info;
      BuildInfo(root, info, 0);
      if (_numPositions != count) return STATUS_ERROR;  // cannot happen: both walks expand alike
      return Fill(a, info, anchoredStart, anchoredEnd);
   }

private:
   uint32 NewNode(uint8 type)
   {
      Node n;
      n.type = type;
      n.child = n.next = NO_NODE;
      n.lo = n.hi = 0;
      n.set = 0;
      if ((_nodes.GetNumItems() >= NO_NODE - 1) || (_nodes.AddTail(n) != STATUS_OK)) return NO_NODE;
      return _nodes.GetNumItems() - 1;
   }

   // Returns the zero byte at _end, not at the end of the string, so the parser never sees a final
   // "$" that Run() has taken off.
   char Peek() const {return (_pos < _end) ? _expr[_pos] : '\0';}

   // Stops at ")" or at the end without consuming it; ParseAtom() then checks for the one and
   // Run() for the other. An empty branch still gets a SEQ, one without items, which BuildInfo()
   // finds nullable, so "(a|)" also matches the empty text.
   status_t ParseAlternatives(uint32 & out)
   {
      if (++_depth > MAX_PARSE_DEPTH) return STATUS_ERROR;
      out = NewNode(NODE_ALT);
      if (out == NO_NODE) return STATUS_ERROR;
      uint32 lastSeq = NO_NODE;
      while (true)
      {
         const uint32 seq = NewNode(NODE_SEQ);
         if (seq == NO_NODE) return STATUS_ERROR;
         if (lastSeq == NO_NODE) _nodes[out].child = seq;
                            else _nodes[lastSeq].next = seq;
         lastSeq = seq;
         uint32 lastItem = NO_NODE;
         while ((Peek() != '\0') && (Peek() != '|') && (Peek() != ')'))
         {
            uint32 item;
            if (ParseItem(item) != STATUS_OK) return STATUS_ERROR;
            if (lastItem == NO_NODE) _nodes[seq].child = item;
                                else _nodes[lastItem].next = item;
            lastItem = item;
         }
         if (Peek() != '|') break;
         _pos++;
      }
      _depth--;
      return STATUS_OK;
   }

   static int HexValue(char c)
   {
      if ((c >= '0') && (c <= '9')) return c - '0';
      if ((c >= 'a') && (c <= 'f')) return c - 'a' + 10;
      return -1;
   }

   // "\x{hh}"
   status_t ParseHexByte(uint32 & c)
   {
      // The form has a fixed width of six characters with two lower-case digits: "\x{4a}" gives 4
      // * 16 + 10 = 74.
      if ((_pos + 6 > _end) || (strncmp(_expr + _pos, "\\x{", 3) != 0) || (_expr[_pos + 5] != '}')) return STATUS_ERROR;
      const int h = HexValue(_expr[_pos + 3]), l = HexValue(_expr[_pos + 4]);
      if ((h < 0) || (l < 0)) return STATUS_ERROR;
      c = static_cast<uint32>(h * 16 + l);
      _pos += 6;
      return STATUS_OK;
   }

   status_t NewLeaf(uint32 & out, ByteBits & set)
   {
      if (_numSets >= POSITION_AUTOMATON_MAX_POSITIONS) return STATUS_ERROR;  // more positions than taken anyway
      out = NewNode(NODE_LEAF);
      if (out == NO_NODE) return STATUS_ERROR;
      _sets[_numSets] = set;
      _nodes[out].set = _numSets++;
      return STATUS_OK;
   }

   static void AddByte(ByteBits & s, uint32 c) {s.w[(c >> 6) & 3] |= (static_cast<uint64>(1) << (c & 63));}

   status_t ParseAtom(uint32 & out)
   {
      ByteBits set;
      memset(&set, 0, sizeof(set));
      const char c = Peek();
      if (c == '(')
      {
         _pos++;
         if (ParseAlternatives(out) != STATUS_OK) return STATUS_ERROR;
         if (Peek() != ')') return STATUS_ERROR;
         _pos++;
         return STATUS_OK;
      }
      if (c == '.')
      {
         _pos++;
         for (uint32 i = 0; i < 4; i++) set.w[i] = ~static_cast<uint64>(0);
         return NewLeaf(out, set);
      }
      if (c == '[')
      {
         _pos++;
         const bool negated = (Peek() == '^');
         if (negated) _pos++;
         // An unclosed class cannot keep this loop running: at the end Peek() gives the zero byte
         // and ParseHexByte() fails.
         while (Peek() != ']')
         {
            uint32 lo, hi;
            if (ParseHexByte(lo) != STATUS_OK) return STATUS_ERROR;
            hi = lo;
            if (Peek() == '-')
            {
               _pos++;
               if ((ParseHexByte(hi) != STATUS_OK) || (hi < lo)) return STATUS_ERROR;
            }
            for (uint32 b = lo; b <= hi; b++) AddByte(set, b);
         }
         _pos++;
         // "[^\x{00}-\x{ff}]" ends up with no bit set. Its position is still numbered but can
         // never become live.
         if (negated) for (uint32 i = 0; i < 4; i++) set.w[i] = ~set.w[i];
         return NewLeaf(out, set);
      }
      if (c == '\\')
      {
         uint32 b;
         if (ParseHexByte(b) != STATUS_OK) return STATUS_ERROR;  // "\b", "\B": anchors this automaton does not take
         AddByte(set, b);
         return NewLeaf(out, set);
      }
      if (((c >= '0') && (c <= '9')) || ((c >= 'a') && (c <= 'z')) || ((c >= 'A') && (c <= 'Z')))
      {
         _pos++;
         AddByte(set, static_cast<uint8>(c));
         return NewLeaf(out, set);
      }
      return STATUS_ERROR;  // an inner anchor, or anything else
   }

   status_t ParseNumber(int32 & n)
   {
      if ((Peek() < '0') || (Peek() > '9')) return STATUS_ERROR;
      n = 0;
      while ((Peek() >= '0') && (Peek() <= '9'))
      {
         n = n * 10 + (Peek() - '0');
         // Tested after each digit, so the next multiplication starts from at most 100000 and
         // stays well inside 32 bits.
         if (n > 100000) return STATUS_ERROR;
         _pos++;
      }
      return STATUS_OK;
   }

   // Each operator wraps everything read so far, so stacked ones nest: "a{2}{3}" is a REPEAT of 3
   // around a REPEAT of 2 around the leaf, six positions in all.
   status_t ParseItem(uint32 & out)
   {
      if (ParseAtom(out) != STATUS_OK) return STATUS_ERROR;
      while (true)
      {
         const char c = Peek();
         int32 lo, hi;
         if (c == '*')      {lo = 0; hi = -1; _pos++;}
         else if (c == '+') {lo = 1; hi = -1; _pos++;}
         else if (c == '?') {lo = 0; hi = 1;  _pos++;}
         else if (c == '{')
         {
            _pos++;
            if (ParseNumber(lo) != STATUS_OK) return STATUS_ERROR;
            hi = lo;
            if (Peek() == ',')
            {
               _pos++;
               if (Peek() == '}') hi = -1;
               else if (ParseNumber(hi) != STATUS_OK) return STATUS_ERROR;
            }
            if (Peek() != '}') return STATUS_ERROR;
            _pos++;
         }
         else return STATUS_OK;
         const uint32 rep = NewNode(NODE_REPEAT);
         if (rep == NO_NODE) return STATUS_ERROR;
         _nodes[rep].child = out;
         _nodes[rep].lo = lo;
         _nodes[rep].hi = hi;
         out = rep;
      }
   }

   // Positions once counted repetitions are multiplied out, saturating above the maximum.
   uint64 CountPositions(uint32 n, uint32 depth) const
   {
      if (depth > MAX_PARSE_DEPTH) return POSITION_AUTOMATON_MAX_POSITIONS + 1;
      const Node & node = _nodes[n];
      uint64 total = 0;
      switch (node.type)
      {
         case NODE_LEAF: return 1;
         case NODE_REPEAT:
         {
            const uint64 one = CountPositions(node.child, depth + 1);
            // "a{2,5}" needs five copies, "a{2,}" two because the second one loops, and "a*" one.
            // BuildInfo() has to make exactly as many, or the arrays sized from this count no
            // longer fit.
            const uint64 copies = (node.hi < 0) ? ((node.lo > 0) ? node.lo : 1) : node.hi;
            total = one * copies;
         }
         break;
         default:
            for (uint32 c = node.child; c != NO_NODE; c = _nodes[c].next)
            {
               total += CountPositions(c, depth + 1);
               if (total > POSITION_AUTOMATON_MAX_POSITIONS) break;
            }
         break;
      }
      return (total > POSITION_AUTOMATON_MAX_POSITIONS) ? POSITION_AUTOMATON_MAX_POSITIONS + 1 : total;
   }

   void AddFollow(const Bits & from, const Bits & to)
   {
      for (uint32 p = 0; p < _numPositions; p++) if ((from.w[p >> 6] >> (p & 63)) & 1) _follow[p].Or(to);
   }

   // out = a then b
   void Concat(Info & a, const Info & b)
   {
      // Must come before a.last changes, since it links the end of the left part alone to the
      // start of the right one. In "ab?c" the left part "ab?" has last {0, 1}, so both positions
      // get 2 as a follower.
      AddFollow(a.last, b.first);
      if (a.nullable) a.first.Or(b.first);
      if (b.nullable) a.last.Or(b.last);
                 else a.last = b.last;
      a.nullable = ((a.nullable) && (b.nullable));
   }

   void BuildInfo(uint32 n, Info & out, uint32 depth)
   {
      const Node & node = _nodes[n];
      out.first.Clear();
      out.last.Clear();
      switch (node.type)
      {
         case NODE_LEAF:
         {
            const uint32 p = _numPositions++;
            // Copies of a repeated leaf get numbers of their own but share one byte set: "a{3}"
            // makes three positions that all point to the same entry.
            _positionSets[p] = node.set;
            out.first.Set(p);
            out.last.Set(p);
            out.nullable = false;
         }
         break;

         case NODE_SEQ:
            // Nullable with empty first and last sets is the neutral start for Concat(): joining
            // the first item to it yields that item's own facts.
            out.nullable = true;
            for (uint32 c = node.child; c != NO_NODE; c = _nodes[c].next)
            {
               Info item;
               BuildInfo(c, item, depth + 1);
               Concat(out, item);
            }
         break;

         case NODE_ALT:
            out.nullable = false;
            for (uint32 c = node.child; c != NO_NODE; c = _nodes[c].next)
            {
               Info alt;
               BuildInfo(c, alt, depth + 1);
               out.first.Or(alt.first);
               out.last.Or(alt.last);
               if (alt.nullable) out.nullable = true;
            }
         break;

         case NODE_REPEAT:
         {
            // lo copies, then either one looping copy (no upper bound) or hi - lo optional ones
            out.nullable = true;
            // Without an upper bound the last required copy is the looping one, so "a{3,}" makes
            // two plain copies and one loop.
            const int32 mandatory = (node.hi < 0) ? ((node.lo > 0) ? node.lo - 1 : 0) : node.lo;
            for (int32 i = 0; i < mandatory; i++)
            {
               Info copy;
               BuildInfo(node.child, copy, depth + 1);
               Concat(out, copy);
            }
            if (node.hi < 0)
            {
               Info loop;
               BuildInfo(node.child, loop, depth + 1);
               // Leads from the end of the copy back to its start; this link is what lets one copy
               // stand for any number of rounds.
               AddFollow(loop.last, loop.first);
               if (node.lo == 0) loop.nullable = true;
               Concat(out, loop);
            }
            else
            {
               for (int32 i = node.lo; i < node.hi; i++)
               {
                  Info copy;
                  BuildInfo(node.child, copy, depth + 1);
                  // Each extra copy may be skipped, so "a{1,3}" is built as "aa?a?" and all three
                  // positions are in its last set.
                  copy.nullable = true;
                  Concat(out, copy);
               }
            }
         }
         break;
      }
   }

   status_t Fill(PositionAutomaton & a, const Info & info, bool anchoredStart, bool anchoredEnd)
   {
      const uint32 m = _numPositions;
      const uint32 words = (m + 63) / 64;
      const uint32 chunks = (m + 7) / 8;
      // At least one word even without positions, so that _byteMasks is not null; Match() takes
      // null to mean that nothing was built.
      const uint32 w = (words > 0) ? words : 1;
      a._byteMasks = NewArray<uint64>(256 * static_cast<uint64>(w));
      a._first     = NewArray<uint64>(w);
      a._last      = NewArray<uint64>(w);
      a._follow    = (chunks > 0) ? NewArray<uint64>(static_cast<uint64>(chunks) * 256 * w) : nullptr;
      // Tables allocated before the failure already belong to the automaton, and Build() frees
      // them with Clear().
      if ((a._byteMasks == nullptr) || (a._first == nullptr) || (a._last == nullptr) || ((chunks > 0) && (a._follow == nullptr))) return STATUS_ERROR;

      memset(a._byteMasks, 0, 256 * sizeof(uint64) * w);
      for (uint32 p = 0; p < m; p++)
      {
         const ByteBits & s = _sets[_positionSets[p]];
         for (uint32 c = 0; c < 256; c++) if ((s.w[c >> 6] >> (c & 63)) & 1) a._byteMasks[c * w + (p >> 6)] |= (static_cast<uint64>(1) << (p & 63));
      }
      for (uint32 i = 0; i < w; i++) {a._first[i] = info.first.w[i]; a._last[i] = info.last.w[i];}
      for (uint32 k = 0; k < chunks; k++)
      {
         uint64 * t = a._follow + static_cast<uint64>(k) * 256 * w;
         for (uint32 i = 0; i < w; i++) t[i] = 0;
         for (uint32 v = 1; v < 256; v++)
         {
            const uint32 low = static_cast<uint32>(__builtin_ctz(v));
            const uint32 p = 8 * k + low;
            // Entry v is the follow set of its lowest position joined with the entry for the
            // remaining bits, a smaller number and so already filled in. In chunk 1, entry 6 joins
            // the follow set of position 9 with entry 4, which is that of position 10.
            const uint64 * rest = t + (v & (v - 1)) * w;
            // The last chunk may be only partly used: with 10 positions, numbers 10 to 15 have no
            // follow set and add nothing.
            for (uint32 i = 0; i < w; i++) t[v * w + i] = rest[i] | ((p < m) ? _follow[p].w[i] : 0);
         }
      }
      a._numPositions  = m;
      a._numWords      = w;
      a._numChunks     = chunks;
      a._anchoredStart = anchoredStart;
      a._anchoredEnd   = anchoredEnd;
      a._nullable      = info.nullable;
      return STATUS_OK;
   }

   const char * _expr;
   uint32 _pos;
   uint32 _end;
   uint32 _depth;
   Queue<Node> _nodes;
   ByteBits * _sets;
   uint32 _numSets;
   uint32 _numPositions;
   Bits * _follow;
   uint32 * _positionSets;
};

PositionAutomaton::PositionAutomaton()
   : _numPositions(0), _numWords(0), _numChunks(0), _anchoredStart(false), _anchoredEnd(false), _nullable(false), _byteMasks(nullptr), _first(nullptr), _last(nullptr), _follow(nullptr)
{
   // empty
}

void PositionAutomaton::Clear()
{
   delete [] _byteMasks;
   delete [] _first;
   delete [] _last;
   delete [] _follow;
   _byteMasks = _first = _last = _follow = nullptr;
   _numPositions = _numWords = _numChunks = 0;
   _anchoredStart = _anchoredEnd = _nullable = false;
}

uint64 PositionAutomaton::GetTableBytes() const
{
   // With 384 positions this is (48 * 256 + 256 + 2) * 6 * 8 = 602208 bytes; after Clear() it is
   // 0, because _numWords is.
   return (static_cast<uint64>(_numChunks) * 256 + 256 + 2) * _numWords * sizeof(uint64);
}

status_t PositionAutomaton::Build(const char * expr)
{
   Clear();
   if (expr == nullptr) return STATUS_ERROR;
   PositionAutomatonBuilder builder(expr);
   if (builder.Run(*this) != STATUS_OK)
   {
      Clear();
      return STATUS_ERROR;
   }
   return STATUS_OK;
}

bool PositionAutomaton::Match(const char * text, uint64 len) const
{
   if (_byteMasks == nullptr) return false;
   // An empty match is enough unless both ends are anchored: "a*" finds one anywhere, "^a*" at the
   // start and "a*$" at the end. "^a*$" still has to check every byte of a text that is not empty.
   if ((_nullable) && ((!_anchoredStart) || (!_anchoredEnd) || (len == 0))) return true;

   const uint32 w = _numWords;
   uint64 live[MAX_WORDS], next[MAX_WORDS];
   for (uint32 i = 0; i < w; i++) live[i] = 0;
   const uint8 * s = reinterpret_cast<const uint8 *>(text);
   for (uint64 pos = 0; pos < len; pos++)
   {
      for (uint32 i = 0; i < w; i++) next[i] = 0;
      for (uint32 word = 0; word < w; word++)
      {
         uint64 bits = live[word];
         while (bits)
         {
            // Takes the eight positions around the lowest live one together and clears them, so
            // each chunk with live positions costs one lookup per byte and an empty one costs
            // none.
            const uint32 byteIndex = static_cast<uint32>(__builtin_ctzll(bits)) >> 3;
            const uint32 v = static_cast<uint32>((bits >> (8 * byteIndex)) & 0xff);
            bits &= ~(static_cast<uint64>(0xff) << (8 * byteIndex));
            const uint64 * t = _follow + (static_cast<uint64>(word * 8 + byteIndex) * 256 + v) * w;
            for (uint32 i = 0; i < w; i++) next[i] |= t[i];
         }
      }
      // Without a start anchor a new attempt begins at every byte, alongside those already under
      // way.
      if ((!_anchoredStart) || (pos == 0)) for (uint32 i = 0; i < w; i++) next[i] |= _first[i];

      // Keeps only the candidates whose set holds this byte. For "ab" on "xab", "x" leaves
      // nothing, "a" leaves {0} and "b" leaves {1}, which is in the last set.
      const uint64 * mask = _byteMasks + s[pos] * w;
      uint64 any = 0, hit = 0;
      for (uint32 i = 0; i < w; i++)
      {
         live[i] = next[i] & mask[i];
         any |= live[i];
         hit |= live[i] & _last[i];
      }
      if ((hit) && (!_anchoredEnd)) return true;
      if ((any == 0) && (_anchoredStart)) return false;  // nothing left, and nothing may start later
   }
   // Without an end anchor a hit would have returned inside the loop. With one, only the positions
   // live after the final byte count; for an empty text there are none.
   if (!_anchoredEnd) return false;
   uint64 hit = 0;
   for (uint32 i = 0; i < w; i++) hit |= live[i] & _last[i];
   return hit != 0;
}

}  // namespace norvex
