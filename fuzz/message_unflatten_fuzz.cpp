// Feeds arbitrary bytes to Message::Unflatten(). Whatever it accepts must
// flatten to exactly FlattenedSize() bytes and read back as an equal message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "message/Message.h"
#include "message/MessageLimits.h"

using namespace norvex;

// What flattening (m) and reading it back must give: a deep copy of (m) without its pointer
// fields, which a block may carry but Flatten() leaves out, at every level of child messages.
// (Accepted blocks nest at most MESSAGE_MAX_NESTING_DEPTH levels, which bounds the recursion.)
static Ref<Message> WithoutPointerFields(const Message & m)
{
   Ref<Message> out = GetMessageFromPool(m);
   if (out() == nullptr) abort();
   MessageFieldNameIterator it = m.GetFieldNameIterator();
   const String * name;
   while ((name = it.GetNextFieldNameString()) != nullptr)
   {
      uint32 type = 0;
      (void) m.GetInfo(*name, &type);
      if ((type != TYPE_POINTER) && (type != TYPE_MESSAGE)) continue;
      (void) out()->RemoveName(*name);
      if (type == TYPE_POINTER) continue;
      if (out()->GetOrCreateArray(*name, TYPE_MESSAGE) == nullptr) abort();  // empty child fields stay
      Ref<Message> child;
      for (uint32 i = 0; m.FindMessage(*name, i, child) == STATUS_OK; i++)
      {
         if (out()->AddMessage(*name, WithoutPointerFields(*child())) != STATUS_OK) abort();
      }
   }
   return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
   if (size > 0xFFFFFFFFu) return 0;
   Message m;
   if (m.Unflatten(data, static_cast<uint32>(size)) != STATUS_OK) return 0;

   // The depth the parse counted (when it could) is the one the walk finds, for any limit.
   uint32 counted;
   if (m.GetUnflattenedNestingDepth(counted))
   {
      if (counted != WalkMessageNestingDepth(m)) abort();
      for (uint32 limit : {0u, 1u, 2u, MESSAGE_MAX_CLIENT_NESTING_DEPTH})
      {
         if (GetMessageNestingDepth(m, limit) != WalkMessageNestingDepth(m, limit)) abort();
      }
   }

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
   if (back != *WithoutPointerFields(m)())
   {
      // Only NaN items (equal to nothing, not even themselves) may make them differ; then a second,
      // independent parse differs from the first one too. (A copy would not do: it shares the
      // child messages, and a shared child equals itself without being compared.)
      Message again;
      if ((again.Unflatten(data, static_cast<uint32>(size)) != STATUS_OK) || (again == m)) abort();
   }
   if (back.FlattenedSize() != flatSize) abort();

   std::vector<uint8> again(flatSize);
   back.Flatten(again.data());
   if (memcmp(again.data(), buf.data(), flatSize) != 0) abort();

   // A copy shares or copies every field; it holds the same fields with the same counts.
   const Message copy(m);
   if ((copy.FieldsAreSubsetOf(m, false) == false) || (m.FieldsAreSubsetOf(copy, false) == false)) abort();

   (void) m.ToString(true, 0);  // the dump walks everything that was accepted

   // Every accepted block is within the decoder's nesting limit, and the depth walk agrees.
   if (GetMessageNestingDepth(m) > MESSAGE_MAX_NESTING_DEPTH) abort();

   // Every field the iterator names is found by name (the table's hash and the order agree),
   // and raw access to its first item behaves.
   uint32 numNames = 0;
   MessageFieldNameIterator it = m.GetFieldNameIterator();
   for (const String * name; (name = it.GetNextFieldNameString()) != nullptr; numNames++)
   {
      if (m.GetArray(*name, TYPE_ANY) == nullptr) abort();
      const void * item = nullptr;
      uint32 itemSize = 0;
      if ((m.FindData(*name, TYPE_ANY, 0, &item, &itemSize) == STATUS_OK) && (item == nullptr)) abort();
   }
   if (numNames != m.CountNames()) abort();

   // Through the pool and back: what returns comes back empty.
   {
      Ref<Message> pooled = GetMessageFromPool(m);
      if (pooled() == nullptr) abort();
   }
   Ref<Message> reused = GetMessageFromPool(7);
   if ((reused() == nullptr) || (reused()->IsEmpty() == false) || (reused()->what != 7)) abort();
   return 0;
}
