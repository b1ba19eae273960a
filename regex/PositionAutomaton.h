// PositionAutomaton runs an expression whose compiled program is too large for
// the expression engine's time budget, as long as it has few character
// positions: it keeps the set of live positions of the expression's position
// (Glushkov) automaton as a bit set and advances all of them at once per text
// byte through per-byte masks and follow tables indexed 8 positions at a time.
// A match costs (text length) x (positions / 8) x (positions / 64) word
// operations at most, whatever the expression; the tables take at most
// (positions / 8) x 256 x (positions / 8) bytes.
//
// It reads the engine syntax that TranslatePosixExpression() writes, and takes
// expressions with at most POSITION_AUTOMATON_MAX_POSITIONS positions once
// counted repetitions are multiplied out, whose only anchors are one "^" that
// starts the whole expression and one "$" that ends it. Build() refuses others.
#ifndef NORVEX_POSITIONAUTOMATON_H
#define NORVEX_POSITIONAUTOMATON_H

#include "util/NorvexDefs.h"

namespace norvex {

/** Most character positions an expression may have for this automaton. */
constexpr uint32 POSITION_AUTOMATON_MAX_POSITIONS = 384;

class PositionAutomaton
{
public:
   PositionAutomaton();
   ~PositionAutomaton() {Clear();}

   /** Builds the automaton for (expr), in the engine syntax of TranslatePosixExpression().
     * STATUS_ERROR when the expression is not of the accepted kind or memory runs out. */
   status_t Build(const char * expr);

   /** True when some part of (text) matches (the whole text, where anchored). */
   bool Match(const char * text, uint64 len) const;

   void Clear();

   uint32 GetNumPositions() const {return _numPositions;}

   /** Bytes of the tables. */
   uint64 GetTableBytes() const;

private:
   PositionAutomaton(const PositionAutomaton &) = delete;
   PositionAutomaton & operator=(const PositionAutomaton &) = delete;

   friend class PositionAutomatonBuilder;

   uint32 _numPositions;
   uint32 _numWords;        // 64-bit words per position set
   uint32 _numChunks;       // 8-position chunks
   bool _anchoredStart;
   bool _anchoredEnd;
   bool _nullable;          // the body matches the empty text
   uint64 * _byteMasks;     // [256][_numWords]: positions whose set holds the byte
   uint64 * _first;         // [_numWords]
   uint64 * _last;          // [_numWords]
   uint64 * _follow;        // [_numChunks][256][_numWords]: union of the follow sets of a chunk's positions
};

}  // namespace norvex

#endif
