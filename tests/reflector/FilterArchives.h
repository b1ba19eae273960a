// Archived query filters for the storage tests: what a client puts into a
// subscription or a query to see only some nodes.
#ifndef NORVEX_TESTS_FILTERARCHIVES_H
#define NORVEX_TESTS_FILTERARCHIVES_H

#include <gtest/gtest.h>

#include "message/Message.h"
#include "regex/QueryFilter.h"

namespace norvex {

/** The archive of a filter that passes nodes whose int32 field "v" is greater than (v). */
inline Ref<Message> GreaterThan(int32 v)
{
   Int32QueryFilter f;
   f.SetFieldName("v");
   f.SetOperator(Int32QueryFilter::OP_GREATER_THAN);
   f.SetValue(v);
   Ref<Message> a = GetMessageFromPool();
   EXPECT_EQ(f.SaveToArchive(*a()), STATUS_OK);
   return a;
}

}  // namespace norvex

#endif
