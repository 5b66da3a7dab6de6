#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/RowStore/MemStringHeap.h"
#include "Platform/SysUtils.h"

using namespace kw;

TEST(MemStringHeap, SizeClassesAndLargeBlocks) {
  TStringHeap h;
  struct {
    int32_t ask;
    int32_t size;
    bool large;
  } cases[] = {{1, 8, false},       {8, 8, false},      {9, 16, false},
               {2000, 2000, false}, {2001, 2001, true}, {100000, 100000, true}};
  for (auto c : cases) {
    void* b = h.NewBuf(c.ask);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(TStringHeap::BufSize(b), c.size) << c.ask;
    EXPECT_EQ(TStringHeap::UseCount(b), 101);
    EXPECT_EQ(h.SysGetMem(), c.large || h.SysGetMem());
    std::memset(b, 0x5A, static_cast<size_t>(c.ask));  // the whole request is writable
    h.DisposeBuf(b);
  }
  EXPECT_TRUE(h.SysGetMem());
  TStringHeap empty;
  EXPECT_EQ(empty.NewBuf(0), nullptr);
  EXPECT_TRUE(empty.Empty());
  empty.Clear();
  EXPECT_TRUE(empty.Empty());
}

TEST(MemStringHeap, FreedBuffersAreReusedLastInFirstOut) {
  TStringHeap h;
  void* a = h.NewBuf(20);
  void* b = h.NewBuf(24);  // same class (24 bytes)
  h.DisposeBuf(a);
  h.DisposeBuf(b);
  EXPECT_EQ(TStringHeap::UseCount(a), 100);
  EXPECT_EQ(h.NewBuf(17), b);
  EXPECT_EQ(h.NewBuf(24), a);
  EXPECT_NE(h.NewBuf(24), a);
}

TEST(MemStringHeap, UserCountsAndDoubleRelease) {
  TStringHeap h;
  void* a = h.NewBuf(10);
  h.AddRef(a);
  h.DisposeBuf(a);
  EXPECT_EQ(TStringHeap::UseCount(a), 101);
  h.DisposeBuf(a);
  EXPECT_EQ(TStringHeap::UseCount(a), 100);
  EXPECT_THROW(h.DisposeBuf(a), EAssertionFailed);
  EXPECT_THROW(h.AddRef(a), EAssertionFailed);
  h.DisposeBuf(nullptr);
  h.AddRef(nullptr);
}

// Buffers of one page never overlap; the page's last buffer absorbs a rest
// of 13 bytes or less, and a larger rest becomes a free buffer.
TEST(MemStringHeap, PageBoundaries) {
  TStringHeap h;
  // 16376 usable bytes; buffers of 2000 take 2006: eight fit (16048), rest 328.
  std::vector<void*> bufs;
  for (int i = 0; i < 8; ++i) bufs.push_back(h.NewBuf(2000));
  for (size_t i = 1; i < bufs.size(); ++i)
    EXPECT_EQ(static_cast<char*>(bufs[i]) - static_cast<char*>(bufs[i - 1]), 2006);
  // 328 left; a 2000-byte request starts a new page, the rest (322 -> class 40) is free.
  void* next = h.NewBuf(2000);
  EXPECT_NE(static_cast<char*>(next) - static_cast<char*>(bufs.back()), 2006);
  void* fromRest = h.NewBuf(320);
  EXPECT_EQ(static_cast<char*>(fromRest) - static_cast<char*>(bufs.back()), 2006);
  EXPECT_EQ(TStringHeap::BufSize(fromRest), 320);

  // Exact fill: leave 10 bytes, which the last buffer absorbs (rounded down to 8).
  TStringHeap g;
  // 16376 = 7 * (2000 + 6) + 2334; then 2318 + 6 leaves 10.
  for (int i = 0; i < 7; ++i) g.NewBuf(2000);
  void* big = g.NewBuf(1990);  // class 249: 1992 bytes, leaves 2334 - 1998 = 336
  (void)big;
  void* last = g.NewBuf(320);  // leaves 336 - 326 = 10
  EXPECT_EQ(TStringHeap::BufSize(last), 328);
  void* fresh = g.NewBuf(8);
  // Not carved from the rest of the old page: it lies outside it.
  const char* f = static_cast<char*>(fresh);
  const char* l = static_cast<char*>(last);
  EXPECT_TRUE(f < l || f >= l + 328 + 14);
}

TEST(MemStringHeap, StringsAcrossManyPages) {
  TStringHeap h;
  std::vector<char*> strs;
  for (int i = 0; i < 5000; ++i) {
    std::string s(static_cast<size_t>(i % 700), static_cast<char>('a' + i % 26));
    strs.push_back(h.AllocStr(s.c_str()));
  }
  for (int i = 0; i < 5000; ++i) {
    std::string s(static_cast<size_t>(i % 700), static_cast<char>('a' + i % 26));
    ASSERT_STREQ(strs[static_cast<size_t>(i)], s.c_str()) << i;
  }
  std::string large(50000, 'z');
  char* l = h.AllocStr(large.c_str());
  EXPECT_EQ(std::strlen(l), 50000u);
  EXPECT_STREQ(h.AllocStr("ab  ", true), "ab");
  EXPECT_STREQ(h.AllocStr("abcdef", false, 3), "abc");
  EXPECT_EQ(h.AllocStr(nullptr), nullptr);
  char16_t* w = h.AllocWideStr(u"xy  ", true);
  EXPECT_EQ(std::u16string(w), u"xy");
  char* re = h.ReAllocStr(h.AllocStr("moved"));
  EXPECT_STREQ(re, "moved");
  h.DisposeBuf(l);
  h.Clear();
  EXPECT_TRUE(h.Empty());
  EXPECT_FALSE(h.SysGetMem());
}

TEST(MemStringHeap, ThreadSafetySwitch) {
  TStringHeap h;
  h.SetThreadSafety(true);
  EXPECT_TRUE(h.ThreadSafety());
  void* a = h.NewBuf(5);
  h.DisposeBuf(a);
  h.SetThreadSafety(false);
  EXPECT_FALSE(h.ThreadSafety());
}
