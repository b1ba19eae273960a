// SeededHash: the hash of text keys in hash tables (String and C-string keys of
// Hashtable). Texts that peers choose (field names, node names) must not be able
// to pile up in one bucket, so the hash is keyed: SipHash-1-3 under a 128-bit
// key chosen at random once per process (the first time a text is hashed).
// Equal texts hash equally within one process; across processes the values
// differ, so nothing that is stored or sent may depend on them. Callers that
// need the fixed text hash of the library use CStringHashFunc or
// String::HashCode(), which are unaffected.
#ifndef NORVEX_SEEDEDHASH_H
#define NORVEX_SEEDEDHASH_H

#include <cstddef>

#include "util/NorvexDefs.h"

namespace norvex {

/** SipHash-1-3 of (numBytes) bytes under the process's key, folded to 32 bits. */
uint32 SeededTextHash(const void * bytes, size_t numBytes);

/** SipHash-c-d of the bytes under an explicit key (k0, k1), 64 bits. The process's hash
  * is SipHash-1-3 under its own key; other round counts are there to check the function
  * against the published SipHash-2-4 values. */
uint64 SipHash(uint64 k0, uint64 k1, const void * bytes, size_t numBytes, uint32 compressionRounds = 1, uint32 finalizationRounds = 3);

}  // namespace norvex

#endif
