// Feeds arbitrary bytes into a gateway's input pass, in chunks whose sizes come
// from the input itself, with and without a size limit. Whatever the bytes, the
// gateway must deliver valid messages or become hosed, never crash or leak.
#include <cstring>

#include "iogateway/MessageIOGateway.h"

using namespace norvex;

namespace {

class MemoryInput : public DataIO
{
public:
   MemoryInput(const uint8 * data, size_t size) : _data(data), _size(size), _pos(0), _chunk(NO_LIMIT) {}
   void SetChunk(uint32 chunk) {_chunk = chunk;}
   virtual int32 Read(void * buffer, uint32 size)
   {
      if (_pos >= _size) return -1;
      size_t n = _size - _pos;
      if (n > size) n = size;
      if (n > _chunk) n = _chunk;
      memcpy(buffer, _data + _pos, n);
      _pos += n;
      return static_cast<int32>(n);
   }
   virtual int32 Write(const void *, uint32 size) {return static_cast<int32>(size);}
   virtual status_t Seek(int64, int) {return STATUS_ERROR;}
   virtual int64 GetPosition() const {return -1;}
   virtual void FlushOutput() {}
   virtual void Shutdown() {}
   virtual int GetSelectSocket() const {return -1;}
private:
   const uint8 * _data;
   size_t _size;
   size_t _pos;
   uint32 _chunk;
};

class Sink : public AbstractGatewayMessageReceiver
{
public:
   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void *)
   {
      // Whatever arrived must flatten to exactly its announced size.
      const uint32 sz = msg()->FlattenedSize();
      if (sz != MESSAGE_SIZE_TOO_LARGE)
      {
         Ref<ByteBuffer> b = GetByteBufferFromPool(sz);
         if (b()) msg()->Flatten(b()->GetBuffer());
      }
   }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
   if (size < 1) return 0;
   const uint8 mode = data[0];
   Ref<MemoryInput> in(new MemoryInput(data + 1, size - 1));
   in()->SetChunk((mode & 0x0F) ? (mode & 0x0F) * 7 : NO_LIMIT);

   MessageIOGateway gw;
   if (mode & 0x10) gw.SetMaxIncomingMessageSize(64 * 1024);
   gw.SetDataIO(Ref<DataIO>(in()));
   Sink sink;
   for (int i = 0; i < 100000; i++)
   {
      if (gw.DoInput(sink, (mode & 0x20) ? 3 : NO_LIMIT) < 0) break;
   }
   return 0;
}
