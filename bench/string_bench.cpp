// Our String against std::string on the same work: appending, searching,
// comparing and hashing. Each benchmark is one template run on both types.
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "util/String.h"

using norvex::String;

namespace {

// The few operations whose spelling differs between the two types.
const char * Text(const String & s) {return s.Cstr();}
const char * Text(const std::string & s) {return s.c_str();}
long Find(const String & s, const String & p) {return s.IndexOf(p);}
// A miss in std::string gives npos, which the cast turns into -1; the benchmarks below search only
// for what their text contains.
long Find(const std::string & s, const std::string & p) {return static_cast<long>(s.find(p));}
long Find(const String & s, char c) {return s.IndexOf(c);}
long Find(const std::string & s, char c) {return static_cast<long>(s.find(c));}
long FindLast(const String & s, const String & p) {return s.LastIndexOf(p);}
long FindLast(const std::string & s, const std::string & p) {return static_cast<long>(s.rfind(p));}
size_t Hash(const String & s) {return s.HashCode();}
size_t Hash(const std::string & s) {return std::hash<std::string>()(s);}

// Makes a repeatable text of lower-case letters. Each letter lies 7 places after the one before,
// or 8 at every 13th index, counted round the alphabet: "aho" at the start, 'g' at index 12, 'o'
// at 13. The pair "ne", a step of 17, never occurs, so "needle" cannot turn up by accident.
std::string MakeText(size_t n)
{
   std::string s;
   s.reserve(n);
   for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + (i * 7 + i / 13) % 26);
   return s;
}

// The string starts empty and unreserved in each pass, so growing its buffer is part of the
// figure. Items are appended characters.
template <class S> void BM_AppendChar(benchmark::State & state)
{
   const int n = static_cast<int>(state.range(0));
   for (auto _ : state)
   {
      S s;
      for (int i = 0; i < n; i++) s += static_cast<char>('a' + (i % 26));
      // Without a use of the result the compiler could drop the appends.
      benchmark::DoNotOptimize(Text(s));
   }
   state.SetItemsProcessed(state.iterations() * n);
}

template <class S> void BM_AppendWord(benchmark::State & state)
{
   const int n = static_cast<int>(state.range(0));
   // Built once, outside the timed loop; at 8 characters, 1024 appends make a text of 8192.
   const S word("session/");
   for (auto _ : state)
   {
      S s;
      for (int i = 0; i < n; i++) s += word;
      benchmark::DoNotOptimize(Text(s));
   }
   state.SetItemsProcessed(state.iterations() * n);
}

template <class S> void BM_AppendCstr(benchmark::State & state)
{
   const int n = static_cast<int>(state.range(0));
   for (auto _ : state)
   {
      S s;
      for (int i = 0; i < n; i++) s += "node/";
      benchmark::DoNotOptimize(Text(s));
   }
   state.SetItemsProcessed(state.iterations() * n);
}

// Building a short node path from pieces (14 characters).
template <class S> void BM_ShortBuild(benchmark::State & state)
{
   const S a("host"), b("1234"), c("name");
   for (auto _ : state)
   {
      S s(a);
      s += '/';
      s += b;
      s += '/';
      s += c;
      benchmark::DoNotOptimize(Text(s));
   }
}

template <class S> void BM_FindSubstring(benchmark::State & state)
{
   // The only match is at the very end, so a forward search passes the whole text: 70 bytes for an
   // argument of 64.
   const std::string text = MakeText(static_cast<size_t>(state.range(0))) + "needle";
   const S s(text.c_str()), needle("needle");
   for (auto _ : state) benchmark::DoNotOptimize(Find(s, needle));
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

template <class S> void BM_FindChar(benchmark::State & state)
{
   // MakeText() yields letters only, so '#' is first met in the last byte.
   const std::string text = MakeText(static_cast<size_t>(state.range(0))) + "#";
   const S s(text.c_str());
   for (auto _ : state) benchmark::DoNotOptimize(Find(s, '#'));
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

template <class S> void BM_FindLast(benchmark::State & state)
{
   // Here the match stands at index 0, the far end for a search from the back.
   const std::string text = "needle" + MakeText(static_cast<size_t>(state.range(0)));
   const S s(text.c_str()), needle("needle");
   for (auto _ : state) benchmark::DoNotOptimize(FindLast(s, needle));
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

template <class S> void BM_CompareEqual(benchmark::State & state)
{
   const std::string text = MakeText(static_cast<size_t>(state.range(0)));
   // Two separately built strings of equal content: no differing byte can end the comparison
   // early.
   const S a(text.c_str()), b(text.c_str());
   for (auto _ : state) benchmark::DoNotOptimize(a == b);
}

template <class S> void BM_CompareLess(benchmark::State & state)
{
   std::string text = MakeText(static_cast<size_t>(state.range(0)));
   const S a(text.c_str());
   // The character after 'z' is greater than any letter, so a < b holds and the last byte decides
   // it. back() needs a non-empty text; the arguments below start at 8.
   text.back() = 'z' + 1;
   const S b(text.c_str());
   for (auto _ : state) benchmark::DoNotOptimize(a < b);
}

template <class S> void BM_Hash(benchmark::State & state)
{
   const std::string text = MakeText(static_cast<size_t>(state.range(0)));
   const S s(text.c_str());
   for (auto _ : state) benchmark::DoNotOptimize(Hash(s));
   state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

}  // namespace

// Registers one benchmark for both types with the same arguments. The variadic part is the chain
// of ->Arg calls, pasted behind each BENCHMARK_TEMPLATE; the final semicolon comes from the line
// using the macro.
#define NORVEX_STRING_BENCH(name, ...) \
   BENCHMARK_TEMPLATE(name, String)__VA_ARGS__; \
   BENCHMARK_TEMPLATE(name, std::string)__VA_ARGS__

NORVEX_STRING_BENCH(BM_AppendChar, ->Arg(16)->Arg(1024));
NORVEX_STRING_BENCH(BM_AppendWord, ->Arg(16)->Arg(1024));
NORVEX_STRING_BENCH(BM_AppendCstr, ->Arg(16)->Arg(1024));
NORVEX_STRING_BENCH(BM_ShortBuild);
NORVEX_STRING_BENCH(BM_FindSubstring, ->Arg(64)->Arg(4096));
NORVEX_STRING_BENCH(BM_FindChar, ->Arg(64)->Arg(4096));
NORVEX_STRING_BENCH(BM_FindLast, ->Arg(64)->Arg(4096));
NORVEX_STRING_BENCH(BM_CompareEqual, ->Arg(8)->Arg(1024));
NORVEX_STRING_BENCH(BM_CompareLess, ->Arg(8)->Arg(1024));
NORVEX_STRING_BENCH(BM_Hash, ->Arg(8)->Arg(64)->Arg(1024));

BENCHMARK_MAIN();
