/*
 * Checks how four-character codes map to integers, that the clocks advance and snooze() waits, and
 * that debugger() writes its text and ends the process.
 */
#include <gtest/gtest.h>
#include "util/NorvexDefs.h"

using namespace norvex;

TEST(FourCharCode, MostSignificantByteFirst)
{
   EXPECT_EQ(FourCharCode("Enc0"), 0x456E6330u);
   EXPECT_EQ(TYPE_BOOL, 0x424F4F4Cu);
   EXPECT_EQ(TYPE_ANY, 0x414E5954u);
   // Four characters plus the terminating NUL.
   char buf[5];
   FourCharCodeToString(TYPE_STRING, buf);
   EXPECT_STREQ(buf, "CSTR");
}

TEST(Platform, ClocksAdvanceAndSnoozeSleeps)
{
   const uint64 before = system_time();
   snooze(2000);
   EXPECT_GE(system_time() - before, 2000u);
   // Wall clock is after 2020-01-01.
   EXPECT_GT(real_time_clock_usecs(), 1577836800ull * 1000000ull);
}

TEST(PlatformDeathTest, DebuggerWritesTextAndStops)
{
   EXPECT_DEATH(debugger("norvex assertion failure"), "norvex assertion failure");
}
