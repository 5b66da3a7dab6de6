// Handles and the copy of texts into callers' buffers.
#include "Dbx/Common/DbxObject.h"

#include <gtest/gtest.h>

#include <memory>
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
