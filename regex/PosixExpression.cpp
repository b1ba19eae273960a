/*
 * Rewrites a POSIX extended expression into the syntax of the expression engine and refuses what
 * it cannot carry over. TranslatePosixExpression() runs a Translator whose methods descend from
 * alternatives to branches to items, move one shared offset through the input and write straight
 * to one OutputText. Bracket expressions and class escapes are first gathered in a ByteSet, so
 * named classes and collating symbols never reach the output. Each item also reports a size
 * multiplied by its counts, so an expression that would expand too far is refused while it is
 * being read. The caller's string is extended only after the whole input has been accepted.
 */
#include "regex/PosixExpression.h"

#include <cstdio>
#include <cstring>

namespace norvex {

namespace {

// The largest count the platform engine accepts in "{m,n}".
constexpr int64 PLATFORM_DUP_MAX = 0x7fff;

// These tests are spelled out by value, so the locale the process runs in cannot change what a
// class holds. Bytes above 127 pass none of them.
bool IsDigit(uint32 c) {return (c >= '0') && (c <= '9');}
bool IsUpper(uint32 c) {return (c >= 'A') && (c <= 'Z');}
bool IsLower(uint32 c) {return (c >= 'a') && (c <= 'z');}
bool IsAlpha(uint32 c) {return (IsUpper(c)) || (IsLower(c));}
bool IsAlnum(uint32 c) {return (IsAlpha(c)) || (IsDigit(c));}
bool IsSpace(uint32 c) {return (c == ' ') || ((c >= '\t') && (c <= '\r'));}

// A set of byte values.
class ByteSet
{
public:
   ByteSet() {memset(_bits, 0, sizeof(_bits));}

   void Add(uint32 c) {_bits[(c >> 6) & 3] |= (static_cast<uint64>(1) << (c & 63));}
   // The counter is wider than a byte on purpose: with hi at 255 an 8-bit one would wrap to 0 and
   // never end the loop.
   void AddRange(uint32 lo, uint32 hi) {for (uint32 c = lo; c <= hi; c++) Add(c);}
   bool Has(uint32 c) const {return ((_bits[(c >> 6) & 3] >> (c & 63)) & 1) != 0;}
   // Flips the bit of the zero byte as well, which has no effect on the output because EmitSet()
   // starts at 1.
   void Invert() {for (uint32 i = 0; i < 4; i++) _bits[i] = ~_bits[i];}

   // The C locale's named classes of bracket expressions; false for an unknown name.
   bool AddNamedClass(const char * name)
   {
      static const char * const names[] = {"alpha", "upper", "lower", "digit", "xdigit", "space", "print", "punct", "graph", "cntrl", "blank", "alnum"};
      int which = -1;
      for (int i = 0; i < 12; i++) if (strcmp(name, names[i]) == 0) {which = i; break;}
      if (which < 0) return false;
      for (uint32 c = 0; c < 256; c++)
      {
         bool in = false;
         // 0x20 to 0x7e. The graph and punct classes are cut from this: a space is print only, and
         // "_" is print, graph and punct.
         const bool isPrint = ((c >= 0x20) && (c < 0x7f));
         switch (which)
         {
            case 0:  in = IsAlpha(c); break;
            case 1:  in = IsUpper(c); break;
            case 2:  in = IsLower(c); break;
            case 3:  in = IsDigit(c); break;
            case 4:  in = (IsDigit(c)) || ((c >= 'a') && (c <= 'f')) || ((c >= 'A') && (c <= 'F')); break;
            case 5:  in = IsSpace(c); break;
            case 6:  in = isPrint; break;
            case 7:  in = (isPrint) && (c != ' ') && (!IsAlnum(c)); break;
            case 8:  in = (isPrint) && (c != ' '); break;
            case 9:  in = (c < 0x20) || (c == 0x7f); break;
            case 10: in = (c == ' ') || (c == '\t'); break;
            default: in = IsAlnum(c); break;
         }
         if (in) Add(c);
      }
      return true;
   }

private:
   uint64 _bits[4];
};

// A growable output text; remembers a failed allocation instead of reporting each.
class OutputText
{
public:
   OutputText() : _buf(nullptr), _len(0), _cap(0), _failed(false) {}
   ~OutputText() {FreeBytes(_buf);}

   void Append(const char * s, uint32 n)
   {
      // After one failed allocation every later Append() and Insert() does nothing, so the
      // translator can read on without checking; Run() asks Failed() once at the end.
      if (!Reserve(n)) return;
      memcpy(_buf + _len, s, n);
      _len += n;
   }
   void Append(const char * s) {Append(s, static_cast<uint32>(strlen(s)));}
   void Append(char c) {Append(&c, 1);}

   // Inserts (c) before the text from (pos) on.
   void Insert(uint32 pos, char c)
   {
      if ((pos > _len) || (!Reserve(1))) return;
      memmove(_buf + pos + 1, _buf + pos, _len - pos);
      _buf[pos] = c;
      _len++;
   }

   void SetLast(char c) {if (_len > 0) _buf[_len - 1] = c;}
   char GetLast() const {return (_len > 0) ? _buf[_len - 1] : '\0';}
   uint32 Length() const {return _len;}
   bool Failed() const {return _failed;}
   // The text has no terminating zero, and the pointer is null until something has been appended,
   // so it is only usable together with Length().
   const char * Data() const {return _buf;}

private:
   OutputText(const OutputText &) = delete;
   OutputText & operator=(const OutputText &) = delete;

   bool Reserve(uint32 n)
   {
      if (_failed) return false;
      // Summed in 64 bits so that the length plus the addition cannot wrap.
      const uint64 need = static_cast<uint64>(_len) + n + 1;
      if (need <= _cap) return true;
      // Starts at 64 bytes and doubles, so a need of 65 gives 128 and the many one-character
      // appends seldom move the buffer.
      uint64 newCap = (_cap < 64) ? 64 : _cap * 2;
      while (newCap < need) newCap *= 2;
      char * nb = static_cast<char *>(ReallocBytes(_buf, newCap));
      // _buf is left as it was, for the destructor to free.
      if (nb == nullptr) {_failed = true; return false;}
      _buf = nb;
      _cap = newCap;
      return true;
   }

   char * _buf;
   uint32 _len;
   uint64 _cap;
   bool _failed;
};

// A recursive-descent reader that follows the platform parser token by token
// (extended syntax, GNU operators, C locale) and writes the engine's form.
class Translator
{
public:
   Translator(const char * expr, OutputText & out) : _expr(expr), _pos(0), _out(out), _depth(0) {}

   status_t Run()
   {
      uint64 size = 0;
      if (ParseAlternatives(false, size) != STATUS_OK) return STATUS_ERROR;
      if (Peek().type != TOK_END) return STATUS_ERROR;
      return _out.Failed() ? STATUS_ERROR : STATUS_OK;
   }

private:
   enum TokenType
   {
      TOK_END, TOK_CHAR, TOK_ANY, TOK_OPEN_BRACKET, TOK_CLASS_ESCAPE, TOK_OPEN, TOK_CLOSE, TOK_ALT,
      TOK_STAR, TOK_PLUS, TOK_QUESTION, TOK_OPEN_INTERVAL, TOK_BEGIN, TOK_FINISH, TOK_WORD_BOUNDARY,
      TOK_NOT_WORD_BOUNDARY, TOK_REFUSED
   };
   // For an escape, c is the character after the backslash and len is 2. Peek() does not move;
   // whoever accepts the token adds len to _pos.
   struct Token
   {
      TokenType type;
      uint8 c;
      uint32 len;
   };

   Token Peek() const
   {
      Token t;
      t.c   = static_cast<uint8>(_expr[_pos]);
      t.len = 1;
      switch (t.c)
      {
         case '\0': t.type = TOK_END; t.len = 0; break;
         case '\\':
         {
            const uint8 c2 = static_cast<uint8>(_expr[_pos + 1]);
            if (c2 == '\0') {t.type = TOK_REFUSED; break;}  // a trailing backslash
            t.len = 2;
            t.c   = c2;
            switch (c2)
            {
               case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
               case '<': case '>':
                  t.type = TOK_REFUSED;  // back-references; word-start and word-end anchors
               break;
               case 'b':  t.type = TOK_WORD_BOUNDARY;     break;
               case 'B':  t.type = TOK_NOT_WORD_BOUNDARY; break;
               case 'w': case 'W': case 's': case 'S': t.type = TOK_CLASS_ESCAPE; break;
               case '`':  t.type = TOK_BEGIN;  break;
               case '\'': t.type = TOK_FINISH; break;
               // Escaping takes away an operator's meaning: "\*" is the character "*", which
               // EmitLiteral() writes as "\x{2a}".
               default:   t.type = TOK_CHAR;   break;
            }
         }
         break;
         case '.': t.type = TOK_ANY;           break;
         case '[': t.type = TOK_OPEN_BRACKET;  break;
         case '(': t.type = TOK_OPEN;          break;
         case ')': t.type = TOK_CLOSE;         break;
         case '|': t.type = TOK_ALT;           break;
         case '*': t.type = TOK_STAR;          break;
         case '+': t.type = TOK_PLUS;          break;
         case '?': t.type = TOK_QUESTION;      break;
         case '{': t.type = TOK_OPEN_INTERVAL; break;
         case '^': t.type = TOK_BEGIN;         break;
         case '$': t.type = TOK_FINISH;        break;
         default:  t.type = TOK_CHAR;          break;
      }
      return t;
   }

   // A ")" ends a branch only inside a group. At the top level it goes on to ParseItem(), which
   // takes it as an ordinary character.
   static bool Ends(const Token & t, bool nested) {return (t.type == TOK_ALT) || (t.type == TOK_END) || ((nested) && (t.type == TOK_CLOSE));}

   // alternatives: branch ("|" branch)*; empty branches are allowed
   status_t ParseAlternatives(bool nested, uint64 & size)
   {
      if (ParseBranch(nested, size) != STATUS_OK) return STATUS_ERROR;
      while (Peek().type == TOK_ALT)
      {
         _pos++;
         _out.Append('|');
         // An empty branch writes nothing after its "|" and adds nothing to the size, so "a||b"
         // comes out unchanged.
         if (!Ends(Peek(), nested))
         {
            uint64 branchSize = 0;
            if (ParseBranch(nested, branchSize) != STATUS_OK) return STATUS_ERROR;
            // Branches add up, because all of them are part of the compiled expression, whichever
            // one matches.
            size += branchSize;
            if (size > STRING_MATCHER_MAX_EXPANDED_SIZE) return STATUS_ERROR;
         }
      }
      return STATUS_OK;
   }

   status_t ParseBranch(bool nested, uint64 & size)
   {
      while (!Ends(Peek(), nested))
      {
         uint64 itemSize = 0;
         if (ParseItem(itemSize) != STATUS_OK) return STATUS_ERROR;
         size += itemSize;
         if (size > STRING_MATCHER_MAX_EXPANDED_SIZE) return STATUS_ERROR;
      }
      return STATUS_OK;
   }

   // One atom with its repetitions, or one anchor (which takes no repetition).
   status_t ParseItem(uint64 & size)
   {
      const Token t = Peek();
      // Where Group() later inserts its "(". It is an offset, not a pointer, since the output
      // buffer can move as it grows.
      const uint32 itemStart = _out.Length();
      uint64 itemSize = 1;
      switch (t.type)
      {
         case TOK_CHAR:  _pos += t.len; EmitLiteral(t.c); break;
         case TOK_CLOSE: _pos += t.len; EmitLiteral(')'); break;  // an unmatched ")" is ordinary
         case TOK_ANY:   _pos += t.len; _out.Append('.');  break;

         case TOK_OPEN_BRACKET:
         {
            ByteSet set;
            if (ParseBracket(set) != STATUS_OK) return STATUS_ERROR;
            EmitSet(set);
         }
         break;

         case TOK_CLASS_ESCAPE:
         {
            _pos += t.len;
            ByteSet set;
            const bool word = ((t.c == 'w') || (t.c == 'W'));
            (void) set.AddNamedClass(word ? "alnum" : "space");
            if (word) set.Add('_');
            if ((t.c == 'W') || (t.c == 'S')) set.Invert();
            EmitSet(set);
         }
         break;

         case TOK_OPEN:
         {
            // Parsing a group recurses through ParseAlternatives() and ParseBranch() back to here,
            // so this limit also bounds the stack depth.
            if (_depth >= STRING_MATCHER_MAX_NESTING_DEPTH) return STATUS_ERROR;
            _pos += t.len;
            _depth++;
            _out.Append('(');
            if (Peek().type != TOK_CLOSE)
            {
               uint64 inner = 0;
               if (ParseAlternatives(true, inner) != STATUS_OK) return STATUS_ERROR;
               itemSize += inner;
            }
            if (Peek().type != TOK_CLOSE) return STATUS_ERROR;  // unclosed group
            _pos++;
            _depth--;
            _out.Append(')');
         }
         break;

         // Anchors return before the repetition loop. In "^*" the "*" therefore starts the next
         // item, where it has nothing to repeat and is refused.
         case TOK_BEGIN:             _pos += t.len; _out.Append('^');    size = 1; return STATUS_OK;
         case TOK_FINISH:            _pos += t.len; _out.Append('$');    size = 1; return STATUS_OK;
         case TOK_WORD_BOUNDARY:     _pos += t.len; _out.Append("\\b");  size = 1; return STATUS_OK;
         case TOK_NOT_WORD_BOUNDARY: _pos += t.len; _out.Append("\\B");  size = 1; return STATUS_OK;

         default: return STATUS_ERROR;  // a repetition of nothing, or a refused token
      }

      // Repetitions. Stacked "*", "+" and "?" collapse into one (the same texts
      // match); a counted repetition of a repetition groups it first.
      char lastOp = '\0';
      while (true)
      {
         const Token r = Peek();
         if ((r.type == TOK_STAR) || (r.type == TOK_PLUS) || (r.type == TOK_QUESTION))
         {
            _pos += r.len;
            const char op = static_cast<char>(r.c);
            if ((lastOp == '*') || (lastOp == '+') || (lastOp == '?'))
            {
               // Two equal operators stay as they are, and two different ones together allow any
               // number: "a+?" is an optional run of one or more, which is "a*". Overwriting the
               // last character keeps two operators from ever standing side by side in the output.
               const char merged = (op == lastOp) ? op : '*';
               _out.SetLast(merged);
               lastOp = merged;
            }
            else
            {
               // Here lastOp can only be "}", so "a{2}*" is written as "(a{2})*".
               if (lastOp != '\0') Group(itemStart);
               _out.Append(op);
               lastOp = op;
            }
         }
         else if (r.type == TOK_OPEN_INTERVAL)
         {
            _pos += r.len;
            int64 lo, hi;
            if (ParseInterval(lo, hi) != STATUS_OK) return STATUS_ERROR;
            if (lastOp != '\0') Group(itemStart);
            char buf[48];
            if (hi == lo)     snprintf(buf, sizeof(buf), "{%lld}", static_cast<long long>(lo));
            else if (hi < 0)  snprintf(buf, sizeof(buf), "{%lld,}", static_cast<long long>(lo));
            else              snprintf(buf, sizeof(buf), "{%lld,%lld}", static_cast<long long>(lo), static_cast<long long>(hi));
            _out.Append(buf);
            lastOp = '}';
            // Counts multiply the size: "(ab){2,5}" is 1 for the group plus 2, times 5, which
            // makes 15. An open "{2,}" counts as 3 copies, and "{0}" as 1 so that the size does
            // not drop to zero.
            itemSize *= static_cast<uint64>((hi < 0) ? lo + 1 : ((hi > 0) ? hi : 1));
         }
         else break;
         // Checked after every operator, so stacked counts cannot build up a product that
         // overflows before it is seen.
         if (itemSize > STRING_MATCHER_MAX_EXPANDED_SIZE) return STATUS_ERROR;
      }
      size = itemSize;
      return STATUS_OK;
   }

   void Group(uint32 start)
   {
      // The start offset stays right after the insertion, so a further grouping encloses the
      // earlier one: "a{2}{3}{4}" becomes "((a{2}){3}){4}".
      _out.Insert(start, '(');
      _out.Append(')');
   }

   // One number of a counted repetition, up to its "," or "}": -1 when there are no
   // digits, -2 when anything else is in it or the expression ends first.
   int64 FetchNumber(bool & endsWithComma)
   {
      int64 num = -1;
      endsWithComma = false;
      while (true)
      {
         const Token t = Peek();
         if (t.type == TOK_END) return -2;
         _pos += t.len;
         // Only a plain "}" closes the count; an escaped one has a length of 2 and makes the
         // number invalid.
         if ((t.type == TOK_CHAR) && (t.len == 1) && (t.c == '}')) return num;
         if (t.c == ',') {endsWithComma = true; return num;}
         // Once invalid, the number stays at -2 while the rest is skipped up to its "," or "}". A
         // valid one stops growing at 32768, one above the platform's limit, so a long row of
         // digits cannot overflow and ParseInterval() still refuses it.
         if ((t.type != TOK_CHAR) || (!IsDigit(t.c)) || (num == -2)) num = -2;
         else num = (num == -1) ? (t.c - '0') : (((num * 10 + (t.c - '0')) > PLATFORM_DUP_MAX) ? PLATFORM_DUP_MAX + 1 : (num * 10 + (t.c - '0')));
      }
   }

   // After "{": "{m}", "{m,}", "{,n}" (0 to n), "{,}" or "{m,n}"; (hi) is -1 without an upper bound.
   status_t ParseInterval(int64 & lo, int64 & hi)
   {
      bool comma;
      lo = FetchNumber(comma);
      if (lo == -1)
      {
         if (!comma) return STATUS_ERROR;  // "{}"
         // "{,5}" has no first number but a comma, and means 0 to 5.
         lo = 0;
      }
      if (lo == -2) return STATUS_ERROR;
      if (comma)
      {
         bool secondComma;
         hi = FetchNumber(secondComma);
         if ((hi == -2) || (secondComma)) return STATUS_ERROR;
      }
      else hi = lo;
      // "{3,2}" is refused, while -1 is left out of the comparison because it stands for no upper
      // bound.
      if ((hi != -1) && (lo > hi)) return STATUS_ERROR;
      if (((hi == -1) ? lo : hi) > PLATFORM_DUP_MAX) return STATUS_ERROR;
      if ((lo > STRING_MATCHER_MAX_REPEAT_COUNT) || (hi > static_cast<int64>(STRING_MATCHER_MAX_REPEAT_COUNT))) return STATUS_ERROR;
      return STATUS_OK;
   }

   // ---- bracket expressions ----

   enum BracketTokenType {BT_END, BT_CHAR, BT_RANGE, BT_CLOSE, BT_NON_MATCH, BT_OPEN_COLLATING, BT_OPEN_EQUIVALENCE, BT_OPEN_CLASS};
   struct BracketToken
   {
      BracketTokenType type;
      uint8 c;
      uint32 len;
   };
   enum ElementType {EL_CHAR, EL_COLLATING, EL_EQUIVALENCE, EL_CLASS};
   // c is filled in for EL_CHAR and name for the other types; ElementChar() and ParseBracket() go
   // by type to read the right one.
   struct Element
   {
      ElementType type;
      uint8 c;
      char name[40];
   };

   // Inside brackets the tokens differ from those of Peek(): a backslash is an ordinary member, so
   // "[\w]" holds "\" and "w", and "[" is special only before ".", "=" or ":".
   BracketToken PeekBracket() const
   {
      BracketToken t;
      t.c = static_cast<uint8>(_expr[_pos]);
      t.len = 1;
      switch (t.c)
      {
         case '\0': t.type = BT_END; t.len = 0; break;
         case '[':
         {
            const char c2 = _expr[_pos + 1];
            t.type = BT_CHAR;
            if (c2 == '.')      {t.type = BT_OPEN_COLLATING;   t.len = 2; t.c = '.';}
            else if (c2 == '=') {t.type = BT_OPEN_EQUIVALENCE; t.len = 2; t.c = '=';}
            else if (c2 == ':') {t.type = BT_OPEN_CLASS;       t.len = 2; t.c = ':';}
         }
         break;
         case '-': t.type = BT_RANGE;     break;
         case ']': t.type = BT_CLOSE;     break;
         case '^': t.type = BT_NON_MATCH; break;
         default:  t.type = BT_CHAR;      break;
      }
      return t;
   }

   // "[.x.]", "[=x=]" or "[:name:]" after its opening pair.
   status_t ParseBracketSymbol(Element & e, const BracketToken & open)
   {
      const char delim = static_cast<char>(open.c);
      if (_expr[_pos] == '\0') return STATUS_ERROR;
      uint32 i = 0;
      while (true)
      {
         // Keeps the name and its terminating zero inside the 40 bytes of Element::name; a longer
         // symbol is refused.
         if (i >= 32) return STATUS_ERROR;
         const char ch = _expr[_pos++];
         if (_expr[_pos] == '\0') return STATUS_ERROR;
         // Only the delimiter directly followed by "]" ends the symbol, so "[.].]" names the
         // character "]" and "[.-.]" the character "-".
         if ((ch == delim) && (_expr[_pos] == ']')) break;
         e.name[i++] = ch;
      }
      _pos++;
      e.name[i] = '\0';
      e.type = (open.type == BT_OPEN_COLLATING) ? EL_COLLATING : ((open.type == BT_OPEN_EQUIVALENCE) ? EL_EQUIVALENCE : EL_CLASS);
      return STATUS_OK;
   }

   status_t ParseBracketElement(Element & e, const BracketToken & t, bool acceptHyphen)
   {
      _pos += t.len;
      if ((t.type == BT_OPEN_COLLATING) || (t.type == BT_OPEN_EQUIVALENCE) || (t.type == BT_OPEN_CLASS)) return ParseBracketSymbol(e, t);
      // a "-" that starts no range is allowed only first or last
      if ((t.type == BT_RANGE) && (!acceptHyphen) && (PeekBracket().type != BT_CLOSE)) return STATUS_ERROR;
      e.type = EL_CHAR;
      e.c = t.c;
      return STATUS_OK;
   }

   // The single character that a range end or a collating/equivalence element stands for.
   static status_t ElementChar(const Element & e, uint32 & c)
   {
      if (e.type == EL_CHAR) {c = e.c; return STATUS_OK;}
      // "[[.-.]]" gives "-", but a name of several characters such as "[.hyphen.]" is refused, and
      // so is a class used as the end of a range.
      if ((e.type == EL_CLASS) || (strlen(e.name) != 1)) return STATUS_ERROR;  // the C locale knows single characters only
      c = static_cast<uint8>(e.name[0]);
      return STATUS_OK;
   }

   status_t ParseBracket(ByteSet & set)
   {
      _pos++;  // "["
      bool nonMatch = false;
      BracketToken t = PeekBracket();
      if (t.type == BT_NON_MATCH)
      {
         nonMatch = true;
         _pos += t.len;
         t = PeekBracket();
      }
      if (t.type == BT_END) return STATUS_ERROR;
      // This holds after "^" too: "[]a]" contains "]" and "a", and "[^]a]" leaves those two out.
      if (t.type == BT_CLOSE) t.type = BT_CHAR;  // a leading "]" is a member

      bool firstRound = true;
      while (true)
      {
         Element start;
         // At the top of each round t has been looked at but not consumed; ParseBracketElement()
         // moves past it. Code that changes _pos in this loop has to keep t in step.
         if (ParseBracketElement(start, t, firstRound) != STATUS_OK) return STATUS_ERROR;
         firstRound = false;

         t = PeekBracket();
         bool isRange = false;
         BracketToken t2;
         // A class or equivalence element cannot start a range. In "[[:digit:]-z]" the "-" is left
         // for the next round, which refuses it because it is neither first nor last.
         if ((start.type != EL_CLASS) && (start.type != EL_EQUIVALENCE))
         {
            if (t.type == BT_END) return STATUS_ERROR;
            if (t.type == BT_RANGE)
            {
               _pos += t.len;
               t2 = PeekBracket();
               if (t2.type == BT_END) return STATUS_ERROR;
               if (t2.type == BT_CLOSE)
               {
                  // Goes back to the "-" and relabels it as a character, so the next round adds it
                  // as a member: "[a-]" holds "a" and "-".
                  _pos -= t.len;  // a "-" before the closing "]" is a member
                  t.type = BT_CHAR;
               }
               else isRange = true;
            }
         }

         if (isRange)
         {
            Element end;
            // A "-" is accepted as the end of a range, so "[+--]" covers "+" to "-", the bytes
            // 0x2b to 0x2d.
            if (ParseBracketElement(end, t2, true) != STATUS_OK) return STATUS_ERROR;
            t = PeekBracket();
            if ((start.type == EL_EQUIVALENCE) || (end.type == EL_EQUIVALENCE)) return STATUS_ERROR;
            uint32 lo, hi;
            if ((ElementChar(start, lo) != STATUS_OK) || (ElementChar(end, hi) != STATUS_OK) || (lo > hi)) return STATUS_ERROR;
            set.AddRange(lo, hi);
         }
         else if (start.type == EL_CLASS)
         {
            if (!set.AddNamedClass(start.name)) return STATUS_ERROR;
         }
         else
         {
            uint32 c;
            if (ElementChar(start, c) != STATUS_OK) return STATUS_ERROR;
            set.Add(c);
         }

         if (t.type == BT_END) return STATUS_ERROR;
         if (t.type == BT_CLOSE) break;
      }
      _pos += t.len;  // "]"
      // Inverted only once all members are in, because later additions would otherwise put back
      // bytes that "^" excludes.
      if (nonMatch) set.Invert();
      return STATUS_OK;
   }

   // ---- output ----

   void EmitLiteral(uint32 c)
   {
      // Letters and digits are the only literals written as themselves. All others take a hex
      // form, so a "$" in the output is an anchor wherever it stands, which PositionAutomaton
      // relies on when it looks at the last character.
      if (IsAlnum(c)) _out.Append(static_cast<char>(c));
      else if (c >= 0x80)
      {
         // The engine's literal-prefix search takes a literal byte above 127 as
         // its UTF-8 form even when reading Latin-1, and then misses matches
         // ("^(\xe9|\xe9:)$" against "\xe9"). A class with the zero byte, which
         // no text holds, matches the same and is never taken as a literal.
         char buf[24];
         snprintf(buf, sizeof(buf), "[\\x{00}\\x{%02x}]", static_cast<unsigned>(c & 0xff));
         _out.Append(buf);
      }
      else
      {
         char buf[8];
         snprintf(buf, sizeof(buf), "\\x{%02x}", static_cast<unsigned>(c & 0xff));
         _out.Append(buf);
      }
   }

   // A byte set as the engine's class; texts never hold a zero byte, so it is left out.
   void EmitSet(const ByteSet & set)
   {
      uint32 members = 0, only = 0;
      // Counts the members to find the short forms: all 255 bytes become ".", none becomes a class
      // that matches nothing, and a single one goes through EmitLiteral(), so "[a]" is written as
      // "a".
      for (uint32 c = 1; c < 256; c++) if (set.Has(c)) {members++; only = c;}
      if (members == 255) {_out.Append('.'); return;}
      if (members == 0)   {_out.Append("[^\\x{00}-\\x{ff}]"); return;}
      if (members == 1)   {EmitLiteral(only); return;}
      _out.Append('[');
      uint32 c = 1;
      while (c < 256)
      {
         if (!set.Has(c)) {c++; continue;}
         // Neighbouring members are joined into one range: "[xcab]" becomes
         // "[\x{61}-\x{63}\x{78}]", whatever order the expression gave them in.
         uint32 end = c;
         while ((end + 1 < 256) && (set.Has(end + 1))) end++;
         char buf[24];
         if (end == c) snprintf(buf, sizeof(buf), "\\x{%02x}", c);
                  else snprintf(buf, sizeof(buf), "\\x{%02x}-\\x{%02x}", c, end);
         _out.Append(buf);
         c = end + 1;
      }
      _out.Append(']');
   }

   const char * _expr;
   uint32 _pos;
   OutputText & _out;
   uint32 _depth;
};

}  // anonymous namespace

status_t TranslatePosixExpression(const char * expr, String & out)
{
   if (expr == nullptr) expr = "";
   // Checked before any parsing, so the 32-bit offsets of the translator only ever run over a text
   // of limited length.
   if (strlen(expr) > STRING_MATCHER_MAX_EXPRESSION_LENGTH) return STATUS_ERROR;

   OutputText text;
   Translator translator(expr, text);
   if (translator.Run() != STATUS_OK) return STATUS_ERROR;

   const uint32 oldLen = out.Length();
   // An empty expression leaves the output without a buffer, so there is nothing to hand to
   // SetCstr(), and the call succeeds with (out) unchanged.
   if (text.Length() > 0)
   {
      String piece;
      if (piece.SetCstr(text.Data(), text.Length()) != STATUS_OK) return STATUS_ERROR;
      out += piece;
      // The result of the append is not reported, so a failure shows only in a length that did not
      // grow by the full amount.
      if (out.Length() != oldLen + text.Length()) return STATUS_ERROR;
   }
   return STATUS_OK;
}

}  // namespace norvex
