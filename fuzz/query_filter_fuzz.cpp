// Feeds arbitrary bytes to the query-filter factory as a flattened archive
// message. Whatever filter it makes is matched against a few fixed messages,
// saved to an archive, flattened, read back and restored again: the restored
// filter must save the same archive and give the same answers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "message/Message.h"
#include "regex/QueryFilter.h"

using namespace norvex;

namespace {

class Opaque : public RefCountable {};

// Builds the set once and keeps it for the life of the process, so answers from different filters
// and different inputs refer to the same messages.
const std::vector<Ref<Message> > & FixedMessages()
{
   static std::vector<Ref<Message> > * msgs = nullptr;
   if (msgs) return *msgs;
   msgs = new std::vector<Ref<Message> >;

   // Static because the messages keep its address after this function returns.
   static int pointee = 0;
   // Values vary with k so that comparisons can fall either way: "c" is -5, 0, 5, the first "i" is
   // 10, 0, -10, and "raw" shrinks from 4 bytes to 3 to 2, with a NUL byte inside the first.
   for (uint32 k = 0; k < 3; k++)
   {
      Ref<Message> m = GetMessageFromPool(0x71666C30 + k * 7);
      if (m() == nullptr) abort();
      Message & x = *m();
      (void) x.AddString("s", "abc");
      (void) x.AddString("s", (k == 0) ? "" : "FooBar");
      (void) x.AddString("name", (k == 1) ? "192.168.0.1" : "xabcx");
      (void) x.AddBool("b", k == 1);
      (void) x.AddInt8("c", static_cast<int8>(-5 + static_cast<int>(k) * 5));
      (void) x.AddInt16("h", static_cast<int16>(300 * k));
      (void) x.AddInt32("i", 10 - static_cast<int32>(k) * 10);
      (void) x.AddInt32("i", 7);
      (void) x.AddInt64("l", static_cast<int64>(1) << (20 * k));
      (void) x.AddFloat("f", 1.5f * k);
      (void) x.AddDouble("d", -2.5 + k);
      (void) x.AddPoint("p", Point(1.0f, 4.0f + k));
      (void) x.AddRect("r", Rect(0.0f, 0.0f, 10.0f, 10.0f + k));
      (void) x.AddData("raw", TYPE_RAW_DATA, "ab\0c", 4 - k);
      (void) x.AddData("custom", 0x61626364, "xyz", 3);
      (void) x.AddPointer("ptr", &pointee);
      (void) x.AddTag("tag", Ref<RefCountable>(new Opaque));
      // The child's "i" equals k, so a filter that looks into "m" can tell the three messages
      // apart; the second "m" item has no fields.
      Ref<Message> child = GetMessageFromPool(k);
      if (child() == nullptr) abort();
      (void) child()->AddString("s", "kid");
      (void) child()->AddInt32("i", static_cast<int32>(k));
      (void) x.AddMessage("m", child);
      (void) x.AddMessage("m", Message(99));
      msgs->push_back(m);
   }
   msgs->push_back(GetMessageFromPool(0));  // an empty message too
   return *msgs;
}

// Gives one answer per fixed message, in their order, so two results can be compared as whole
// vectors.
std::vector<bool> Answers(const QueryFilter & f)
{
   std::vector<bool> answers;
   for (const Ref<Message> & m : FixedMessages()) answers.push_back(f.Matches(*m(), nullptr));
   return answers;
}

std::vector<uint8> Flat(const Message & m)
{
   // The size is checked before it is used as a length, since the too-large marker is not a byte
   // count.
   const uint32 size = m.FlattenedSize();
   if (size == MESSAGE_SIZE_TOO_LARGE) abort();
   std::vector<uint8> bytes(size);
   m.Flatten(bytes.data());
   return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
   // Unflatten() takes a 32-bit length; without this check a size of 0x100000001 would be cut down
   // to 1.
   if (size > 0xFFFFFFFFu) return 0;
   Message archive;
   if (archive.Unflatten(data, static_cast<uint32>(size)) != STATUS_OK) return 0;

   Ref<QueryFilter> filter = GetGlobalQueryFilterFactory()()->CreateQueryFilter(archive);
   // Refusing an archive is a valid outcome. Once a filter exists, every later failure aborts.
   if (filter() == nullptr) return 0;
   const std::vector<bool> answers = Answers(*filter());
   // Matching twice before saving keeps a filter that alters itself while matching from being
   // mistaken for a round-trip error.
   if (Answers(*filter()) != answers) abort();  // matching changes nothing that shows

   Message saved;
   if (filter()->SaveToArchive(saved) != STATUS_OK) abort();
   const std::vector<uint8> savedBytes = Flat(saved);

   Message readBack;
   // Going through bytes, not handing over the saved message itself, also tests that the archive
   // survives flattening.
   if (readBack.Unflatten(savedBytes.data(), static_cast<uint32>(savedBytes.size())) != STATUS_OK) abort();
   Ref<QueryFilter> again = GetGlobalQueryFilterFactory()()->CreateQueryFilter(readBack);
   if (again() == nullptr) abort();
   if (again()->TypeCode() != filter()->TypeCode()) abort();
   if (Answers(*again()) != answers) abort();

   Message savedAgain;
   if (again()->SaveToArchive(savedAgain) != STATUS_OK) abort();
   // Compared with the first save and not with the input, which need not be in the form that
   // SaveToArchive() writes.
   if (Flat(savedAgain) != savedBytes) abort();
   return 0;
}
