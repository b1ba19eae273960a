// ZLibCodec compresses and expands byte buffers for the compressed frame
// encodings of the message gateway. One codec holds one deflate and one inflate
// stream; each output block carries an 8-byte header of its own (magic and the
// expanded size) in front of the zlib data. The gateway owns its codecs.
#ifndef NORVEX_ZLIBCODEC_H
#define NORVEX_ZLIBCODEC_H

#include <zlib.h>

#include "util/ByteBuffer.h"

namespace norvex {

/** Magic of a block that continues the stream of the blocks before it. */
constexpr uint32 ZLIB_CODEC_MAGIC_DEPENDENT   = 0x7A6C6962;
/** Magic of a block made from a freshly reset stream. */
constexpr uint32 ZLIB_CODEC_MAGIC_INDEPENDENT = 0x7A6C6963;
/** Bytes of the codec's own header in front of the zlib data. */
constexpr uint32 ZLIB_CODEC_HEADER_SIZE = 8;

class ZLibCodec
{
public:
   /** The level is clamped to 0..9. */
   explicit ZLibCodec(int32 level);
   ~ZLibCodec();

   ZLibCodec(const ZLibCodec &) = delete;
   ZLibCodec & operator=(const ZLibCodec &) = delete;

   int32 GetCompressionLevel() const {return _compressionLevel;}

   /** One codec block holding the compressed bytes, or a null Ref on failure. */
   Ref<ByteBuffer> Deflate(const ByteBuffer & raw, bool independent);

   /** The expanded bytes of one codec block, or a null Ref on failure. */
   Ref<ByteBuffer> Inflate(const ByteBuffer & block);

   /** The expanded size announced by the block's header, or -1 when it is no codec block. */
   int32 GetInflatedSize(const ByteBuffer & block, bool * optIsIndependent = nullptr) const;

private:
   static void InitStream(z_stream & stream);

   int32 _compressionLevel;
   bool _inflateOkay;
   z_stream _inflater;
   bool _deflateOkay;
   z_stream _deflater;
};

}  // namespace norvex

#endif
