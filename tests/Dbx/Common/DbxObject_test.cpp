// Handles, failure messages and the copy of texts into callers' buffers.
#include "Dbx/Common/DbxObject.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace kw;

TEST(CopyTextOut, WholeTextOrEmptyNeverCut) {
  // "public" needs 14 bytes with its NUL.
  const struct {
    int64_t Limit;
    const char16_t* Expected;  // null: the buffer is untouched
  } cases[] = {{14, u"public"}, {13, u""}, {0, u"public"}, {-1, u"public"}, {2, u""}, {1, nullptr}, {100, u"public"}};
  for (const auto& c : cases) {
    std::vector<char16_t> buf(16, u'#');
    CopyTextOut(u"public", buf.data(), c.Limit);
    if (!c.Expected) {
      EXPECT_EQ(buf[0], u'#') << c.Limit;
      continue;
    }
    EXPECT_EQ(UString(buf.data()), c.Expected) << c.Limit;
    // Nothing behind the NUL is written.
    EXPECT_EQ(buf[UString(c.Expected).size() + 1], u'#') << c.Limit;
  }
}

TEST(CopyTextOut, TenCharactersNeedTwentyTwoBytes) {
  char16_t buf[16];
  CopyTextOut(u"0123456789", buf, 20);
  EXPECT_EQ(UString(buf), u"");
  CopyTextOut(u"0123456789", buf, 22);
  EXPECT_EQ(UString(buf), u"0123456789");
}

namespace {
class TProbe : public TCRSQLObject {
public:
  TProbe() : TCRSQLObject(TCRSQLObjectType::otCommand, 230) {}
};
}  // namespace

TEST(HandleTable, ClosedAndForgedHandlesFindNothing) {
  EXPECT_EQ(HandleObject(nullptr), nullptr);
  EXPECT_EQ(HandleObject(reinterpret_cast<DBXHandle>(uintptr_t{0xdeadbeef})), nullptr);
  auto a = std::make_unique<TProbe>();
  const DBXHandle h = a->Handle();
  EXPECT_EQ(a->Handle(), h);  // one handle per object
  EXPECT_EQ(HandleObject(h), a.get());
  a.reset();
  EXPECT_EQ(HandleObject(h), nullptr);
  // The freed slot is reused by a new object; the old handle stays dead.
  auto b = std::make_unique<TProbe>();
  const DBXHandle h2 = b->Handle();
  EXPECT_NE(h2, h);
  EXPECT_EQ(HandleObject(h), nullptr);
  EXPECT_EQ(HandleObject(h2), b.get());
}

TEST(HandleTable, ManyObjectsGrowTheTable) {
  const int64_t before = LiveHandleCount();
  std::vector<std::unique_ptr<TProbe>> objs;
  std::vector<DBXHandle> handles;
  for (int i = 0; i < 10000; ++i) {
    objs.push_back(std::make_unique<TProbe>());
    handles.push_back(objs.back()->Handle());
  }
  EXPECT_EQ(LiveHandleCount(), before + 10000);
  for (int i = 0; i < 10000; i += 997) EXPECT_EQ(HandleObject(handles[i]), objs[i].get());
  objs.clear();
  EXPECT_EQ(LiveHandleCount(), before);
  for (DBXHandle h : handles) EXPECT_EQ(HandleObject(h), nullptr);
}

namespace {
// What CopyMine writes into a buffer of 16 units ('#' behind the text
// shows nothing more was written).
UString CopiedMine(const TErrorMessages& m) {
  std::vector<char16_t> buf(16, u'#');
  m.CopyMine(buf.data());
  const UString text(buf.data());
  EXPECT_EQ(buf[text.size() + 1], u'#');
  return text;
}
}  // namespace

// One thread: the copy is the whole message when it is no longer than the
// length last told, else only the NUL (a caller's buffer holds the told
// length and its NUL).
TEST(ErrorMessages, TheCopyIsBoundByTheLengthLastTold) {
  TErrorMessages m;
  EXPECT_EQ(m.TellLength(), 0);
  EXPECT_EQ(CopiedMine(m), u"");
  m.Keep(u"abc");
  EXPECT_EQ(m.Mine(), u"abc");
  EXPECT_EQ(CopiedMine(m), u"");  // never told
  EXPECT_EQ(m.TellLength(), 3);
  EXPECT_EQ(CopiedMine(m), u"abc");
  m.Keep(u"abcdef");
  EXPECT_EQ(CopiedMine(m), u"");  // told 3
  EXPECT_EQ(m.TellLength(), 6);
  EXPECT_EQ(CopiedMine(m), u"abcdef");
  m.Keep(u"xy");
  EXPECT_EQ(CopiedMine(m), u"xy");
  EXPECT_EQ(m.ThreadCount(), 1u);
}

// Each thread reads its own message under its own told length; the entries
// of threads that have ended go when another thread keeps a message, and
// all go with the store.
TEST(ErrorMessages, EachThreadKeepsItsOwnAndEndedThreadsGo) {
  TErrorMessages m;
  m.Keep(u"main");
  EXPECT_EQ(m.TellLength(), 4);
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i)
    std::thread([&m, i] {
      EXPECT_EQ(m.Mine(), u"");
      EXPECT_EQ(m.TellLength(), 0);
      const UString mine = u"thread " + IntToStr(i);
      m.Keep(mine);
      EXPECT_EQ(m.TellLength(), static_cast<int64_t>(mine.size()));
      EXPECT_EQ(CopiedMine(m), mine);
    }).join();
  // The main thread's message and told length stay its own.
  EXPECT_EQ(CopiedMine(m), u"main");
  // Each thread above was gone before the next one kept its message.
  EXPECT_EQ(m.ThreadCount(), 2u);
  std::thread([&m] { m.Keep(u"last"); }).join();
  EXPECT_EQ(m.ThreadCount(), 2u);
  m.Keep(u"main again");
  EXPECT_EQ(m.ThreadCount(), 2u);  // the first thread's keep looks no further
}
