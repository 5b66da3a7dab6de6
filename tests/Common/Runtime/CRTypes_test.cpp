#include <gtest/gtest.h>

#include "Common/Runtime/CRTypes.h"

using namespace kw;

static std::vector<UString> Keys(const TIntValueStringList& l) {
  std::vector<UString> out;
  for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.GetKey(i));
  return out;
}

TEST(CRTypes, ErrorCarriesCodeAndMessage) {
  try {
    throw ECRError(42, u"broken");
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"broken");
    EXPECT_EQ(dynamic_cast<const ECRError&>(e).ErrorCode(), 42);
  }
}

TEST(CRTypes, KeyOrderFoldsOnlyAsciiLetters) {
  struct {
    const char16_t* a;
    const char16_t* b;
    int sign;
  } cases[] = {
      {u"select", u"SELECT", 0}, {u"abc", u"ABD", -1}, {u"\u00e9", u"\u00c9", 1},  // no folding outside a-z
      {u"a_", u"AZ", 1},                                                           // '_' (0x5F) after 'Z' (0x5A)
      {u"a_", u"az", 1},                                                 // ... and compared against the folded 'Z'
      {u"ab", u"abc", -1},                                               // prefix first
      {u"", u"a", -1},           {u"", u"", 0},        {u"[", u"a", 1},  // 0x5B after folded 'A'
      {u"@", u"a", -1},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    const int r = CompareKeys(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    const int rr = CompareKeys(c.b, c.a);
    EXPECT_EQ((rr > 0) - (rr < 0), -c.sign);
  }
}

TEST(CRTypes, SortedListRefusesCaseVariantDuplicate) {
  TIntValueStringList l;
  l.Sort();
  l.Add(u"abc", 1);
  try {
    l.Add(u"ABC", 2);
    FAIL() << "duplicate accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"String \"ABC\" is already in the list");
  }
  ASSERT_EQ(l.Count(), 1);
  EXPECT_EQ(l.GetValue(0), 1);

  TIntValueStringList u;
  u.Add(u"abc", 1);
  u.Add(u"ABC", 2);
  EXPECT_EQ(u.Count(), 2);
  EXPECT_EQ(u.IndexOf(u"Abc"), 0);
}

TEST(CRTypes, LookupsOnEmptyAndAbsent) {
  TIntValueStringList l;
  EXPECT_EQ(l.IndexOf(u"x"), -1);
  int32_t v = 77;
  EXPECT_FALSE(l.TryGetValue(u"x", v));
  EXPECT_EQ(v, 0);
  l.Sort();
  EXPECT_EQ(l.IndexOf(u"x"), -1);
  l.Add(u"m", 5);
  v = 77;
  EXPECT_FALSE(l.TryGetValue(u"z", v));  // past every key
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(l.TryGetValue(u"a", v));  // before every key
  EXPECT_TRUE(l.TryGetValue(u"M", v));
  EXPECT_EQ(v, 5);
}

TEST(CRTypes, SortThenAddKeepsOrderAndBinarySearchAgreesWithScan) {
  TIntValueStringList l;
  l.Add(u"b", 2);
  l.Add(u"a", 1);
  l.Add(u"c", 3);
  l.Sort();
  EXPECT_EQ(Keys(l), (std::vector<UString>{u"a", u"b", u"c"}));
  EXPECT_EQ(l.Add(u"bb", 4), 2);
  EXPECT_EQ(Keys(l), (std::vector<UString>{u"a", u"b", u"bb", u"c"}));
  EXPECT_EQ(l.Add(u"zz", 5), 4);  // after every key: appended
  EXPECT_EQ(l.Add(u"A_", 6), 1);  // after "a", before "b"

  // Every key is found at its own index by the binary search, under any case.
  const char16_t* words[] = {u"select", u"from", u"where",    u"GROUP", u"order", u"by",  u"having",
                             u"union",  u"all",  u"distinct", u"and",   u"or",    u"not", u"null",
                             u"a_b",    u"aZ",   u"a",        u"z",     u"mIxEd"};
  TIntValueStringList big;
  int32_t n = 0;
  for (auto w : words) big.Add(w, n++);
  big.Sort();
  for (int32_t i = 0; i + 1 < big.Count(); ++i) EXPECT_LT(CompareKeys(big.GetKey(i), big.GetKey(i + 1)), 0);
  n = 0;
  for (auto w : words) {
    UString upper(w);
    for (auto& ch : upper)
      if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - 32);
    int32_t v = -1;
    ASSERT_TRUE(big.TryGetValue(upper, v));
    EXPECT_EQ(v, n++);
  }
}

namespace {
struct CountingList : TIntValueStringList {
  int changes = 0;
  void ListChanged() override { ++changes; }
};
}  // namespace

TEST(CRTypes, ListChangedFiresOnEverySequenceChange) {
  CountingList l;
  l.Add(u"x", 1);
  l.Insert(0, u"y", 2);
  l.SetValue(0, 3);  // value only: no notification
  EXPECT_EQ(l.changes, 2);
  l.Sort();
  l.Delete(0);
  l.Clear();
  EXPECT_EQ(l.changes, 5);
}

TEST(CRTypes, AssignFollowsReceiversSortedFlag) {
  TIntValueStringList src;
  src.Add(u"b", 2);
  src.Add(u"a", 1);
  TIntValueStringList unsorted;
  unsorted.Add(u"old", 9);
  unsorted.Assign(src);
  EXPECT_EQ(Keys(unsorted), (std::vector<UString>{u"b", u"a"}));

  TIntValueStringList sorted;
  sorted.Sort();
  sorted.Assign(src);
  EXPECT_EQ(Keys(sorted), (std::vector<UString>{u"a", u"b"}));

  // A case-variant duplicate is refused and the receiver keeps what it had.
  src.Add(u"A", 3);
  EXPECT_THROW(sorted.Assign(src), Exception);
  EXPECT_EQ(Keys(sorted), (std::vector<UString>{u"a", u"b"}));
}

TEST(CRTypes, IndexesAreChecked) {
  TIntValueStringList l;
  l.Add(u"a", 1);
  EXPECT_THROW(l.GetKey(1), EListError);
  EXPECT_THROW(l.GetValue(-1), EListError);
  EXPECT_THROW(l.SetValue(1, 0), EListError);
  EXPECT_THROW(l.Delete(1), EListError);
  EXPECT_THROW(l.Insert(2, u"b", 0), EListError);
  l.Insert(1, u"b", 2);  // at the end is allowed
  EXPECT_EQ(l.GetKey(1), u"b");
  TCRObjectList<int> o;
  EXPECT_THROW(o.Items(0), EListError);
  EXPECT_THROW(o.Delete(0), EListError);
}

TEST(CRTypes, StrValueListByKey) {
  TStrValueStringList l;
  l.SetName(u"b", u"2");
  l.SetName(u"a", u"1");
  EXPECT_EQ(l.GetKey(1), u"a");  // unsorted: appended
  l.SetName(u"B", u"two");       // replaces, case-insensitive
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(l.GetName(u"b"), u"two");
  EXPECT_EQ(l.GetName(u"zz"), u"");
  l.Sort();
  // On a sorted list a new key goes to its sorted place, so later lookups
  // by binary search still find every key.
  l.SetName(u"aa", u"x");
  l.SetName(u"0", u"y");
  ASSERT_EQ(l.Count(), 4);
  EXPECT_EQ(l.GetKey(0), u"0");
  EXPECT_EQ(l.GetKey(2), u"aa");
  for (auto k : {u"0", u"a", u"aa", u"b"}) EXPECT_GE(l.IndexOf(k), 0) << l.Count();
  EXPECT_EQ(l.GetName(u"AA"), u"x");
  l.Remove(u"A");
  l.Remove(u"missing");
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.IndexOf(u"a"), -1);
  UString v = u"keep";
  EXPECT_FALSE(l.TryGetValue(u"a", v));
  EXPECT_EQ(v, u"");
}

namespace {
struct Tracked {
  explicit Tracked(int* counter) : FCounter(counter) {}
  virtual ~Tracked() { ++*FCounter; }
  int* FCounter;
};
struct TrackedChild : Tracked {
  TrackedChild(int* counter, int* childCounter) : Tracked(counter), FChild(childCounter) {}
  ~TrackedChild() override { ++*FChild; }
  int* FChild;
};
}  // namespace

TEST(CRTypes, ObjectListOwnsItsItems) {
  int destroyed = 0, childDestroyed = 0;
  {
    TCRObjectList<Tracked> l;
    Tracked* a = new Tracked(&destroyed);
    Tracked* b = new TrackedChild(&destroyed, &childDestroyed);
    Tracked* c = new Tracked(&destroyed);
    Tracked* d = new Tracked(&destroyed);
    l.Add(a);
    l.Add(b);
    l.Add(c);
    l.Add(d);
    l.Delete(0);  // destroys a
    EXPECT_EQ(destroyed, 1);
    std::unique_ptr<Tracked> out = l.Extract(c);  // handed out, alive
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(out.get(), c);
    EXPECT_EQ(l.Extract(c), nullptr);
    EXPECT_EQ(l.Remove(b), 0);  // destroys b through the base
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(childDestroyed, 1);
    EXPECT_EQ(l.Count(), 1);
    EXPECT_EQ(l.Remove(b), -1);
    EXPECT_EQ(l[0], d);
    out.reset();
    EXPECT_EQ(destroyed, 3);
  }
  EXPECT_EQ(destroyed, 4);  // d destroyed with the list
}
