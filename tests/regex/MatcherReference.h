// Reference helpers shared by the matcher's differential test and its fuzz
// target: the simple form's translation into an anchored expression, written
// out independently of the matcher, and the test for expressions whose inner
// line anchors the platform engine treats differently.
//
// The platform engine lets an inner "^" match after a newline that the match
// itself consumed, and an inner "$" before one ("a\n^b" matches "a\nb"), but not
// after or before a newline outside the match ("^b" does not match "a\nb"). The
// matcher holds to "^" and "$" at the ends of the text only, so texts with
// newlines are not compared for expressions with an inner anchor.
#ifndef NORVEX_TESTS_MATCHERREFERENCE_H
#define NORVEX_TESTS_MATCHERREFERENCE_H

#include <string>

namespace norvex_test {

inline bool HasInnerLineAnchor(const std::string & expr)
{
   for (size_t i = 0; i < expr.size(); i++)
   {
      if (expr[i] == '\\') {i++; continue;}
      if ((expr[i] == '^') && (i > 0)) return true;
      if ((expr[i] == '$') && (i + 1 < expr.size())) return true;
   }
   return false;
}

// "^(" + conversion + ")$".
inline std::string TranslateSimple(const std::string & p)
{
   std::string e = "^(";
   bool escaped = false;
   for (char c : p)
   {
      if (escaped) {e += c; escaped = false; continue;}
      switch (c)
      {
         case '*':  e += ".*";  break;
         case '?':  e += '.';   break;
         case ',':  e += '|';   break;
         case '.':  e += "\\."; break;
         case '\\': e += '\\'; escaped = true; break;
         default:   e += c; break;
      }
   }
   if (escaped) e += '\\';
   return e + ")$";
}

}  // namespace norvex_test

#endif
