/*
 * Runs a table of text and separator pairs through StringTokenizer and compares the tokens with
 * the expected lists, then checks that the tokenizer is independent of its caller's buffers and
 * yields nothing when allocation fails. AllTokens drains the tokenizer it is given, which lets the
 * table test ask once more and expect null again. The last test installs an allocation hook that
 * must be cleared before it ends, or later tests would run with it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/StringTokenizer.h"

using namespace norvex;

namespace {

// Takes the tokenizer by reference so the caller sees it exhausted afterwards.
std::vector<std::string> AllTokens(StringTokenizer & tok)
{
   std::vector<std::string> ret;
   for (const char * t; (t = tok.GetNextToken()) != nullptr; ) ret.push_back(t);
   return ret;
}

struct TokenCase
{
   const char * text;
   const char * separators;
   std::vector<std::string> tokens;
};

const TokenCase kTokenCases[] = {
   {",a,,b,",                  ",",          {"a", "b"}},
   {"a,b",                     ",",          {"a", "b"}},
   {"",                        ",",          {}},
   {",,,",                     ",",          {}},
   {"abc",                     ",",          {"abc"}},
   {"abc",                     "",           {"abc"}},
   {"  port=2960\tlog=info \r\n", " \t\r\n", {"port=2960", "log=info"}},
   {"1.2.3.4=5.6.7.8,9=10",    ",=",         {"1.2.3.4", "5.6.7.8", "9", "10"}},
   {"/host/0/name/",           "/",          {"host", "0", "name"}},
   {"2026/12/20 07:05:09",     "/: ",        {"2026", "12", "20", "07", "05", "09"}},
   {nullptr,                   ",",          {}},
   {"a,b",                     nullptr,      {"a,b"}},
   {nullptr,                   nullptr,      {}},
};

bool FailEveryAllocation(size_t) { return true; }

}  // namespace

TEST(StringTokenizerTest, SplitsAtRunsOfSeparators)
{
   for (const TokenCase & c : kTokenCases)
   {
      StringTokenizer tok(c.text, c.separators);
      EXPECT_EQ(AllTokens(tok), c.tokens) << "text [" << (c.text ? c.text : "(null)") << "]";
      EXPECT_EQ(tok.GetNextToken(), nullptr) << "an exhausted tokenizer stays exhausted";
   }
}

TEST(StringTokenizerTest, WorksOnItsOwnCopy)
{
   char text[] = "a b c";
   char seps[] = " ";
   StringTokenizer tok(text, seps);
   text[2] = 'X';   // changing the caller's buffers after construction has no effect
   // Were this buffer read live, 'a' would be the separator and the first token would be " X c".
   seps[0] = 'a';
   const char * first = tok.GetNextToken();
   const char * second = tok();
   ASSERT_NE(first, nullptr);
   ASSERT_NE(second, nullptr);
   EXPECT_STREQ(first, "a");
   EXPECT_STREQ(second, "b");
   EXPECT_STREQ(tok(), "c");
   EXPECT_STREQ(first, "a") << "earlier tokens stay valid";
   EXPECT_STREQ(text, "a X c");
}

TEST(StringTokenizerTest, OutOfMemoryYieldsNoTokens)
{
   testing::internal::CaptureStdout();
   SetAllocationFailureHook(FailEveryAllocation);
   {
      StringTokenizer tok("a b", " ");
      // Only construction runs under the hook; it is cleared before the expectation below.
      SetAllocationFailureHook(nullptr);
      EXPECT_EQ(tok.GetNextToken(), nullptr);
   }
   SetAllocationFailureHook(nullptr);
   const std::string out = testing::internal::GetCapturedStdout();
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../util/StringTokenizer:38)\n"), std::string::npos) << out;
}
