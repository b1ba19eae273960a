// Little-endian byte helpers for every wire format of norvex. Numbers on the
// wire are always little-endian; these helpers read and write them byte by
// byte, so they work at any alignment and on any host byte order.
#ifndef NORVEX_BYTEORDER_H
#define NORVEX_BYTEORDER_H

#include <cstring>

#include "util/NorvexDefs.h"

namespace norvex {

inline void WriteLE16(uint8 * out, uint16 v)
{
   out[0] = static_cast<uint8>(v);
   out[1] = static_cast<uint8>(v >> 8);
}

inline void WriteLE32(uint8 * out, uint32 v)
{
   out[0] = static_cast<uint8>(v);
   out[1] = static_cast<uint8>(v >> 8);
   out[2] = static_cast<uint8>(v >> 16);
   out[3] = static_cast<uint8>(v >> 24);
}

inline void WriteLE64(uint8 * out, uint64 v)
{
   WriteLE32(out, static_cast<uint32>(v));
   WriteLE32(out + 4, static_cast<uint32>(v >> 32));
}

inline uint16 ReadLE16(const uint8 * in)
{
   return static_cast<uint16>(in[0] | (in[1] << 8));
}

inline uint32 ReadLE32(const uint8 * in)
{
   return  static_cast<uint32>(in[0])        | (static_cast<uint32>(in[1]) << 8) |
          (static_cast<uint32>(in[2]) << 16) | (static_cast<uint32>(in[3]) << 24);
}

inline uint64 ReadLE64(const uint8 * in)
{
   return static_cast<uint64>(ReadLE32(in)) | (static_cast<uint64>(ReadLE32(in + 4)) << 32);
}

// Signed forms: the same bits, two's complement.
inline void  WriteLEInt16(uint8 * out, int16 v) { WriteLE16(out, static_cast<uint16>(v)); }
inline void  WriteLEInt32(uint8 * out, int32 v) { WriteLE32(out, static_cast<uint32>(v)); }
inline void  WriteLEInt64(uint8 * out, int64 v) { WriteLE64(out, static_cast<uint64>(v)); }
inline int16 ReadLEInt16(const uint8 * in) { return static_cast<int16>(ReadLE16(in)); }
inline int32 ReadLEInt32(const uint8 * in) { return static_cast<int32>(ReadLE32(in)); }
inline int64 ReadLEInt64(const uint8 * in) { return static_cast<int64>(ReadLE64(in)); }

// IEEE floats travel as the little-endian form of their bit pattern.
inline void WriteLEFloat(uint8 * out, float32 v)
{
   uint32 bits;
   memcpy(&bits, &v, sizeof(bits));
   WriteLE32(out, bits);
}

inline void WriteLEDouble(uint8 * out, float64 v)
{
   uint64 bits;
   memcpy(&bits, &v, sizeof(bits));
   WriteLE64(out, bits);
}

inline float32 ReadLEFloat(const uint8 * in)
{
   const uint32 bits = ReadLE32(in);
   float32 v;
   memcpy(&v, &bits, sizeof(v));
   return v;
}

inline float64 ReadLEDouble(const uint8 * in)
{
   const uint64 bits = ReadLE64(in);
   float64 v;
   memcpy(&v, &bits, sizeof(v));
   return v;
}

}  // namespace norvex

#endif
