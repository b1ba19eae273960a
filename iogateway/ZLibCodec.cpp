#include "iogateway/ZLibCodec.h"

#include <cstring>

#include "util/ByteOrder.h"

namespace norvex {

ZLibCodec::ZLibCodec(int32 level)
   : _compressionLevel((level < 0) ? 0 : ((level > 9) ? 9 : level))
{
   InitStream(_inflater);
   _inflateOkay = (inflateInit(&_inflater) == Z_OK);
   InitStream(_deflater);
   _deflateOkay = (deflateInit(&_deflater, _compressionLevel) == Z_OK);
}

ZLibCodec::~ZLibCodec()
{
   if (_inflateOkay) {inflateEnd(&_inflater); _inflateOkay = false;}
   if (_deflateOkay) {deflateEnd(&_deflater); _deflateOkay = false;}
}

void ZLibCodec::InitStream(z_stream & stream)
{
   memset(&stream, 0, sizeof(stream));
   stream.next_in  = Z_NULL;
   stream.next_out = Z_NULL;
   stream.zalloc   = Z_NULL;
   stream.zfree    = Z_NULL;
   stream.opaque   = Z_NULL;
}

Ref<ByteBuffer> ZLibCodec::Deflate(const ByteBuffer & raw, bool independent)
{
   const uint8 * rawBytes = raw.GetBuffer();
   if ((rawBytes == nullptr) || (!_deflateOkay)) return Ref<ByteBuffer>();

   if ((independent) && (deflateReset(&_deflater) != Z_OK))
   {
      _deflateOkay = false;
      return Ref<ByteBuffer>();
   }

   // Sized up front so that one deflate call takes all the input.
   const uint32 rawSize = raw.GetNumBytes();
   const uint64 bufSize = (static_cast<uint64>(rawSize) * 101u) / 100u + 21u;
   if (bufSize > 0xFFFFFFFFu) return Ref<ByteBuffer>();

   Ref<ByteBuffer> out = GetByteBufferFromPool(static_cast<uint32>(bufSize));
   if (out() == nullptr) return Ref<ByteBuffer>();

   uint8 * outBytes = out()->GetBuffer();
   _deflater.next_in   = const_cast<Bytef *>(rawBytes);
   _deflater.avail_in  = rawSize;
   _deflater.next_out  = outBytes + ZLIB_CODEC_HEADER_SIZE;
   _deflater.avail_out = static_cast<uInt>(bufSize - ZLIB_CODEC_HEADER_SIZE);
   _deflater.total_in  = 0;
   _deflater.total_out = 0;

   // All input must be consumed with output space left over; otherwise the
   // block would be cut short and the peer's stream would go out of step.
   if ((deflate(&_deflater, Z_SYNC_FLUSH) != Z_OK) || (_deflater.avail_in != 0) || (_deflater.avail_out == 0)) return Ref<ByteBuffer>();

   const uint32 compressedSize = static_cast<uint32>(_deflater.total_out);
   if (out()->SetNumBytes(compressedSize + ZLIB_CODEC_HEADER_SIZE, true) != STATUS_OK) return Ref<ByteBuffer>();
   (void) out()->FreeExtraBytes();

   outBytes = out()->GetBuffer();
   WriteLE32(outBytes,     independent ? ZLIB_CODEC_MAGIC_INDEPENDENT : ZLIB_CODEC_MAGIC_DEPENDENT);
   WriteLE32(outBytes + 4, rawSize);
   return out;
}

int32 ZLibCodec::GetInflatedSize(const ByteBuffer & block, bool * optIsIndependent) const
{
   const uint8 * bytes = block.GetBuffer();
   if ((bytes == nullptr) || (block.GetNumBytes() < ZLIB_CODEC_HEADER_SIZE)) return -1;

   const uint32 magic = ReadLE32(bytes);
   if ((magic != ZLIB_CODEC_MAGIC_DEPENDENT) && (magic != ZLIB_CODEC_MAGIC_INDEPENDENT)) return -1;
   if (optIsIndependent) *optIsIndependent = (magic == ZLIB_CODEC_MAGIC_INDEPENDENT);
   return static_cast<int32>(ReadLE32(bytes + 4));
}

static const uint64 ZLIB_MAX_EXPANSION = 1032;

Ref<ByteBuffer> ZLibCodec::Inflate(const ByteBuffer & block)
{
   bool independent = false;
   const int32 rawSize = GetInflatedSize(block, &independent);
   if ((rawSize < 0) || (!_inflateOkay)) return Ref<ByteBuffer>();

   // Deflate data expands at most 1032-fold (a 258-byte match coded in two bits), so a
   // block announcing more than that is refused before its announced size is allocated.
   const uint64 dataBytes = block.GetNumBytes() - ZLIB_CODEC_HEADER_SIZE;
   if (static_cast<uint64>(rawSize) > dataBytes * ZLIB_MAX_EXPANSION + 1024) return Ref<ByteBuffer>();

   if ((independent) && (inflateReset(&_inflater) != Z_OK))
   {
      _inflateOkay = false;
      return Ref<ByteBuffer>();
   }

   Ref<ByteBuffer> out = GetByteBufferFromPool(static_cast<uint32>(rawSize));
   if (out() == nullptr) return Ref<ByteBuffer>();

   // An announced size of 0 still needs somewhere for zlib to point at.
   uint8 spare;
   uint8 * outBytes = (rawSize > 0) ? out()->GetBuffer() : &spare;
   _inflater.next_in   = const_cast<Bytef *>(block.GetBuffer() + ZLIB_CODEC_HEADER_SIZE);
   _inflater.avail_in  = block.GetNumBytes() - ZLIB_CODEC_HEADER_SIZE;
   _inflater.next_out  = outBytes;
   _inflater.avail_out = static_cast<uInt>(rawSize);
   _inflater.total_in  = 0;
   _inflater.total_out = 0;

   const int ret = inflate(&_inflater, Z_SYNC_FLUSH);
   if ((ret != Z_OK) && (ret != Z_STREAM_END)) return Ref<ByteBuffer>();

   // The block must hold exactly what it announces: no fewer bytes, and no
   // input left over that would have expanded into more.
   if ((_inflater.total_out != static_cast<uLong>(rawSize)) || (_inflater.avail_in != 0)) return Ref<ByteBuffer>();
   return out;
}

}  // namespace norvex
