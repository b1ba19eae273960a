// Throughput of the message gateway over a local socket pair, against the
// ceiling of plain send()/recv() of the same frame bytes, and the zlib codec
// against direct zlib calls on the same data.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "iogateway/ZLibCodec.h"
#include "util/NetworkUtilityFunctions.h"
#include "util/TCPSocketDataIO.h"
#include "bench/SinkDataIO.h"

using namespace norvex;

namespace {

// Times message traffic, compression and message release, each in a loop that builds its payload
// and endpoints before timing starts. In the two socket cases one thread plays both ends,
// alternating writes with reads until a whole batch has come through. They take the same payload,
// batch size and frame size, so their rates compare directly; the two codec cases likewise share
// one byte pattern and level. Gateway input is reported through CountingReceiver, whose running
// total tells the pair loop when its batch has arrived.
Ref<Message> PayloadMessage(uint32 payload)
{
   Ref<Message> m = GetMessageFromPool(1234);
   std::vector<uint8> data(payload);
   // The row of 64 values repeats within each 4096-byte stretch and shifts up by one in the next:
   // byte 4100 is 4 + 1 = 5. The largest value is 63 + 7 = 70, so the cast loses nothing.
   for (uint32 i = 0; i < payload; i++) data[i] = static_cast<uint8>((i % 64) + ((i / 4096) & 7));  // compressible
   (void) m()->AddData("payload", TYPE_RAW_DATA, data.data(), payload);
   return m;
}

class CountingReceiver : public AbstractGatewayMessageReceiver
{
public:
   virtual void MessageReceivedFromGateway(const Ref<Message> &, void *) {_count++;}
   uint64 _count = 0;
};

const int BATCH = 64;

void BM_GatewayPair(benchmark::State & state)
{
   const uint32 payload = static_cast<uint32>(state.range(0));
   // Only the sender is given this encoding; the receiver is built without it.
   const int32 encoding = static_cast<int32>(state.range(1));
   int s1, s2;
   if (CreateConnectedSocketPair(s1, s2, false) != STATUS_OK) {state.SkipWithError("socket pair"); return;}
   MessageIOGateway sender(encoding), receiver;
   sender.SetDataIO(Ref<DataIO>(new TCPSocketDataIO(s1, false)));
   receiver.SetDataIO(Ref<DataIO>(new TCPSocketDataIO(s2, false)));
   CountingReceiver rx;
   Ref<Message> msg = PayloadMessage(payload);
   // Taken from the unencoded size, so with a zlib encoding the byte rate counts message bytes
   // before compression, not bytes on the wire.
   const uint64 frameBytes = msg()->FlattenedSize() + 8;
   // A 1 MiB payload goes 4 to a pass, about 4 MiB; a 4096-byte one goes 64 to a pass, 256 KiB.
   const int batch = (payload >= 1024 * 1024) ? 4 : BATCH;

   for (auto _ : state)
   {
      // The count is never reset, so each pass aims at a total relative to where the last one
      // ended.
      const uint64 want = rx._count + batch;
      for (int i = 0; i < batch; i++) (void) sender.AddOutgoingMessage(msg);
      while (rx._count < want)
      {
         // Input follows each output step because this thread is also the only reader: a full
         // socket buffer empties only when the receiver gets its turn.
         if ((sender.HasBytesToOutput()) && (sender.DoOutput() < 0)) {state.SkipWithError("output"); return;}
         if (receiver.DoInput(rx) < 0) {state.SkipWithError("input"); return;}
      }
   }
   state.SetItemsProcessed(state.iterations() * batch);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * frameBytes));
}

void BM_RawSocketCeiling(benchmark::State & state)
{
   const uint32 payload = static_cast<uint32>(state.range(0));
   int s1, s2;
   if (CreateConnectedSocketPair(s1, s2, false) != STATUS_OK) {state.SkipWithError("socket pair"); return;}
   Ref<Message> msg = PayloadMessage(payload);
   const int batch = (payload >= 1024 * 1024) ? 4 : BATCH;
   const size_t frameSize = msg()->FlattenedSize() + 8;

   // The same frames, already flattened and laid end to end: the most a
   // framing layer could get out of this socket pair with send() and recv().
   std::vector<uint8> stream(frameSize * batch);
   // Each frame's first 8 bytes stay zero, as nothing here parses them; they only keep the byte
   // count equal to a real frame's.
   for (int i = 0; i < batch; i++) msg()->Flatten(stream.data() + i * frameSize + 8);
   std::vector<uint8> rbuf(256 * 1024);

   for (auto _ : state)
   {
      size_t sent = 0, recvd = 0;
      // Ends on bytes received, not sent, so no pass leaves data in the socket for the next.
      while (recvd < stream.size())
      {
         if (sent < stream.size())
         {
            // With MSG_DONTWAIT a full buffer returns -1, leaves the offset alone and lets the
            // loop go on to recv(), which makes room.
            const ssize_t w = send(s1, stream.data() + sent, stream.size() - sent, MSG_DONTWAIT);
            if (w > 0) sent += static_cast<size_t>(w);
         }
         const ssize_t r = recv(s2, rbuf.data(), rbuf.size(), MSG_DONTWAIT);
         if (r > 0) recvd += static_cast<size_t>(r);
      }
   }
   state.SetItemsProcessed(state.iterations() * batch);
   // The stream already holds the whole batch, hence no batch factor here.
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
   close(s1);
   close(s2);
}

void BM_CodecDeflateInflate(benchmark::State & state)
{
   const uint32 n = static_cast<uint32>(state.range(0));
   Ref<ByteBuffer> raw = GetByteBufferFromPool(n);
   for (uint32 i = 0; i < n; i++) raw()->GetBuffer()[i] = static_cast<uint8>((i % 64) + ((i / 4096) & 7));
   ZLibCodec enc(6), dec(6);
   for (auto _ : state)
   {
      Ref<ByteBuffer> block = enc.Deflate(*raw(), false);
      Ref<ByteBuffer> back = dec.Inflate(*block());
      benchmark::DoNotOptimize(back());
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_DirectZlibDeflateInflate(benchmark::State & state)
{
   const uint32 n = static_cast<uint32>(state.range(0));
   // The output block has slack for data that grows: 100 bytes of input get 100 + 1 + 64 = 165.
   std::vector<uint8> raw(n), block(n + n / 100 + 64), back(n);
   for (uint32 i = 0; i < n; i++) raw[i] = static_cast<uint8>((i % 64) + ((i / 4096) & 7));
   z_stream d, in;
   // Zeroed allocator fields make zlib use its default allocation functions, so this must come
   // before the init calls.
   memset(&d, 0, sizeof(d));
   memset(&in, 0, sizeof(in));
   // Both streams live across all passes, so a later block may refer back to earlier data, and
   // inflate must see every block in order.
   deflateInit(&d, 6);
   inflateInit(&in);
   for (auto _ : state)
   {
      d.next_in = raw.data(); d.avail_in = n;
      d.next_out = block.data(); d.avail_out = static_cast<uInt>(block.size());
      // A sync flush puts out all pending data without ending the stream, so this block can be
      // inflated in full and the next pass can continue.
      deflate(&d, Z_SYNC_FLUSH);
      const uInt produced = static_cast<uInt>(block.size() - d.avail_out);
      in.next_in = block.data(); in.avail_in = produced;
      in.next_out = back.data(); in.avail_out = n;
      inflate(&in, Z_SYNC_FLUSH);
      benchmark::DoNotOptimize(back.data());
   }
   deflateEnd(&d);
   inflateEnd(&in);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Letting go of the messages a pass sent, once the pass's sends have pushed them out of the
// cache (4 MB of other memory written here): the time of the next input pass, which reads
// nothing, and so is that release, per message. 280 one-field raw payloads, more than a pool
// keeps, as one input chunk of a reflect load brings.
void BM_ColdFrameRelease(benchmark::State & state)
{
   const uint32 count = static_cast<uint32>(state.range(0));
   MessageIOGateway gw;
   gw.SetDataIO(Ref<DataIO>(new SinkDataIO));
   CountingReceiver rx;
   std::vector<uint8> junk(4 * 1024 * 1024);
   uint8 payload[100];
   memset(payload, 0xA5, sizeof(payload));
   for (auto _ : state)
   {
      state.PauseTiming();
      for (uint32 i = 0; i < count; i++)
      {
         Ref<Message> m = GetMessageFromPool(0x46414E4F);
         // The index overwrites the first four bytes, so each message in a pass has different
         // content.
         memcpy(payload, &i, sizeof(i));
         if ((m() == nullptr) || (m()->AddData("p", TYPE_RAW_DATA, payload, sizeof(payload)) != STATUS_OK) || (gw.AddOutgoingMessage(m) != STATUS_OK)) {state.SkipWithError("queue"); return;}
      }
      while (gw.HasBytesToOutput()) if (gw.DoOutput() < 0) {state.SkipWithError("output"); return;}
      // One write per 64 bytes touches all 4 MB in 65536 steps.
      for (size_t i = 0; i < junk.size(); i += 64) junk[i]++;
      // Keeps the compiler from dropping those writes as unused.
      benchmark::ClobberMemory();
      state.ResumeTiming();
      if (gw.DoInput(rx) < 0) {state.SkipWithError("input"); return;}
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

}  // namespace

BENCHMARK(BM_ColdFrameRelease)->Arg(280);
// Yields six runs: the first list is the payload size, the second the encoding.
BENCHMARK(BM_GatewayPair)->ArgsProduct({{100, 4096, 1024 * 1024}, {MESSAGE_ENCODING_DEFAULT, MESSAGE_ENCODING_ZLIB_6}});
BENCHMARK(BM_RawSocketCeiling)->Arg(100)->Arg(4096)->Arg(1024 * 1024);
BENCHMARK(BM_CodecDeflateInflate)->Arg(100)->Arg(4096)->Arg(1024 * 1024);
BENCHMARK(BM_DirectZlibDeflateInflate)->Arg(100)->Arg(4096)->Arg(1024 * 1024);

BENCHMARK_MAIN();
