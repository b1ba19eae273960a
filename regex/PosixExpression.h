// Reading of POSIX extended regular expressions for the bounded matching
// engine. Patterns of this system are POSIX extended expressions as the
// platform's regcomp(REG_EXTENDED) reads them in the C locale (with its GNU
// operators); matching is done by RE2, whose cost is linear in the text and
// whose memory is bounded per expression. TranslatePosixExpression() parses an
// expression exactly as the platform does and writes an RE2 expression that
// matches the same texts under the engine options the matcher uses (POSIX
// syntax, Latin-1 bytes, "." matching newline, "^" and "$" only at the ends of
// the text, ASCII word boundaries):
// bracket expressions become explicit byte sets, "{,n}" becomes "{0,n}",
// stacked repetitions are grouped, "\`" and "\'" become the text anchors, and
// "\w", "\W", "\s", "\S" become their C-locale byte sets. "^" and "$" match at
// the ends of the text only; the platform engine also lets an inner "^" match
// right after a newline that the same match consumed (and an inner "$" right
// before one), but not after a newline outside the match, which is not kept.
//
// Refused (STATUS_ERROR), besides everything the platform refuses: back-
// references (their matching cost is exponential), the word-start and word-end
// anchors "\<" and "\>" (no equivalent in the engine), counted repetitions
// whose count or nested product exceeds STRING_MATCHER_MAX_REPEAT_COUNT,
// groups nested deeper than STRING_MATCHER_MAX_NESTING_DEPTH, and expressions
// longer than STRING_MATCHER_MAX_EXPRESSION_LENGTH or whose expanded size
// exceeds STRING_MATCHER_MAX_EXPANDED_SIZE (the engine would expand them
// before it can refuse them, so they are refused unread).
#ifndef NORVEX_POSIXEXPRESSION_H
#define NORVEX_POSIXEXPRESSION_H

#include "util/NorvexDefs.h"
#include "util/String.h"

namespace norvex {

/** Groups nested deeper than this are refused (the parser recurses per level). */
constexpr uint32 STRING_MATCHER_MAX_NESTING_DEPTH = 256;

/** Largest count of a counted repetition, and largest product of nested counts. */
constexpr uint32 STRING_MATCHER_MAX_REPEAT_COUNT = 1000;

/** Longest accepted expression text (after the translation of a simple pattern). */
constexpr uint32 STRING_MATCHER_MAX_EXPRESSION_LENGTH = 16384;

/** Most characters and bracket expressions an expression may hold once its counted
  * repetitions are multiplied out. The engine needs at least one instruction for each,
  * so this is no tighter than the matcher's program budget. */
constexpr uint32 STRING_MATCHER_MAX_EXPANDED_SIZE = 16384;

/** Translates the POSIX extended expression (expr) into the engine's syntax, appending to (out).
  * STATUS_ERROR when the expression is refused (see above) or memory runs out. */
status_t TranslatePosixExpression(const char * expr, String & out);

}  // namespace norvex

#endif
