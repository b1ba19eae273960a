// Feeds arbitrary bytes to Message::Unflatten(). Whatever it accepts must
// flatten to exactly FlattenedSize() bytes and read back as an equal message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "message/Message.h"

using namespace norvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
   if (size > 0xFFFFFFFFu) return 0;
   Message m;
   if (m.Unflatten(data, static_cast<uint32>(size)) != STATUS_OK) return 0;

   const uint32 flatSize = m.FlattenedSize();
   if (flatSize == MESSAGE_SIZE_TOO_LARGE) abort();  // a block we accepted cannot grow past 32 bits
   std::vector<uint8> buf(flatSize + 16, 0xA5);
   m.Flatten(buf.data());
   for (size_t i = flatSize; i < buf.size(); i++) if (buf[i] != 0xA5) abort();  // wrote past FlattenedSize()
   std::vector<uint8> other(flatSize + 1, 0x5A);
   m.Flatten(other.data());
   if (memcmp(other.data(), buf.data(), flatSize) != 0) abort();  // some byte was left unwritten

   Message back;
   if (back.Unflatten(buf.data(), flatSize) != STATUS_OK) abort();
   if (back != m)
   {
      const Message copy(m);
      if (copy == m) abort();  // only NaN items may make a message differ from itself
   }
   if (back.FlattenedSize() != flatSize) abort();

   std::vector<uint8> again(flatSize);
   back.Flatten(again.data());
   if (memcmp(again.data(), buf.data(), flatSize) != 0) abort();

   // A copy shares or copies every field; it holds the same fields with the same counts.
   const Message copy(m);
   if ((copy.FieldsAreSubsetOf(m, false) == false) || (m.FieldsAreSubsetOf(copy, false) == false)) abort();

   (void) m.ToString(true, 0);  // the dump walks everything that was accepted
   return 0;
}
