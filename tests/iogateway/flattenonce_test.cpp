// A message queued on many gateways is flattened once and its bytes reused
// until it changes: every receiver must still get exactly what a fresh flatten
// of the message gives at the time its frame begins.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "iogateway/GatewayThreadBuffers.h"
#include "iogateway/MessageIOGateway.h"
#include "tests/iogateway/MemoryStreams.h"
#include "util/ByteOrder.h"

using namespace norvex;
using norvex_test::MemoryStream;

namespace {

std::vector<uint8> Flat(const Message & m)
{
   std::vector<uint8> v(m.FlattenedSize());
   m.Flatten(v.data());
   return v;
}

std::vector<uint8> PlainFrame(const std::vector<uint8> & body)
{
   std::vector<uint8> f(8 + body.size());
   WriteLE32(f.data(), static_cast<uint32>(body.size()));
   WriteLE32(f.data() + 4, static_cast<uint32>(MESSAGE_ENCODING_DEFAULT));
   memcpy(f.data() + 8, body.data(), body.size());
   return f;
}

Ref<Message> BuildChild()
{
   Ref<Message> inner = GetMessageFromPool(5);
   EXPECT_EQ(inner()->AddString("deep", "text"), STATUS_OK);
   Ref<Message> child = GetMessageFromPool(4);
   EXPECT_EQ(child()->AddInt64("big", 1234567890123LL), STATUS_OK);
   EXPECT_EQ(child()->AddMessage("inner", inner), STATUS_OK);
   return child;
}

Ref<Message> Build()
{
   Ref<Message> m = GetMessageFromPool(77);
   EXPECT_EQ(m()->AddString("name", "abcd"), STATUS_OK);
   for (int32 i = 1; i <= 3; i++) EXPECT_EQ(m()->AddInt32("nums", i), STATUS_OK);
   EXPECT_EQ(m()->AddBool("flag", true), STATUS_OK);
   EXPECT_EQ(m()->AddPoint("pt", Point(1.5f, -2.0f)), STATUS_OK);
   EXPECT_EQ(m()->AddMessage("payload", BuildChild()), STATUS_OK);
   EXPECT_EQ(m()->AddPointer("local", &m), STATUS_OK);  // never on the wire
   return m;
}

struct Endpoint
{
   Endpoint(uint32 perCall = NO_LIMIT, int32 encoding = MESSAGE_ENCODING_DEFAULT) : _gw(encoding), _io(new MemoryStream(perCall))
   {
      _gw.SetDataIO(Ref<DataIO>(_io));
   }
   void Drain() {for (int i = 0; (i < 100000) && (_gw.HasBytesToOutput()); i++) ASSERT_GE(_gw.DoOutput(), 0);}
   MessageIOGateway _gw;
   MemoryStream * _io;  // owned by the gateway
};

// Every message a receiving gateway decodes from (bytes).
std::vector<Ref<Message> > Decode(const std::vector<uint8> & bytes)
{
   Endpoint peer;
   peer._io->Feed(bytes);
   struct Sink : public AbstractGatewayMessageReceiver
   {
      virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void *) {_got.push_back(msg);}
      std::vector<Ref<Message> > _got;
   } sink;
   while (peer._io->_inPos < peer._io->_in.size()) EXPECT_GE(peer._gw.DoInput(sink), 0);
   EXPECT_FALSE(peer._gw.IsHosed());
   return sink._got;
}

// Another gateway of this thread gathers frames of its own: the shared gather buffer is
// written again, so every message whose only flat copy was its frame there gets a copy of its own.
void OverwriteThreadFrames()
{
   Ref<Message> other = GetMessageFromPool(999);
   EXPECT_EQ(other()->AddString("unrelated", "frame"), STATUS_OK);
   Endpoint e;
   ASSERT_EQ(e._gw.AddOutgoingMessage(other), STATUS_OK);
   e.Drain();
}

}  // namespace

TEST(FlattenOnce, FanOutSendsTheSameBytesFromOneFlatten)
{
   Ref<Message> m = Build();
   const std::vector<uint8> expect = PlainFrame(Flat(*Build()()));
   Message * child = nullptr;
   {
      Ref<Message> c;
      ASSERT_EQ(m()->FindMessage("payload", c), STATUS_OK);
      child = c();
   }

   const int n = 5;
   std::deque<Endpoint> eps(n);
   for (Endpoint & e : eps) ASSERT_EQ(e._gw.AddOutgoingMessage(m), STATUS_OK);
   EXPECT_EQ(m()->GetQueuedCount(), 5u);
   EXPECT_EQ(child->GetQueuedCount(), 1u);  // one queued parent, however many queues hold it
   EXPECT_FALSE(m()->HasFlatCache());  // nothing is flattened before a frame needs it

   for (int i = 0; i < n; i++)
   {
      SCOPED_TRACE(i);
      eps[i].Drain();
      EXPECT_EQ(eps[i]._io->_out, expect);
      EXPECT_EQ(m()->GetQueuedCount(), static_cast<uint32>(n - i - 1));
      // The others send the frame that the first one gathered: no copy is made at all.
      EXPECT_FALSE(m()->HasFlatCache());
   }
   // Queued nowhere any more: no copy is kept, of the message or of its child.
   EXPECT_FALSE(m()->HasFlatCache());
   EXPECT_FALSE(child->HasFlatCache());
   EXPECT_EQ(child->GetQueuedCount(), 0u);

   // When the frame's bytes are written over before every queue has sent it, the message
   // keeps a copy of them, made once, which every later receiver sends.
   Ref<Message> m2 = Build();
   std::deque<Endpoint> eps2(n);
   for (Endpoint & e : eps2) ASSERT_EQ(e._gw.AddOutgoingMessage(m2), STATUS_OK);
   eps2[0].Drain();
   EXPECT_FALSE(m2()->HasFlatCache());
   OverwriteThreadFrames();
   ASSERT_TRUE(m2()->HasFlatCache());
   const ByteBuffer * firstCopy = m2()->GetCurrentFlatCache();
   for (int i = 1; i < n; i++)
   {
      SCOPED_TRACE(i);
      if (i == 2) OverwriteThreadFrames();  // the copy is not made again
      eps2[i].Drain();
      EXPECT_EQ(eps2[i]._io->_out, expect);
      if (i < n - 1) {EXPECT_EQ(m2()->GetCurrentFlatCache(), firstCopy);}  // reused, not made again
   }
   EXPECT_FALSE(m2()->HasFlatCache());
   EXPECT_EQ(m2()->GetQueuedCount(), 0u);
}

namespace {
struct EditCase
{
   const char * name;
   std::function<void(Message &)> edit;
};

Message & Payload(Message & m)
{
   Ref<Message> c;
   EXPECT_EQ(m.FindMessage("payload", c), STATUS_OK);
   return *c();
}
}  // namespace

TEST(FlattenOnce, AnEditBeforeTheFrameBeginsIsSeenOnTheWire)
{
   const EditCase cases[] = {
      {"add a field", [](Message & m) {ASSERT_EQ(m.AddString("extra", "x"), STATUS_OK);}},
      {"what code", [](Message & m) {m.what = 78;}},
      {"same-size string", [](Message & m) {ASSERT_EQ(m.ReplaceString(false, "name", "wxyz"), STATUS_OK);}},
      {"array item", [](Message & m) {ASSERT_EQ(m.ReplaceInt32(false, "nums", 1, 99), STATUS_OK);}},
      {"array through GetArray", [](Message & m) {ASSERT_EQ(m.GetArray("nums", TYPE_INT32)->RemoveDataItem(0), STATUS_OK);}},
      {"write through FindDataPointer", [](Message & m) {
         void * p = nullptr;
         ASSERT_EQ(m.FindDataPointer("nums", TYPE_INT32, 2, &p, nullptr), STATUS_OK);
         *static_cast<int32 *>(p) = -5;}},
      {"bool item", [](Message & m) {ASSERT_EQ(m.ReplaceBool(false, "flag", false), STATUS_OK);}},
      {"remove a field", [](Message & m) {ASSERT_EQ(m.RemoveName("name"), STATUS_OK);}},
      {"rename a field", [](Message & m) {ASSERT_EQ(m.Rename("name", "nom"), STATUS_OK);}},
      {"clear", [](Message & m) {m.Clear();}},
      {"child field", [](Message & m) {ASSERT_EQ(Payload(m).AddInt32("k", 4), STATUS_OK);}},
      {"child what code", [](Message & m) {Payload(m).what = 40;}},
      {"grandchild what code", [](Message & m) {
         Ref<Message> inner;
         ASSERT_EQ(Payload(m).FindMessage("inner", inner), STATUS_OK);
         inner()->what = 50;}},
      {"grandchild string", [](Message & m) {
         Ref<Message> inner;
         ASSERT_EQ(Payload(m).FindMessage("inner", inner), STATUS_OK);
         ASSERT_EQ(inner()->ReplaceString(false, "deep", "TEXT"), STATUS_OK);}},
      {"child replaced by an older message", [](Message & m) {
         Ref<Message> older = BuildChild();
         older()->what = 41;
         ASSERT_EQ(m.ReplaceMessage(false, "payload", 0, older), STATUS_OK);}},
      {"pointer field only", [](Message & m) {ASSERT_EQ(m.ReplacePointer(false, "local", nullptr), STATUS_OK);}},
   };

   // The bytes reused are either the frame gathered for the first receiver or, once that
   // was written over, the message's own copy of them: an edit is seen in both.
   for (int viaCopy = 0; viaCopy < 2; viaCopy++)
   for (const EditCase & c : cases)
   {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(viaCopy ? "its own copy" : "the gathered frame");
      Ref<Message> m = Build();
      Endpoint a, b, later;
      ASSERT_EQ(a._gw.AddOutgoingMessage(m), STATUS_OK);
      ASSERT_EQ(b._gw.AddOutgoingMessage(m), STATUS_OK);
      ASSERT_EQ(later._gw.AddOutgoingMessage(m), STATUS_OK);
      a.Drain();
      EXPECT_EQ(a._io->_out, PlainFrame(Flat(*Build()())));
      if (viaCopy) OverwriteThreadFrames();
      ASSERT_EQ(m()->HasFlatCache(), viaCopy == 1);

      c.edit(*m());
      Ref<Message> fresh = Build();
      c.edit(*fresh());
      const std::vector<uint8> expect = PlainFrame(Flat(*fresh()));
      b.Drain();
      EXPECT_EQ(b._io->_out, expect);
      later.Drain();
      EXPECT_EQ(later._io->_out, expect);
   }
}

TEST(FlattenOnce, SharedChildInsideEachReceiversOwnMessage)
{
   // As a node's payload inside every subscriber's own result message.
   Ref<Message> child = BuildChild();
   const int n = 4;
   std::vector<Ref<Message> > parents;
   std::deque<Endpoint> eps(n);
   for (int i = 0; i < n; i++)
   {
      parents.push_back(GetMessageFromPool(1000 + i));
      ASSERT_EQ(parents[i]()->AddString("for", std::to_string(i).c_str()), STATUS_OK);
      ASSERT_EQ(parents[i]()->AddMessage("node/path", child), STATUS_OK);
      ASSERT_EQ(eps[i]._gw.AddOutgoingMessage(parents[i]), STATUS_OK);
   }
   EXPECT_EQ(child()->GetQueuedCount(), 4u);

   std::vector<std::vector<uint8> > expect;
   for (int i = 0; i < n; i++) expect.push_back(PlainFrame(Flat(*parents[i]())));

   eps[0].Drain();
   EXPECT_EQ(eps[0]._io->_out, expect[0]);
   ASSERT_TRUE(child()->HasFlatCache());
   EXPECT_FALSE(parents[0]()->HasFlatCache());  // sent once only: never copied
   const ByteBuffer * copy = child()->GetCurrentFlatCache();
   eps[1].Drain();
   EXPECT_EQ(eps[1]._io->_out, expect[1]);
   EXPECT_EQ(child()->GetCurrentFlatCache(), copy);

   // The child changes while two parents still wait: both carry the change.
   ASSERT_EQ(child()->AddString("late", "change"), STATUS_OK);
   for (int i = 2; i < n; i++)
   {
      eps[i].Drain();
      Ref<Message> freshChild = BuildChild();
      ASSERT_EQ(freshChild()->AddString("late", "change"), STATUS_OK);
      Ref<Message> fresh = GetMessageFromPool(1000 + i);
      ASSERT_EQ(fresh()->AddString("for", std::to_string(i).c_str()), STATUS_OK);
      ASSERT_EQ(fresh()->AddMessage("node/path", freshChild), STATUS_OK);
      EXPECT_EQ(eps[i]._io->_out, PlainFrame(Flat(*fresh())));
   }
   EXPECT_FALSE(child()->HasFlatCache());
   EXPECT_EQ(child()->GetQueuedCount(), 0u);
}

TEST(FlattenOnce, SlowReceiverDoesNotFlattenWaitingMessagesAgain)
{
   Endpoint slow(50);  // the peer takes 50 bytes per write call, then blocks
   std::vector<Ref<Message> > sent;
   for (uint32 i = 0; i < 20; i++)
   {
      sent.push_back(GetMessageFromPool(i));
      ASSERT_EQ(sent[i]()->AddString("text", "some chat line"), STATUS_OK);
      ASSERT_EQ(slow._gw.AddOutgoingMessage(sent[i]), STATUS_OK);
   }
   std::vector<std::vector<uint8> > before;
   for (const Ref<Message> & m : sent) before.push_back(Flat(*m()));

   // One pass: the first frame begins, the others go back to the queue with their bytes.
   slow._io->_perCall = 50;
   ASSERT_EQ(slow._gw.DoOutput(), 50);
   ASSERT_EQ(slow._gw.GetOutgoingMessageQueue().GetNumItems(), 19u);
   for (uint32 i = 1; i < 20; i++) EXPECT_TRUE(sent[i]()->HasFlatCache()) << i;
   EXPECT_FALSE(sent[0]()->HasFlatCache());

   // The frame begun goes on as it was; an edit to a waiting message is sent.
   ASSERT_EQ(sent[0]()->AddInt32("too", 1), STATUS_OK);
   const ByteBuffer * copy5 = sent[5]()->GetCurrentFlatCache();
   ASSERT_EQ(sent[10]()->ReplaceString(false, "text", "edited line!!!"), STATUS_OK);
   ASSERT_EQ(slow._gw.DoOutput(), 60);  // the rest of the first frame, then 50 bytes more
   EXPECT_EQ(sent[5]()->GetCurrentFlatCache(), copy5);
   slow.Drain();

   std::vector<uint8> expect;
   for (uint32 i = 0; i < 20; i++)
   {
      const std::vector<uint8> f = PlainFrame((i == 10) ? Flat(*sent[10]()) : before[i]);
      expect.insert(expect.end(), f.begin(), f.end());
   }
   EXPECT_EQ(slow._io->_out, expect);
   for (const Ref<Message> & m : sent) EXPECT_FALSE(m()->HasFlatCache());
}

namespace {
// A flattenable whose bytes follow a plain member: it can change without anyone seeing it.
class UntrackedBlob : public FlatCountable
{
public:
   virtual bool IsFixedSize() const {return true;}
   virtual uint32 TypeCode() const {return TYPE_RAW_DATA;}
   virtual uint32 FlattenedSize() const {return 1;}
   virtual void Flatten(uint8 * buffer) const {buffer[0] = _byte;}
   virtual status_t Unflatten(const uint8 * buffer, uint32 size) {if (size != 1) return STATUS_ERROR; _byte = buffer[0]; return STATUS_OK;}
   uint8 _byte = 7;
};
}  // namespace

TEST(FlattenOnce, AnInPlaceByteBufferEditIsSeenByLaterReceivers)
{
   // A byte buffer tells its changes (a writable pointer handed out counts as one),
   // so its message is flattened once, and an edit made through that pointer before
   // a frame begins still reaches that receiver.
   Ref<Message> m = Build();
   const uint8 raw[4] = {1, 2, 3, 4};
   ASSERT_EQ(m()->AddData("blob", TYPE_RAW_DATA, raw, sizeof(raw)), STATUS_OK);
   Endpoint a, b, c;
   ASSERT_EQ(a._gw.AddOutgoingMessage(m), STATUS_OK);
   ASSERT_EQ(b._gw.AddOutgoingMessage(m), STATUS_OK);
   ASSERT_EQ(c._gw.AddOutgoingMessage(m), STATUS_OK);
   a.Drain();
   EXPECT_EQ(a._io->_out, PlainFrame(Flat(*m())));
   OverwriteThreadFrames();  // (the frame gathered for (a) is the copy until then)
   ASSERT_TRUE(m()->HasFlatCache());
   const ByteBuffer * copy = m()->GetCurrentFlatCache();
   b.Drain();
   EXPECT_EQ(b._io->_out, a._io->_out);
   EXPECT_EQ(m()->GetCurrentFlatCache(), copy);  // reused, not made again

   Ref<FlatCountable> item;
   ASSERT_EQ(m()->FindFlat("blob", item), STATUS_OK);
   ByteBuffer * buf = dynamic_cast<ByteBuffer *>(item());
   ASSERT_NE(buf, nullptr);
   buf->GetBuffer()[0] = 0xEE;
   c.Drain();
   EXPECT_EQ(c._io->_out, PlainFrame(Flat(*m())));
   EXPECT_NE(a._io->_out, c._io->_out);

   // Resized or refilled through its own calls: seen too.
   Endpoint d, e;
   ASSERT_EQ(d._gw.AddOutgoingMessage(m), STATUS_OK);
   ASSERT_EQ(e._gw.AddOutgoingMessage(m), STATUS_OK);
   d.Drain();
   const uint8 longer[6] = {9, 8, 7, 6, 5, 4};
   ASSERT_EQ(buf->SetBuffer(sizeof(longer), longer), STATUS_OK);
   e.Drain();
   EXPECT_EQ(e._io->_out, PlainFrame(Flat(*m())));
   EXPECT_NE(d._io->_out, e._io->_out);
}

TEST(FlattenOnce, MessagesHoldingUntrackedObjectsAreFlattenedForEveryReceiver)
{
   // An object that cannot tell its changes keeps its message from being cached,
   // so each receiver gets its bytes as they are when its frame begins.
   Ref<Message> m = Build();
   UntrackedBlob * blob = new UntrackedBlob;
   ASSERT_EQ(m()->AddFlat("blob", Ref<FlatCountable>(blob)), STATUS_OK);
   Endpoint a, b;
   ASSERT_EQ(a._gw.AddOutgoingMessage(m), STATUS_OK);
   ASSERT_EQ(b._gw.AddOutgoingMessage(m), STATUS_OK);
   a.Drain();
   EXPECT_EQ(a._io->_out, PlainFrame(Flat(*m())));
   EXPECT_FALSE(m()->HasFlatCache());
   blob->_byte = 0xEE;
   b.Drain();
   EXPECT_EQ(b._io->_out, PlainFrame(Flat(*m())));
   EXPECT_NE(a._io->_out, b._io->_out);
}

TEST(FlattenOnce, OneWalkGivesTheSizeAndTheVersion)
{
   // The output pass sizes a message it is about to make the shared copy of with the same walk
   // that finds its version: both must be what the separate walks give, wherever in the tree
   // an object that cannot tell its changes sits (the size goes on past it) and whether or
   // not a child has a current copy of its own.
   struct Case
   {
      const char * name;
      std::function<Ref<Message>()> build;
   };
   const auto withBlob = [](Ref<Message> m) {EXPECT_EQ(m()->AddFlat("blob", Ref<FlatCountable>(new UntrackedBlob)), STATUS_OK); return m;};
   const Case cases[] = {
      {"empty", [] {return GetMessageFromPool(3);}},
      {"fields and a child", [] {return Build();}},
      {"an untracked object first", [&] {Ref<Message> m = withBlob(GetMessageFromPool(3)); EXPECT_EQ(m()->AddMessage("payload", BuildChild()), STATUS_OK); EXPECT_EQ(m()->AddString("after", "text"), STATUS_OK); return m;}},
      {"an untracked object in a child", [&] {Ref<Message> m = GetMessageFromPool(3); EXPECT_EQ(m()->AddMessage("c", withBlob(BuildChild())), STATUS_OK); EXPECT_EQ(m()->AddMessage("c", BuildChild()), STATUS_OK); EXPECT_EQ(m()->AddInt32("after", 9), STATUS_OK); return m;}},
      {"a tracked byte buffer", [] {Ref<Message> m = Build(); EXPECT_EQ(m()->AddFlat("buf", Ref<FlatCountable>(GetByteBufferFromPool(5, reinterpret_cast<const uint8 *>("bytes")))), STATUS_OK); return m;}},
      {"a child with a current copy", [] {
         Ref<Message> child = BuildChild();
         child()->NoteQueued();  // (its copy is offered below, once it is in its parent)
         Ref<Message> m = Build();
         EXPECT_EQ(m()->AddMessage("cached", child), STATUS_OK);
         return m;}},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.name);
      Ref<Message> m = c.build();
      Ref<Message> cachedChild;
      if (m()->FindMessage("cached", cachedChild) == STATUS_OK)
      {
         const std::vector<uint8> bytes = Flat(*cachedChild());
         cachedChild()->OfferFlatCache(bytes.data(), static_cast<uint32>(bytes.size()), 1);
         ASSERT_NE(cachedChild()->GetCurrentFlatCache(), nullptr);
      }
      uint64 version = 0, size = 0, separateVersion = 0;
      const bool trackable = m()->GetChangeVersionAndFlattenedSize64(version, size);
      EXPECT_EQ(size, m()->GetFlattenedSize64());
      EXPECT_EQ(size, Flat(*m()).size());
      ASSERT_EQ(trackable, m()->GetChangeVersion(separateVersion));
      if (trackable) {EXPECT_EQ(version, separateVersion);}

      // And on the wire, for every receiver of a message queued on several gateways.
      Endpoint a, b, d;
      for (Endpoint * e : {&a, &b, &d}) ASSERT_EQ(e->_gw.AddOutgoingMessage(m), STATUS_OK);
      for (Endpoint * e : {&a, &b, &d})
      {
         e->Drain();
         EXPECT_EQ(e->_io->_out, PlainFrame(Flat(*m())));
      }
      if (cachedChild()) cachedChild()->NoteUnqueued();
   }
}

TEST(FlattenOnce, EveryEncodingDecodesToWhatWasQueued)
{
   // Plain and compressed receivers share the flattened bytes; each compresses
   // them in its own stream. Small, large (sent alone) and nested messages.
   Ref<Message> small = GetMessageFromPool(1);
   Ref<Message> large = Build();
   std::string text(100000, 'q');
   for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + (i % 26));
   ASSERT_EQ(large()->AddString("long", text.c_str()), STATUS_OK);
   Ref<Message> nested = Build();
   const std::vector<Ref<Message> > queued = {small, large, nested, small, nested};

   const int32 encodings[] = {MESSAGE_ENCODING_DEFAULT, MESSAGE_ENCODING_ZLIB_1, MESSAGE_ENCODING_ZLIB_6, MESSAGE_ENCODING_ZLIB_9, MESSAGE_ENCODING_DEFAULT};
   std::deque<Endpoint> eps;
   for (int32 enc : encodings) eps.emplace_back(NO_LIMIT, enc);
   for (Endpoint & e : eps) for (const Ref<Message> & m : queued) ASSERT_EQ(e._gw.AddOutgoingMessage(m), STATUS_OK);
   for (Endpoint & e : eps)
   {
      e.Drain();
      const std::vector<Ref<Message> > got = Decode(e._io->_out);
      ASSERT_EQ(got.size(), queued.size());
      for (size_t i = 0; i < got.size(); i++)
      {
         EXPECT_EQ(Flat(*got[i]()), Flat(*queued[i]())) << i;
      }
   }
   EXPECT_EQ(eps[0]._io->_out, eps[4]._io->_out);
   for (const Ref<Message> & m : queued) EXPECT_FALSE(m()->HasFlatCache());
}

TEST(FlattenOnce, ResetAndDestructionLetGoOfQueuedMessages)
{
   Ref<Message> m = Build();
   Endpoint a, b;
   ASSERT_EQ(a._gw.AddOutgoingMessage(m), STATUS_OK);
   ASSERT_EQ(b._gw.AddOutgoingMessage(m), STATUS_OK);
   {
      Endpoint c;
      ASSERT_EQ(c._gw.AddOutgoingMessage(m), STATUS_OK);
      ASSERT_EQ(c._gw.AddOutgoingMessage(Ref<Message>()), STATUS_OK);
      EXPECT_EQ(m()->GetQueuedCount(), 3u);
   }
   EXPECT_EQ(m()->GetQueuedCount(), 2u);
   a._gw.Reset();
   EXPECT_EQ(m()->GetQueuedCount(), 1u);
   b.Drain();
   EXPECT_EQ(m()->GetQueuedCount(), 0u);
   EXPECT_FALSE(m()->HasFlatCache());  // the last receiver had no one to share with
   EXPECT_EQ(b._io->_out, PlainFrame(Flat(*Build()())));
}

TEST(FlattenOnce, LargeFrameNotBegunGoesBackToTheQueue)
{
   // A frame too large to gather is made on its own; when not one byte of it could be
   // written, its message waits in the queue again (keeping its bytes), and an edit
   // made meanwhile is what goes out.
   Ref<Message> big = Build();
   ASSERT_EQ(big()->AddString("long", std::string(100000, 'L').c_str()), STATUS_OK);
   Endpoint blocked(0);
   ASSERT_EQ(blocked._gw.AddOutgoingMessage(big), STATUS_OK);
   EXPECT_EQ(blocked._gw.DoOutput(), 0);
   ASSERT_EQ(blocked._gw.GetOutgoingMessageQueue().GetNumItems(), 1u);
   EXPECT_EQ(blocked._gw.GetOutgoingMessageQueue()[0](), big());
   EXPECT_TRUE(big()->HasFlatCache());
   const ByteBuffer * copy = big()->GetCurrentFlatCache();
   EXPECT_EQ(blocked._gw.DoOutput(), 0);
   EXPECT_EQ(big()->GetCurrentFlatCache(), copy);  // not flattened again

   ASSERT_EQ(big()->ReplaceInt32(false, "nums", 0, 1000), STATUS_OK);
   blocked._io->_perCall = 7000;
   blocked.Drain();
   EXPECT_EQ(blocked._io->_out, PlainFrame(Flat(*big())));
   EXPECT_FALSE(big()->HasFlatCache());
}

TEST(FlattenOnce, SmallFramesShareOneWriteCompressedOrNot)
{
   struct Case {const char * name; std::vector<uint32> payloads; int writes;};
   const Case cases[] = {
      {"compressed only", std::vector<uint32>(20, 100), 1},
      {"plain only", std::vector<uint32>(20, 0), 1},
      {"compressed, then plain", {100, 100, 0, 0}, 1},
      // A compressed frame follows only compressed ones in a write, so that the plain
      // frames before it could still go back to the queue.
      {"plain, then compressed", {0, 0, 100, 100}, 2},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.name);
      Endpoint e(NO_LIMIT, MESSAGE_ENCODING_ZLIB_6);
      std::vector<Ref<Message> > queued;
      for (uint32 p : c.payloads)
      {
         queued.push_back(GetMessageFromPool(static_cast<uint32>(queued.size())));
         if (p > 0) {ASSERT_EQ(queued.back()()->AddString("text", std::string(p, 't').c_str()), STATUS_OK);}
         ASSERT_EQ(e._gw.AddOutgoingMessage(queued.back()), STATUS_OK);
      }
      e.Drain();
      EXPECT_EQ(e._io->_writes, c.writes);
      const std::vector<Ref<Message> > got = Decode(e._io->_out);
      ASSERT_EQ(got.size(), queued.size());
      for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(Flat(*got[i]()), Flat(*queued[i]())) << i;
   }
}

TEST(FlattenOnce, AChildAddedToAQueuedMessageIsCountedWhenItNextEntersAQueue)
{
   // Children are counted when the message enters its first queue: one added while it is
   // queued is sent by every queue, and counted once the message is queued afresh.
   Ref<Message> m = GetMessageFromPool(5);
   ASSERT_EQ(m()->AddString("text", "no children yet"), STATUS_OK);
   Endpoint a, b, c;
   ASSERT_EQ(a._gw.AddOutgoingMessage(m), STATUS_OK);
   Ref<Message> child = GetMessageFromPool(6);
   ASSERT_EQ(child()->AddString("inner", "x"), STATUS_OK);
   ASSERT_EQ(m()->AddMessage("child", child), STATUS_OK);
   ASSERT_EQ(b._gw.AddOutgoingMessage(m), STATUS_OK);
   ASSERT_EQ(c._gw.AddOutgoingMessage(m), STATUS_OK);
   EXPECT_EQ(child()->GetQueuedCount(), 0u);
   a.Drain();
   b.Drain();
   c.Drain();
   EXPECT_EQ(a._io->_out, PlainFrame(Flat(*m())));
   EXPECT_EQ(b._io->_out, a._io->_out);
   EXPECT_EQ(c._io->_out, a._io->_out);
   EXPECT_EQ(child()->GetQueuedCount(), 0u);
   EXPECT_FALSE(child()->HasFlatCache());

   Endpoint d, e;
   ASSERT_EQ(d._gw.AddOutgoingMessage(m), STATUS_OK);
   ASSERT_EQ(e._gw.AddOutgoingMessage(m), STATUS_OK);
   EXPECT_EQ(child()->GetQueuedCount(), 1u);
   d.Drain();
   EXPECT_EQ(child()->GetQueuedCount(), 1u);  // e still holds its parent
   e.Drain();
   EXPECT_EQ(e._io->_out, a._io->_out);
   EXPECT_EQ(child()->GetQueuedCount(), 0u);
   EXPECT_FALSE(child()->HasFlatCache());
}

TEST(FlattenOnce, ANewWhatCodeMovesTheProcessWideStamp)
{
   // What lets a copy checked current be trusted without walking the children again.
   Ref<Message> m = Build();
   Message & child = Payload(*m());
   uint64 before = GetLatestMessageChangeStamp();
   child.what = child.what;  // the same code: no change
   m()->what = 77;
   EXPECT_EQ(GetLatestMessageChangeStamp(), before);
   child.what = 41;
   EXPECT_GT(GetLatestMessageChangeStamp(), before);

   // Edited after the parent's copy was checked for one receiver: the next one sends the edit.
   Endpoint a, b;
   ASSERT_EQ(a._gw.AddOutgoingMessage(m), STATUS_OK);
   ASSERT_EQ(b._gw.AddOutgoingMessage(m), STATUS_OK);
   a.Drain();
   OverwriteThreadFrames();
   ASSERT_NE(m()->GetCurrentFlatCache(), nullptr);
   child.what = 42;
   b.Drain();
   EXPECT_EQ(b._io->_out, PlainFrame(Flat(*m())));
   EXPECT_NE(a._io->_out, b._io->_out);
}

namespace {
// One receiver in turn: what its queue holds (indices into the messages), what it takes per
// write, and what changes just before its turn.
struct TurnCase
{
   std::vector<int> queue;
   uint32 perCall;
   std::function<void(std::vector<Ref<Message> > &, UntrackedBlob &)> before;
};
struct SameHeadCase
{
   const char * name;
   std::vector<TurnCase> turns;
};
}  // namespace

TEST(FlattenOnce, ReceiversWhoseQueuesStartAlikeGetExactlyTheirOwnFrames)
{
   // Receivers served one after another usually hold the same messages in the same order,
   // and each may send the frames the one before it gathered: whatever the next queue
   // holds, however much its stream takes, and whatever changed in between, each stream
   // must be exactly the frames of its own queue as the messages are at its turn.
   const auto none = [](std::vector<Ref<Message> > &, UntrackedBlob &) {};
   const auto editOne = [](std::vector<Ref<Message> > & m, UntrackedBlob &) {ASSERT_EQ(m[1]()->AddInt32("late", 3), STATUS_OK);};
   const auto editBlob = [](std::vector<Ref<Message> > &, UntrackedBlob & b) {b._byte++;};
   const auto newWhat = [](std::vector<Ref<Message> > & m, UntrackedBlob &) {m[2]()->what = 1234;};
   const std::vector<int> all = {0, 1, 2, 3, 4};
   const SameHeadCase cases[] = {
      {"same queues", {{all, NO_LIMIT, none}, {all, NO_LIMIT, none}, {all, NO_LIMIT, none}}},
      {"shorter and longer queues", {{{0, 1, 2}, NO_LIMIT, none}, {all, NO_LIMIT, none}, {{0, 1}, NO_LIMIT, none}, {all, NO_LIMIT, none}}},
      {"other head", {{{0, 1, 2}, NO_LIMIT, none}, {{1, 2, 3}, NO_LIMIT, none}, {{0, 1, 2}, NO_LIMIT, none}}},
      {"same message repeated", {{{0, 0, 1, 0}, NO_LIMIT, none}, {{0, 0, 1, 0}, NO_LIMIT, none}, {{0, 0}, NO_LIMIT, none}}},
      {"edit between receivers", {{all, NO_LIMIT, none}, {all, NO_LIMIT, editOne}, {all, NO_LIMIT, none}}},
      {"new what code between receivers", {{all, NO_LIMIT, none}, {all, NO_LIMIT, newWhat}, {all, NO_LIMIT, none}}},
      {"untracked object changed", {{{0, 5, 1}, NO_LIMIT, none}, {{0, 5, 1}, NO_LIMIT, editBlob}, {{0, 5, 1}, NO_LIMIT, editBlob}}},
      {"slow receivers", {{all, NO_LIMIT, none}, {all, 7, none}, {all, 40, none}, {all, NO_LIMIT, none}}},
      {"slow receiver first", {{all, 13, none}, {all, NO_LIMIT, none}, {all, 13, editOne}, {all, NO_LIMIT, none}}},
   };

   for (const SameHeadCase & c : cases)
   {
      SCOPED_TRACE(c.name);
      std::vector<Ref<Message> > msgs;
      for (uint32 i = 0; i < 5; i++)
      {
         Ref<Message> m = GetMessageFromPool(100 + i);
         ASSERT_EQ(m()->AddString("s", std::string(1 + 9 * i, 'a' + static_cast<char>(i)).c_str()), STATUS_OK);
         ASSERT_EQ(m()->AddInt32("i", static_cast<int32>(i)), STATUS_OK);
         msgs.push_back(m);
      }
      UntrackedBlob * blob = new UntrackedBlob;
      msgs.push_back(GetMessageFromPool(105));
      ASSERT_EQ(msgs[5]()->AddFlat("blob", Ref<FlatCountable>(blob)), STATUS_OK);

      std::deque<Endpoint> eps;
      for (const TurnCase & t : c.turns)
      {
         eps.emplace_back(t.perCall);
         for (int i : t.queue) ASSERT_EQ(eps.back()._gw.AddOutgoingMessage(msgs[i]), STATUS_OK);
      }
      for (size_t r = 0; r < c.turns.size(); r++)
      {
         SCOPED_TRACE(r);
         const TurnCase & t = c.turns[r];
         t.before(msgs, *blob);
         std::vector<uint8> expect;
         for (int i : t.queue)
         {
            const std::vector<uint8> f = PlainFrame(Flat(*msgs[i]()));
            expect.insert(expect.end(), f.begin(), f.end());
         }
         eps[r].Drain();
         EXPECT_EQ(eps[r]._io->_out, expect);
      }
      for (const Ref<Message> & m : msgs)
      {
         EXPECT_EQ(m()->GetQueuedCount(), 0u);
         EXPECT_FALSE(m()->HasFlatCache());
      }
   }
}

namespace {
struct TreeEditCase
{
   const char * name;
   // Edits the tree of (parent), whose only child is (first); (second) is a message it may take in.
   std::function<void(Message & parent, const Ref<Message> & first, const Ref<Message> & second)> edit;
   uint32 firstAfter, secondAfter;   // the counts once the parent has left every queue
   uint32 firstAgain, secondAgain;   // the counts while the edited parent is queued afresh
};
}  // namespace

TEST(FlattenOnce, ChildrenAreCountedAsTheTreeIsWhenTheParentEntersItsFirstQueueAndLeavesItsLast)
{
   // A message whose only child-message field a walk found counts that field's items without
   // walking its fields again while its field table is unchanged: any change of the tree in
   // between, in that field's items too, must be seen.
   const TreeEditCase cases[] = {
      {"nothing", [](Message &, const Ref<Message> &, const Ref<Message> &) {}, 0, 0, 1, 0},
      {"a second child in the field", [](Message & p, const Ref<Message> &, const Ref<Message> & s) {ASSERT_EQ(p.AddMessage("node", s), STATUS_OK);}, 0, 0, 1, 1},
      {"the child replaced", [](Message & p, const Ref<Message> &, const Ref<Message> & s) {ASSERT_EQ(p.ReplaceMessage(false, "node", 0, s), STATUS_OK);}, 1, 0, 1, 1},
      {"the field removed", [](Message & p, const Ref<Message> &, const Ref<Message> &) {ASSERT_EQ(p.RemoveName("node"), STATUS_OK);}, 1, 0, 1, 0},
      {"a second child field", [](Message & p, const Ref<Message> &, const Ref<Message> & s) {ASSERT_EQ(p.AddMessage("other", s), STATUS_OK);}, 0, 0, 1, 1},
      {"a grandchild", [](Message &, const Ref<Message> & f, const Ref<Message> & s) {ASSERT_EQ(f()->AddMessage("inner", s), STATUS_OK);}, 0, 0, 1, 1},
      {"the parent cleared", [](Message & p, const Ref<Message> &, const Ref<Message> &) {p.Clear();}, 1, 0, 1, 0},
   };
   for (const TreeEditCase & c : cases)
   {
      SCOPED_TRACE(c.name);
      Ref<Message> parent = GetMessageFromPool(1);
      Ref<Message> first = GetMessageFromPool(2);
      Ref<Message> second = GetMessageFromPool(3);
      ASSERT_EQ(first()->AddString("s", "first"), STATUS_OK);
      ASSERT_EQ(second()->AddString("s", "second"), STATUS_OK);
      ASSERT_EQ(parent()->AddMessage("node", first), STATUS_OK);
      Endpoint a, b;
      ASSERT_EQ(a._gw.AddOutgoingMessage(parent), STATUS_OK);
      ASSERT_EQ(first()->GetQueuedCount(), 1u);

      c.edit(*parent(), first, second);
      ASSERT_EQ(b._gw.AddOutgoingMessage(parent), STATUS_OK);  // queued already: nothing counted again
      EXPECT_EQ(first()->GetQueuedCount(), 1u);
      EXPECT_EQ(second()->GetQueuedCount(), 0u);
      a.Drain();
      b.Drain();
      EXPECT_EQ(a._io->_out, PlainFrame(Flat(*parent())));
      EXPECT_EQ(b._io->_out, a._io->_out);
      EXPECT_EQ(first()->GetQueuedCount(), c.firstAfter);
      EXPECT_EQ(second()->GetQueuedCount(), c.secondAfter);

      Endpoint d, e;
      ASSERT_EQ(d._gw.AddOutgoingMessage(parent), STATUS_OK);
      ASSERT_EQ(e._gw.AddOutgoingMessage(parent), STATUS_OK);
      EXPECT_EQ(first()->GetQueuedCount(), c.firstAgain);
      EXPECT_EQ(second()->GetQueuedCount(), c.secondAgain);
      d.Drain();
      e.Drain();
      EXPECT_EQ(d._io->_out, a._io->_out);
      EXPECT_EQ(e._io->_out, a._io->_out);
      EXPECT_EQ(first()->GetQueuedCount(), c.firstAfter);
      EXPECT_EQ(second()->GetQueuedCount(), c.secondAfter);
      EXPECT_FALSE(second()->HasFlatCache());
   }
}

namespace {
struct ParsedTreeCase
{
   const char * name;
   // The fields of the message that is flattened and read back (perhaps cut short).
   std::function<void(Message & source)> build;
   uint32 cutBytes;   // bytes left off the end of the block: the read is refused part way
   // Edits the parsed message before it enters its first queue; (extra) is a message it may take in.
   std::function<void(Message & parsed, const Ref<Message> & extra)> edit;
};

Ref<Message> Leaf(const char * text)
{
   Ref<Message> m = GetMessageFromPool(8);
   EXPECT_EQ(m()->AddString("s", text), STATUS_OK);
   return m;
}

// Every message one level below (m), each once.
std::vector<Ref<Message> > DirectChildren(const Message & m)
{
   std::vector<Ref<Message> > ret;
   MessageFieldNameIterator it = m.GetFieldNameIterator(TYPE_MESSAGE);
   const String * name;
   while ((name = it.GetNextFieldNameString()) != nullptr)
   {
      Ref<Message> child;
      for (uint32 i = 0; m.FindMessage(*name, i, child) == STATUS_OK; i++) ret.push_back(child);
   }
   return ret;
}
}  // namespace

TEST(FlattenOnce, AParsedMessageCountsTheChildrenItHoldsWhenItEntersItsFirstQueue)
{
   // A message read off its flat bytes knows from the read which child-message fields it has:
   // whatever it is given or loses afterwards, its queue counts the children it holds then.
   const auto none = [](Message &, const Ref<Message> &) {};
   const ParsedTreeCase cases[] = {
      {"no child field", [](Message & s) {ASSERT_EQ(s.AddInt32("n", 1), STATUS_OK);}, 0, none},
      {"no child field, given one", [](Message & s) {ASSERT_EQ(s.AddInt32("n", 1), STATUS_OK);}, 0,
       [](Message & p, const Ref<Message> & x) {ASSERT_EQ(p.AddMessage("late", x), STATUS_OK);}},
      {"one child field", [](Message & s) {ASSERT_EQ(s.AddMessage("c", Leaf("a")), STATUS_OK); ASSERT_EQ(s.AddMessage("c", Leaf("b")), STATUS_OK);}, 0, none},
      {"one child field, given another", [](Message & s) {ASSERT_EQ(s.AddMessage("c", Leaf("a")), STATUS_OK);}, 0,
       [](Message & p, const Ref<Message> & x) {ASSERT_EQ(p.AddMessage("late", x), STATUS_OK);}},
      {"one child field, given another child in it", [](Message & s) {ASSERT_EQ(s.AddMessage("c", Leaf("a")), STATUS_OK);}, 0,
       [](Message & p, const Ref<Message> & x) {ASSERT_EQ(p.AddMessage("c", x), STATUS_OK);}},
      {"one child field, removed", [](Message & s) {ASSERT_EQ(s.AddMessage("c", Leaf("a")), STATUS_OK); ASSERT_EQ(s.AddInt32("n", 1), STATUS_OK);}, 0,
       [](Message & p, const Ref<Message> &) {ASSERT_EQ(p.RemoveName("c"), STATUS_OK);}},
      {"two child fields", [](Message & s) {ASSERT_EQ(s.AddMessage("c", Leaf("a")), STATUS_OK); ASSERT_EQ(s.AddMessage("d", Leaf("b")), STATUS_OK);}, 0, none},
      {"three child fields, one removed", [](Message & s) {for (const char * n : {"c", "d", "e"}) ASSERT_EQ(s.AddMessage(n, Leaf(n)), STATUS_OK);}, 0,
       [](Message & p, const Ref<Message> &) {ASSERT_EQ(p.RemoveName("d"), STATUS_OK);}},
      {"grandchildren", [](Message & s) {Ref<Message> c = Leaf("a"); ASSERT_EQ(c()->AddMessage("g", Leaf("g")), STATUS_OK); ASSERT_EQ(s.AddMessage("c", c), STATUS_OK);}, 0, none},
      {"cut short after a field", [](Message & s) {ASSERT_EQ(s.AddInt32("n", 1), STATUS_OK); ASSERT_EQ(s.AddMessage("c", Leaf("a")), STATUS_OK);}, 3,
       [](Message & p, const Ref<Message> & x) {ASSERT_EQ(p.AddMessage("late", x), STATUS_OK);}},
      {"cut short after a child field", [](Message & s) {ASSERT_EQ(s.AddMessage("c", Leaf("a")), STATUS_OK); ASSERT_EQ(s.AddInt32("n", 1), STATUS_OK);}, 3, none},
   };
   for (const ParsedTreeCase & c : cases)
   {
      SCOPED_TRACE(c.name);
      Message source(1);
      c.build(source);
      const std::vector<uint8> flat = Flat(source);
      ASSERT_GT(flat.size(), c.cutBytes);
      Ref<Message> parsed = GetMessageFromPool();
      ASSERT_EQ(parsed()->Unflatten(flat.data(), static_cast<uint32>(flat.size() - c.cutBytes)), (c.cutBytes > 0) ? STATUS_ERROR : STATUS_OK);
      c.edit(*parsed(), Leaf("extra"));

      const std::vector<Ref<Message> > children = DirectChildren(*parsed());
      std::vector<Ref<Message> > grandchildren;
      for (const Ref<Message> & k : children) for (const Ref<Message> & g : DirectChildren(*k())) grandchildren.push_back(g);
      Endpoint a, b;
      ASSERT_EQ(a._gw.AddOutgoingMessage(parsed), STATUS_OK);
      ASSERT_EQ(b._gw.AddOutgoingMessage(parsed), STATUS_OK);
      for (const Ref<Message> & k : children) EXPECT_EQ(k()->GetQueuedCount(), 1u);
      for (const Ref<Message> & g : grandchildren) EXPECT_EQ(g()->GetQueuedCount(), 1u);
      a.Drain();
      b.Drain();
      EXPECT_EQ(a._io->_out, PlainFrame(Flat(*parsed())));
      EXPECT_EQ(b._io->_out, a._io->_out);
      EXPECT_EQ(parsed()->GetQueuedCount(), 0u);
      for (const std::vector<Ref<Message> > * level : {&children, static_cast<const std::vector<Ref<Message> > *>(&grandchildren)})
         for (const Ref<Message> & k : *level)
         {
            EXPECT_EQ(k()->GetQueuedCount(), 0u);
            EXPECT_FALSE(k()->HasFlatCache());
         }
   }
}

TEST(FlattenOnce, AParentRefilledInPlaceBetweenItsQueuesCountsItsNewChildOnly)
{
   // An update message kept for reuse: queued, sent, its one child replaced while no queue
   // holds it (its field table stays as it was), queued again. Every round counts the child
   // it holds then, whatever else changed in the process meanwhile.
   Ref<Message> parent = GetMessageFromPool(1);
   Ref<Message> unrelated = GetMessageFromPool(9);
   std::vector<Ref<Message> > children;
   for (uint32 i = 0; i < 3; i++)
   {
      children.push_back(GetMessageFromPool(2));
      ASSERT_EQ(children.back()()->AddInt32("seq", static_cast<int32>(i)), STATUS_OK);
   }
   ASSERT_EQ(parent()->AddMessage("node", children[0]), STATUS_OK);
   for (uint32 round = 0; round < children.size(); round++)
   {
      SCOPED_TRACE(round);
      if (round > 0) {ASSERT_EQ(parent()->ReplaceMessage(false, "node", 0, children[round]), STATUS_OK);}
      Endpoint a, b;
      ASSERT_EQ(a._gw.AddOutgoingMessage(parent), STATUS_OK);
      ASSERT_EQ(unrelated()->AddInt32("stamp", static_cast<int32>(round)), STATUS_OK);  // a change elsewhere
      ASSERT_EQ(b._gw.AddOutgoingMessage(parent), STATUS_OK);
      for (uint32 i = 0; i < children.size(); i++) EXPECT_EQ(children[i]()->GetQueuedCount(), (i == round) ? 1u : 0u);
      a.Drain();
      ASSERT_EQ(unrelated()->AddInt32("stamp", static_cast<int32>(round)), STATUS_OK);
      b.Drain();
      EXPECT_EQ(a._io->_out, PlainFrame(Flat(*parent())));
      EXPECT_EQ(b._io->_out, a._io->_out);
      for (uint32 i = 0; i < children.size(); i++) EXPECT_EQ(children[i]()->GetQueuedCount(), 0u);
      EXPECT_EQ(parent()->GetQueuedCount(), 0u);
   }
}

TEST(FlattenOnce, AnUncountedMessageIsNeverSentFromAnotherReceiversFrames)
{
   // A message queued through a Ref that does not count may go away once its frames are out,
   // and another may be made at its address without any change stamp: its frame is its own.
   alignas(Message) unsigned char storage[sizeof(Message)];
   Message * first = new (static_cast<void *>(storage)) Message(7);
   Endpoint a, b;
   ASSERT_EQ(a._gw.AddOutgoingMessage(Ref<Message>(first, false)), STATUS_OK);
   ASSERT_EQ(a._gw.AddOutgoingMessage(Ref<Message>(first, false)), STATUS_OK);  // (queued twice: its bytes are kept)
   a.Drain();
   std::vector<uint8> expect = PlainFrame(Flat(*first));
   expect.insert(expect.end(), expect.begin(), expect.end());
   EXPECT_EQ(a._io->_out, expect);
   first->~Message();

   Message * second = new (static_cast<void *>(storage)) Message(8);  // a new what code, and no stamp taken
   ASSERT_EQ(b._gw.AddOutgoingMessage(Ref<Message>(second, false)), STATUS_OK);
   b.Drain();
   EXPECT_EQ(b._io->_out, PlainFrame(Flat(*second)));
   second->~Message();
}

namespace {
// Refuses every allocation of a frame list of (from) frames or more: the list of a fresh thread
// cannot grow past its first few frames. (Message bodies and queues in the test below are of
// other sizes, and the gather buffer is larger.)
bool RefuseFrameListGrowth(size_t numBytes)
{
   const size_t frame = sizeof(GatheredFrame);
   return (numBytes >= 4 * frame) && (numBytes <= 4096) && ((numBytes % frame) == 0);
}
}  // namespace

TEST(FlattenOnce, FramesTheListCannotHoldStillGoOutAndLeaveTheirCopies)
{
   // A pass whose list of gathered frames cannot grow still sends every frame; the messages of
   // the frames it could not record get their cached copies from the gathered bytes, so the
   // next receiver sends exactly their frames without flattening them again.
   std::thread t([] {
      std::vector<Ref<Message> > msgs;
      for (uint32 i = 0; i < 6; i++)
      {
         Ref<Message> m = GetMessageFromPool(300 + i);
         ASSERT_EQ(m()->AddString("s", std::string(2 * i + 2, 'k').c_str()), STATUS_OK);  // odd body sizes
         ASSERT_EQ(Flat(*m()).size() % 2, 1u);
         msgs.push_back(m);
      }
      std::vector<uint8> expect;
      for (const Ref<Message> & m : msgs)
      {
         const std::vector<uint8> f = PlainFrame(Flat(*m()));
         expect.insert(expect.end(), f.begin(), f.end());
      }
      Endpoint first, second;
      for (const Ref<Message> & m : msgs)
      {
         ASSERT_EQ(first._gw.AddOutgoingMessage(m), STATUS_OK);
         ASSERT_EQ(second._gw.AddOutgoingMessage(m), STATUS_OK);
      }
      SetAllocationFailureHook(RefuseFrameListGrowth);
      first.Drain();
      SetAllocationFailureHook(nullptr);
      EXPECT_EQ(first._io->_out, expect);
      uint32 numCopies = 0;
      for (const Ref<Message> & m : msgs) if (m()->HasFlatCache()) numCopies++;
      EXPECT_GT(numCopies, 0u);  // the frames past the list's first few

      second.Drain();
      EXPECT_EQ(second._io->_out, expect);
      for (const Ref<Message> & m : msgs)
      {
         EXPECT_EQ(m()->GetQueuedCount(), 0u);
         EXPECT_FALSE(m()->HasFlatCache());
      }
   });
   t.join();
}
