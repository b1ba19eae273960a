// Test support: makes the library's allocations fail on demand and records
// their sizes, and captures what the library logs to standard output.
#ifndef NORVEX_TESTS_ALLOC_HOOK_SUPPORT_H
#define NORVEX_TESTS_ALLOC_HOOK_SUPPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/NorvexDefs.h"

namespace norvex_test {

struct AllocRecord
{
   bool failAll = false;
   long failAfter = -1;          // fail every allocation once this many have passed (-1: never)
   std::vector<size_t> sizes;    // every allocation request seen
};

inline AllocRecord & Allocs() {static AllocRecord r; return r;}

inline bool RecordingHook(size_t n)
{
   AllocRecord & r = Allocs();
   r.sizes.push_back(n);
   if (r.failAll) return true;
   return (r.failAfter >= 0) && (static_cast<long>(r.sizes.size()) > r.failAfter);
}

/** Installs the recording hook for the lifetime of a test; removes it afterwards. */
class AllocHookTest : public ::testing::Test
{
protected:
   void SetUp() override {Allocs() = AllocRecord(); norvex::SetAllocationFailureHook(RecordingHook);}
   void TearDown() override {norvex::SetAllocationFailureHook(nullptr); Allocs() = AllocRecord();}

   void FailAllocations(bool fail) {Allocs().failAll = fail;}
   void FailAfter(long n) {Allocs().failAfter = n;}
   std::vector<size_t> & AllocSizes() {return Allocs().sizes;}

   void StartCapture() {fflush(stdout); ::testing::internal::CaptureStdout();}
   std::string EndCapture() {fflush(stdout); return ::testing::internal::GetCapturedStdout();}
};

}  // namespace norvex_test

#endif
