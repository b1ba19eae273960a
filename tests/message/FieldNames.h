// A message's field names in iteration order, each followed by one space: the
// text tests compare when they check field order.
#ifndef NORVEX_TESTS_FIELDNAMES_H
#define NORVEX_TESTS_FIELDNAMES_H

#include <string>

#include "message/Message.h"

inline std::string FieldNames(const norvex::Message & m)
{
   std::string out;
   norvex::MessageFieldNameIterator it = m.GetFieldNameIterator();
   const norvex::String * n;
   while ((n = it.GetNextFieldNameString()) != nullptr) {out += n->Cstr(); out += ' ';}
   return out;
}

#endif
