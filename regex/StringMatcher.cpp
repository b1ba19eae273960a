#include "regex/StringMatcher.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <re2/re2.h>

namespace norvex {

namespace {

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

// The engine's options: POSIX syntax read as bytes, "." and negated classes
// matching newline, "^" and "$" only at the ends of the text, ASCII word
// boundaries, no captures, and the memory budget.
RE2::Options EngineOptions()
{
   RE2::Options o;
   o.set_posix_syntax(true);
   o.set_longest_match(true);
   o.set_encoding(RE2::Options::EncodingLatin1);
   o.set_dot_nl(true);
   o.set_never_nl(false);
   o.set_one_line(true);
   o.set_word_boundary(true);
   o.set_perl_classes(false);
   o.set_never_capture(true);
   o.set_case_sensitive(true);
   o.set_max_mem(STRING_MATCHER_MAX_ENGINE_MEMORY);
   o.set_log_errors(false);
   return o;
}

// True when the simple pattern text (p) holds no wildcard, escape or expression
// syntax, so that its translation matches exactly the text itself.
bool IsPlainText(const char * p)
{
   for (const char * s = p; *s != '\0'; s++) if (strchr("*?,\\[]()|+{}^$", *s) != nullptr) return false;
   return true;
}

// True when the raw expression (p) holds no expression syntax at all, so that it
// matches exactly the texts that contain it.
bool IsPlainExpression(const char * p)
{
   for (const char * s = p; *s != '\0'; s++) if (strchr(".[]()|*+?{}^$\\", *s) != nullptr) return false;
   return true;
}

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
   : _regExpValid(false), _negate(false), _hasRegexTokens(false), _isSimple(true), _regExp(nullptr), _rangeMin(NO_LIMIT), _rangeMax(NO_LIMIT), _literalOffset(NO_LIMIT), _wildcardValid(false), _automatonValid(false)
{
   // empty
}

StringMatcher::StringMatcher(const String & pattern, bool isSimple)
   : _regExpValid(false), _negate(false), _hasRegexTokens(false), _isSimple(true), _regExp(nullptr), _rangeMin(NO_LIMIT), _rangeMax(NO_LIMIT), _literalOffset(NO_LIMIT), _wildcardValid(false), _automatonValid(false)
{
   (void) SetPattern(pattern, isSimple);
}

StringMatcher::~StringMatcher()
{
   FreeRegExp();
}

void StringMatcher::FreeRegExp()
{
   delete _regExp;
   _regExp = nullptr;
   _wildcard.Clear();
   _wildcardValid = false;
   _automaton.Clear();
   _automatonValid = false;
   _literalOffset = NO_LIMIT;
   _regExpValid   = false;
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
   FreeRegExp();
   if (_pattern.SetFromString(pattern) != STATUS_OK)  // out of memory
   {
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
   if (!isSimple)
   {
      if (IsPlainExpression(text))  // a substring search
      {
         _literalOffset = 0;
         _regExpValid   = true;
         return STATUS_OK;
      }
      return CompileExpression(_pattern);
   }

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
   if (_rangeMin != NO_LIMIT) return STATUS_OK;  // no expression is compiled for a range

   if ((p[0] == '\\') && (p[1] == '<')) p++;

   // text without wildcard or expression syntax: compared as it is
   if (IsPlainText(p))
   {
      _literalOffset = static_cast<uint32>(p - text);
      _regExpValid   = true;
      return STATUS_OK;
   }

   // characters, "?", "*" and ",": the linear wildcard matcher
   if (_wildcard.SetFromSimplePattern(p) == STATUS_OK)
   {
      _wildcardValid = true;
      _regExpValid   = true;
      return STATUS_OK;
   }

   // the translation is longer than its source, so a longer text is refused unread
   if (strlen(p) > STRING_MATCHER_MAX_EXPRESSION_LENGTH) return STATUS_ERROR;
   String built;
   if (BuildSimpleExpression(p, built) != STATUS_OK) return STATUS_ERROR;
   return CompileExpression(built);
}

status_t StringMatcher::CompileExpression(const String & expr)
{
   String translated;
   if (TranslatePosixExpression(expr(), translated) != STATUS_OK) return STATUS_ERROR;
   if (AllocationShouldFail(sizeof(RE2))) return STATUS_ERROR;

   RE2 * re = nullptr;
   bool tooLarge = false;
   try
   {
      re = new (std::nothrow) RE2(re2::StringPiece(translated(), translated.Length()), EngineOptions());
      if ((re) && ((!re->ok()) || (re->ProgramSize() > static_cast<int>(STRING_MATCHER_MAX_PROGRAM_SIZE))))
      {
         tooLarge = re->ok();
         delete re;
         re = nullptr;
      }
   }
   catch (...)  // the engine allocates with the throwing forms
   {
      delete re;
      re = nullptr;
   }
   if (re)
   {
      _regExp      = re;
      _regExpValid = true;
      return STATUS_OK;
   }

   // too slow for the engine's budget: the bit-parallel automaton, when the expression fits one
   if ((tooLarge) && (_automaton.Build(translated()) == STATUS_OK))
   {
      _automatonValid = true;
      _regExpValid    = true;
      return STATUS_OK;
   }
   return STATUS_ERROR;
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
   else if (!_regExpValid) matched = false;
   else if (_literalOffset != NO_LIMIT) matched = _isSimple ? (strcmp(str, _pattern() + _literalOffset) == 0) : (strstr(str, _pattern() + _literalOffset) != nullptr);
   else if (_wildcardValid) matched = _wildcard.Match(str, strlen(str));
   else if (_automatonValid) matched = _automaton.Match(str, strlen(str));
   else
   {
      const size_t len = strlen(str);
      if (len > static_cast<size_t>(INT_MAX)) return false;  // beyond the engine: a failure, never a match
      try
      {
         matched = RE2::PartialMatch(re2::StringPiece(str, len), *_regExp);
      }
      catch (...)
      {
         return false;  // an engine failure is no match, negated or not
      }
   }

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
