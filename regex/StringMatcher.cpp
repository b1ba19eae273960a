#include "regex/StringMatcher.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norvex {

namespace {

// Weights of the expression cost (see STRING_MATCHER_MAX_EXPRESSION_COST).
// Groups, alternatives and repetitions are what make the engine's automaton
// states large, so they cost more than plain characters.
constexpr uint64 COST_ATOM        = 1;
constexpr uint64 COST_GROUP       = 4;
constexpr uint64 COST_ALTERNATIVE = 16;
constexpr uint64 COST_REPETITION  = 16;

// Counted repetitions beyond this are refused by the engine anyway.
constexpr uint64 MAX_REPEAT_COUNT = 100000;

// After this many bytes of matched text the compiled expression is rebuilt
// (see StringMatcher::_regExpText).
constexpr uint64 RECOMPILE_AFTER_BYTES = 4096;

// strtol() as the 32-bit program saw it: base 10, leading blanks and a sign
// accepted, values clamped to the 32-bit range.
int32 ParseLong32(const char * s)
{
   const long long v = strtoll(s, nullptr, 10);
   if (v > INT32_MAX) return INT32_MAX;
   if (v < INT32_MIN) return INT32_MIN;
   return static_cast<int32>(v);
}

bool IsDecimalDigit(char c) {return (c >= '0') && (c <= '9');}

// Reads a POSIX extended expression the way the platform's engine parses it,
// before the engine sees it, and refuses what the engine would reject or
// could not compile in bounded time and memory:
//  - back-references (a backslash followed by a digit), a dangling backslash,
//    unterminated brackets and groups, malformed counted repetitions and
//    repetitions of nothing;
//  - groups nested deeper than STRING_MATCHER_MAX_NESTING_DEPTH;
//  - an expanded cost over STRING_MATCHER_MAX_EXPRESSION_COST, or more than
//    STRING_MATCHER_MAX_OPERATORS groups, alternatives, repetitions and
//    anchors once counted repetitions are expanded (the engine's empty-move
//    closures grow much faster than linearly with them);
//  - more than STRING_MATCHER_MAX_ANCHORS anchors, or a repeated anchor;
//  - a repetition directly applied to a repetition (undefined in the POSIX
//    syntax), and a copying repetition ("+" or a count above one) of an item
//    that can match the empty text and already holds a copying repetition:
//    the engine's compile time is exponential in such nesting.
// On success (searchForm), when given, receives an expression that an
// anchored match can use in place of a search for (expr): "^.*(" + expr + ")",
// with every ")" that closes no group escaped so that the added group stays
// intact; (hasCaret) tells whether (expr) holds a "^" anchor, in which case the
// search form must not be used: the engine lets a "^" match after a newline
// that the ".*" consumed, so the search form would match where the search
// does not (and an expression anchored at its start needs no search form).
class ExpressionChecker
{
public:
   ExpressionChecker() : _depth(0), _anchors(0) {_frames[0] = Frame();}

   bool Check(const char * expr, String * searchForm, bool & hasCaret)
   {
      hasCaret = false;
      uint32 i = 0;
      while (expr[i] != '\0')
      {
         const char c = expr[i];
         uint32 next = i + 1;
         bool strayParen = false;
         status_t ret = STATUS_OK;
         switch (c)
         {
            case '\\':
               if (expr[i + 1] == '\0') return false;             // dangling escape
               if (IsDecimalDigit(expr[i + 1])) return false;     // back-reference
               if (strchr("bB<>`'", expr[i + 1]) != nullptr) ret = AddAnchor();  // the engine's word and buffer anchors
                                                             else AddItem(Item::Atom());
               next = i + 2;
            break;

            case '[':
               if (SkipBracket(expr, i, next) != STATUS_OK) return false;
               AddItem(Item::Atom());
            break;

            case '(':
               if (_depth >= STRING_MATCHER_MAX_NESTING_DEPTH) return false;
               _frames[++_depth] = Frame();
            break;

            case ')':
               if (_depth == 0)
               {
                  AddItem(Item::Atom());  // the engine takes an unmatched ")" as an ordinary character
                  strayParen = true;
               }
               else
               {
                  const Frame & f = _frames[_depth];
                  Item group;
                  group.cost      = f.cost + COST_GROUP;
                  group.ops       = f.ops + 2;  // the group's open and close
                  group.nullable  = (f.anyAltNullable) || (f.altNullable);
                  group.hasAnchor = f.hasAnchor;
                  group.hasCopy   = f.hasCopy;
                  _depth--;
                  AddItem(group);
               }
            break;

            case '|':
            {
               Frame & f = Top();
               f.cost += COST_ALTERNATIVE;
               f.ops++;
               f.anyAltNullable = ((f.anyAltNullable) || (f.altNullable));
               f.altNullable = f.nullableBeforeLast = true;
               f.hasLast = false;
            }
            break;

            case '*': case '?': ret = Repeat(1, true, 1);  break;
            case '+':           ret = Repeat(2, false, 1); break;  // the engine copies the item once

            case '{':
            {
               uint64 count, optionalCopies;
               bool canBeEmpty;
               ret = ReadInterval(expr, i, next, count, optionalCopies, canBeEmpty);
               if (ret == STATUS_OK) ret = Repeat(count, canBeEmpty, (optionalCopies > 0) ? optionalCopies : 1);
            }
            break;

            case '^': hasCaret = true; ret = AddAnchor(); break;
            case '$':                  ret = AddAnchor(); break;

            default: AddItem(Item::Atom()); break;
         }
         if (ret != STATUS_OK) return false;
         if ((Top().cost > STRING_MATCHER_MAX_EXPRESSION_COST) || (Top().ops > STRING_MATCHER_MAX_OPERATORS)) return false;

         if (searchForm)
         {
            if (strayParen) *searchForm += '\\';
            for (uint32 j = i; j < next; j++) *searchForm += expr[j];
         }
         i = next;
      }
      return (_depth == 0);  // else an unclosed group
   }

private:
   // What the checker knows about one item (an atom, an anchor, a group, or a repeated item).
   struct Item
   {
      Item() : cost(0), ops(0), nullable(false), hasAnchor(false), hasCopy(false), isRepetition(false) {}
      static Item Atom() {Item a; a.cost = COST_ATOM; return a;}

      uint64 cost;        // expanded cost
      uint64 ops;         // expanded count of groups, alternatives, repetitions and anchors
      bool nullable;      // can match the empty text
      bool hasAnchor;
      bool hasCopy;       // holds a copying repetition
      bool isRepetition;  // the item ends with a repetition operator
   };

   // The content of one open group, and its last item (what a repetition applies to).
   struct Frame
   {
      Frame() : cost(0), ops(0), hasAnchor(false), hasCopy(false), anyAltNullable(false), altNullable(true), nullableBeforeLast(true), hasLast(false) {}
      uint64 cost;
      uint64 ops;
      bool hasAnchor;
      bool hasCopy;
      bool anyAltNullable;      // a finished alternative can match the empty text
      bool altNullable;         // the current alternative can, so far
      bool nullableBeforeLast;  // the current alternative can, without its last item
      bool hasLast;
      Item last;
   };

   Frame & Top() {return _frames[_depth];}

   void AddItem(const Item & item)
   {
      Frame & f = Top();
      f.cost += item.cost;
      f.ops  += item.ops;
      if (item.hasAnchor) f.hasAnchor = true;
      if (item.hasCopy)   f.hasCopy   = true;
      f.nullableBeforeLast = f.altNullable;
      f.altNullable = ((f.altNullable) && (item.nullable));
      f.last = item;
      f.hasLast = true;
   }

   // Anchors make the engine copy its empty-move closures once per context,
   // which explodes when they are repeated or numerous.
   status_t AddAnchor()
   {
      if (++_anchors > STRING_MATCHER_MAX_ANCHORS) return STATUS_ERROR;
      Item a;
      a.cost      = COST_ATOM;
      a.ops       = 1;
      a.nullable  = true;
      a.hasAnchor = true;
      AddItem(a);
      return STATUS_OK;
   }

   // Applies a repetition making (count) copies of the last item and (newOps)
   // empty-move nodes of its own; (canBeEmpty) when it also accepts zero occurrences.
   status_t Repeat(uint64 count, bool canBeEmpty, uint64 newOps)
   {
      Frame & f = Top();
      if (!f.hasLast) return STATUS_ERROR;  // nothing to repeat
      const Item old = f.last;
      if ((old.isRepetition) || (old.hasAnchor)) return STATUS_ERROR;
      const bool copies = (count > 1);
      if ((copies) && (old.nullable) && (old.hasCopy)) return STATUS_ERROR;

      Item rep = old;  // old.cost <= limit and count <= MAX_REPEAT_COUNT + 1: no overflow
      rep.cost         = old.cost * count + COST_REPETITION;
      rep.ops          = old.ops * count + newOps;
      rep.nullable     = ((canBeEmpty) || (old.nullable));
      rep.hasCopy      = ((old.hasCopy) || (copies));
      rep.isRepetition = true;

      f.cost += rep.cost - old.cost;
      f.ops  += rep.ops - old.ops;
      if (rep.hasCopy) f.hasCopy = true;
      f.altNullable = ((f.nullableBeforeLast) && (rep.nullable));
      f.last = rep;
      return STATUS_OK;
   }

   // A bracket expression starting at expr[start] ("["): sets (next) past its closing "]".
   static status_t SkipBracket(const char * expr, uint32 start, uint32 & next)
   {
      uint32 j = start + 1;
      if (expr[j] == '^') j++;
      if (expr[j] == ']') j++;  // a leading "]" is an ordinary member
      while (true)
      {
         const char c = expr[j];
         if (c == '\0') return STATUS_ERROR;
         if ((c == '[') && ((expr[j + 1] == '.') || (expr[j + 1] == '=') || (expr[j + 1] == ':')))
         {
            const char delim = expr[j + 1];
            uint32 k = j + 2;
            while ((expr[k] != '\0') && (!((expr[k] == delim) && (expr[k + 1] == ']')))) k++;
            if (expr[k] == '\0') return STATUS_ERROR;
            j = k + 2;
         }
         else if (c == ']') {next = j + 1; return STATUS_OK;}
         else j++;
      }
   }

   // A counted repetition "{m}", "{m,}", "{,n}" or "{m,n}" at expr[start]; (count) is the
   // number of copies of the item that the engine makes, (optionalCopies) how many of
   // them are optional (each behind an alternative node of its own).
   static status_t ReadInterval(const char * expr, uint32 start, uint32 & next, uint64 & count, uint64 & optionalCopies, bool & canBeEmpty)
   {
      uint64 numbers[2] = {0, 0};
      bool hasDigits[2] = {false, false};
      int which = 0;
      uint32 j = start + 1;
      while (expr[j] != '}')
      {
         const char c = expr[j];
         if (IsDecimalDigit(c))
         {
            hasDigits[which] = true;
            numbers[which] = numbers[which] * 10 + static_cast<uint64>(c - '0');
            if (numbers[which] > MAX_REPEAT_COUNT) return STATUS_ERROR;
         }
         else if ((c == ',') && (which == 0)) which = 1;
         else return STATUS_ERROR;
         j++;
      }
      next = j + 1;
      canBeEmpty = (numbers[0] == 0);
      optionalCopies = 0;
      if (which == 0) count = numbers[0];
      else if (hasDigits[1])
      {
         count = (numbers[0] > numbers[1]) ? numbers[0] : numbers[1];
         optionalCopies = count - numbers[0];
      }
      else count = numbers[0] + 1;   // "{m,}" is m copies and a starred one
      if (count == 0) count = 1;     // "{0}" is still parsed once
      return STATUS_OK;
   }

   Frame _frames[STRING_MATCHER_MAX_NESTING_DEPTH + 1];
   uint32 _depth;
   uint32 _anchors;
};

// The anchored expression that a simple pattern stands for: "^(" + conversion + ")$".
status_t BuildSimpleExpression(const char * p, String & expr)
{
   const uint64 len = strlen(p);
   if (expr.Prealloc(static_cast<uint32>(2 * len + 8)) != STATUS_OK) return STATUS_ERROR;
   expr = "^(";
   bool escaped = false;
   for (const char * s = p; *s != '\0'; s++)
   {
      const char c = *s;
      if (escaped) {expr += c; escaped = false; continue;}
      switch (c)
      {
         case '*':  expr += ".*";  break;
         case '?':  expr += '.';   break;
         case ',':  expr += '|';   break;
         case '.':  expr += "\\."; break;
         case '\\': expr += '\\'; escaped = true; break;
         default:   expr += c;     break;
      }
   }
   if (escaped) expr += '\\';  // a backslash at the very end stands for itself
   expr += ")$";
   return STATUS_OK;
}

void ResetStringMatcherFunc(StringMatcher * matcher, void *) {matcher->Reset();}

}  // anonymous namespace

StringMatcher::StringMatcher()
   : _regExpValid(false), _negate(false), _hasRegexTokens(false), _isSimple(true), _rangeMin(NO_LIMIT), _rangeMax(NO_LIMIT), _bytesSinceCompile(0)
{
   memset(&_regExp, 0, sizeof(_regExp));
}

StringMatcher::StringMatcher(const String & pattern, bool isSimple)
   : _regExpValid(false), _negate(false), _hasRegexTokens(false), _isSimple(true), _rangeMin(NO_LIMIT), _rangeMax(NO_LIMIT), _bytesSinceCompile(0)
{
   memset(&_regExp, 0, sizeof(_regExp));
   (void) SetPattern(pattern, isSimple);
}

StringMatcher::~StringMatcher()
{
   FreeRegExp();
}

void StringMatcher::FreeRegExp()
{
   if (_regExpValid)
   {
      regfree(&_regExp);
      _regExpValid = false;
   }
   _regExpText.Clear();
   _bytesSinceCompile = 0;
}

void StringMatcher::Reset()
{
   FreeRegExp();
   _negate         = false;
   _hasRegexTokens = false;
   _isSimple       = true;
   _pattern.Clear();
   _rangeMin = _rangeMax = NO_LIMIT;
}

status_t StringMatcher::SetPattern(const String & pattern, bool isSimple)
{
   if (_pattern.SetFromString(pattern) != STATUS_OK)  // out of memory
   {
      FreeRegExp();
      _pattern.Clear();
      _hasRegexTokens = false;
      _rangeMin = _rangeMax = NO_LIMIT;
      return STATUS_ERROR;
   }
   _isSimple       = isSimple;
   _hasRegexTokens = HasRegexTokens(_pattern());
   _rangeMin = _rangeMax = NO_LIMIT;

   const char * text = _pattern();
   const char * p    = text;
   String built;
   if (isSimple)
   {
      if (*p == '~') {_negate = true; p++;}
                else _negate = false;

      if (*p == '<')
      {
         const char * dash = strchr(p + 1, '-');
         const uint32 textLen = _pattern.Length();
         if ((dash) && (textLen > 0) && (text[textLen - 1] == '>'))
         {
            _rangeMin = (dash == p + 1) ? 0 : static_cast<uint32>(ParseLong32(p + 1));
            const char after = dash[1];
            if (after == '>')      _rangeMax = NO_LIMIT;
            else if (after == '-') _rangeMax = 0;
            else                   _rangeMax = static_cast<uint32>(ParseLong32(dash + 1));
            if (_rangeMin == NO_LIMIT) _rangeMax = NO_LIMIT;  // a minimum that reads as NO_LIMIT sets no range
         }
      }

      if (_rangeMin == NO_LIMIT)
      {
         if ((p[0] == '\\') && (p[1] == '<')) p++;
         // the translation is longer than its source, so a longer text is refused unread
         if (strlen(p) > STRING_MATCHER_MAX_EXPRESSION_LENGTH)
         {
            FreeRegExp();
            return STATUS_ERROR;
         }
         if (BuildSimpleExpression(p, built) != STATUS_OK)
         {
            FreeRegExp();
            return STATUS_ERROR;
         }
      }
   }

   FreeRegExp();
   if (_rangeMin != NO_LIMIT) return STATUS_OK;

   return CompileExpression(isSimple ? built : _pattern);
}

status_t StringMatcher::CompileExpression(const String & expr)
{
   if (expr.Length() > STRING_MATCHER_MAX_EXPRESSION_LENGTH) return STATUS_ERROR;

   String searchForm;
   bool hasCaret = false;
   const bool wantSearchForm = (searchForm.Prealloc(2 * expr.Length() + 8) == STATUS_OK);
   if (wantSearchForm) searchForm = "^.*(";

   ExpressionChecker checker;
   if (!checker.Check(expr(), wantSearchForm ? &searchForm : nullptr, hasCaret)) return STATUS_ERROR;

   if (regcomp(&_regExp, expr(), REG_EXTENDED) != 0) return STATUS_ERROR;
   _regExpValid = true;

   // An expression that is not anchored at its start is tried by the engine at
   // every offset of the text, which is quadratic in the text's length; the
   // equivalent anchored search form is linear. It is equivalent only without
   // "^" anchors, so those expressions are searched as they are.
   const String * compiled = &expr;
   if ((!hasCaret) && (wantSearchForm))
   {
      searchForm += ')';
      regex_t searchExp;
      if (regcomp(&searchExp, searchForm(), REG_EXTENDED) == 0)
      {
         regfree(&_regExp);
         _regExp  = searchExp;
         compiled = &searchForm;
      }
   }
   if (_regExpText.SetFromString(*compiled) != STATUS_OK) _regExpText.Clear();  // then it is simply never rebuilt
   _bytesSinceCompile = 0;
   return STATUS_OK;
}

void StringMatcher::RefreshCompiledExpression() const
{
   if (_regExpText.Length() == 0) return;
   regex_t fresh;
   if (regcomp(&fresh, _regExpText(), REG_EXTENDED) == 0)
   {
      regfree(&_regExp);
      _regExp = fresh;
      _bytesSinceCompile = 0;
   }
}

bool StringMatcher::Match(const char * str) const
{
   if (str == nullptr) str = "";

   bool matched;
   if (_rangeMin != NO_LIMIT)
   {
      if (!IsDecimalDigit(str[0])) matched = false;
      else
      {
         const uint32 value = static_cast<uint32>(ParseLong32(str));
         matched = ((value >= _rangeMin) && (value <= _rangeMax));
      }
   }
   else if (_regExpValid)
   {
      // a simple pattern without tokens matches exactly its own text
      if ((_isSimple) && (!_hasRegexTokens)) return (strcmp(str, _pattern()) == 0) != _negate;

      const uint64 len = strlen(str);
      if (_bytesSinceCompile > RECOMPILE_AFTER_BYTES) RefreshCompiledExpression();
      _bytesSinceCompile += len + 1;

      const int rc = regexec(&_regExp, str, 0, nullptr, 0);
      if (rc == 0) matched = true;
      else if (rc == REG_NOMATCH) matched = false;
      else return false;  // an engine error is no match, negated or not
   }
   else matched = false;

   return _negate ? !matched : matched;
}

bool IsRegexToken(char c, bool isFirstCharInString)
{
   switch (c)
   {
      case '$': case '(': case ')': case '*': case '+': case ',': case '-': case ':': case '=':
      case '?': case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
         return true;

      case '<': case '~':
         return isFirstCharInString;

      default:
         return false;
   }
}

bool HasRegexTokens(const char * str)
{
   if (str == nullptr) return false;
   for (const char * s = str; *s != '\0'; s++) if (IsRegexToken(*s, (s == str))) return true;
   return false;
}

void EscapeRegexTokens(String & s, const char * optTokens)
{
   const char * text = s();
   String ret;
   if ((s.Length() > UINT32_MAX / 2) || (ret.Prealloc(2 * s.Length()) != STATUS_OK)) return;
   for (const char * p = text; *p != '\0'; p++)
   {
      const char c = *p;
      const bool isToken = optTokens ? (strchr(optTokens, c) != nullptr) : IsRegexToken(c, (p == text));
      if (isToken) ret += '\\';
      ret += c;
   }
   s.SwapContents(ret);
}

static bool IsAsciiLetter(char c) {return ((c >= 'A') && (c <= 'Z')) || ((c >= 'a') && (c <= 'z'));}

bool MakeRegexCaseInsensitive(String & s)
{
   const char * text = s();
   bool sawLetter = false;
   for (const char * p = text; *p != '\0'; p++) if (IsAsciiLetter(*p)) {sawLetter = true; break;}
   if (!sawLetter) return false;

   String ret;
   if ((s.Length() > UINT32_MAX / 4) || (ret.Prealloc(4 * s.Length()) != STATUS_OK)) return false;
   for (const char * p = text; *p != '\0'; p++)
   {
      const char c = *p;
      if (IsAsciiLetter(c))
      {
         char buf[8];
         const char other = ((c >= 'A') && (c <= 'Z')) ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c - 'a' + 'A');
         snprintf(buf, sizeof(buf), "[%c%c]", c, other);
         ret += buf;
      }
      else ret += c;
   }
   s.SwapContents(ret);
   return true;
}

ObjectPool<StringMatcher> * GetStringMatcherPool()
{
   static ImmortalObjectPool<StringMatcher> _stringMatcherPool(100, ResetStringMatcherFunc);
   return _stringMatcherPool.GetPool();
}

}  // namespace norvex
