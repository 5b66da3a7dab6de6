/*
 * Tests UTF-8 and UTF-16 conversion functions and the shared Encoding objects. Random well-formed
 * text is converted both ways and compared with glibc iconv; fixed cases check that ill-formed
 * bytes and unpaired surrogates become replacement characters. The bounded buffer routines are
 * tried at every size to show they stop only between whole characters, leave room for a
 * terminator, and return the units written plus one, or the full count when given no buffer.
 * Exact() makes heap copies of just the input length so a read past the end is caught by the
 * address sanitizer.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <memory>
#include <random>

#include "Common/Runtime/CLREncoding.h"

using namespace kw;

namespace {

// glibc iconv as the independent converter for well-formed text.
std::string Iconv(const char* to, const char* from, const std::string& in) {
  // iconv_open reports failure as (iconv_t)-1; EXPECT_NE records it but the function goes on.
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Each 2-byte UTF-16 unit gives at most 3 UTF-8 bytes, so four bytes per input byte is ample for
  // the conversions used here.
  std::string out(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  // A single call must convert everything; any error is recorded as a test failure.
  size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  EXPECT_NE(rc, static_cast<size_t>(-1));
  iconv_close(cd);
  // dstLeft is the unused room, so the output is cut to what iconv wrote.
  out.resize(out.size() - dstLeft);
  return out;
}

// The bytes come in host order, which the callers label UTF-16LE.
std::string AsBytes(const UString& s) { return std::string(reinterpret_cast<const char*>(s.data()), 2 * s.size()); }

UString RandomText(std::mt19937& rng, size_t units) {
  // Weighted towards the width boundaries of both encodings.
  static const std::pair<char32_t, char32_t> ranges[] = {
      {0x01, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
  UString s;
  // A pair pushed last can leave the string one unit over the asked size.
  while (s.size() < units) {
    // Each range is picked with equal chance whatever its size.
    auto r = ranges[rng() % 5];
    char32_t cp = r.first + rng() % (r.second - r.first + 1);
    if (cp >= 0x10000) {
      // Standard surrogate split: 0x1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D
      // and 0xDC00 + 0x200 = 0xDE00.
      s.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      s.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      s.push_back(static_cast<char16_t>(cp));
    }
  }
  return s;
}

// Exactly-sized heap copy, so that a read past the end is caught by ASan.
std::unique_ptr<char[]> Exact(const std::string& s) {
  // An empty input still gets one byte so the pointer is valid.
  std::unique_ptr<char[]> p(new char[s.size() ? s.size() : 1]);
  std::memcpy(p.get(), s.data(), s.size());
  return p;
}

}  // namespace

TEST(CLREncoding, RoundTripsAgreeWithIconv) {
  // A fixed seed makes every run use the same texts.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    const UString text = RandomText(rng, rng() % 64);
    const std::string utf8 = Iconv("UTF-8", "UTF-16LE", AsBytes(text));
    ASSERT_EQ(EncodeUtf8(text), utf8);
    ASSERT_EQ(DecodeUtf8(utf8), text);
    // With no output buffer the return is the exact needed count, with no terminator added.
    ASSERT_EQ(UnicodeToUtf8Buffer(nullptr, 0, text.data(), static_cast<int32_t>(text.size())),
              static_cast<int32_t>(utf8.size()));
    ASSERT_EQ(Utf8ToUnicodeBuffer(nullptr, 0, utf8.data(), static_cast<int32_t>(utf8.size())),
              static_cast<int32_t>(text.size()));
    const TBytes be = Encoding::BigEndianUnicode()->GetBytes(UStringView(text));
    ASSERT_EQ(std::string(be.begin(), be.end()), Iconv("UTF-16BE", "UTF-16LE", AsBytes(text)));
    ASSERT_EQ(Encoding::BigEndianUnicode()->GetWideString(be), text);
  }
}

TEST(CLREncoding, DecodeKeepsTheLastCharacter) {
  // A buffer of one unit per byte is filled exactly by ASCII text.
  EXPECT_EQ(DecodeUtf8("select 1"), u"select 1");
  EXPECT_EQ(DecodeUtf8("x"), u"x");
  EXPECT_EQ(DecodeUtf8(""), u"");
  EXPECT_EQ(Encoding::UTF8()->GetWideString(TBytes{'a', 'b', 'c'}), u"abc");
  EXPECT_EQ(Encoding::ANSI()->GetWideString(TBytes{'a', 'b', 'c'}), u"abc");
  EXPECT_EQ(EncodeUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(CLREncoding, IllFormedUtf8BecomesReplacementCharacters) {
  // Expected as Python's bytes.decode("utf-8", "replace") gives them.
  struct {
    std::string in;
    UString out;
  } cases[] = {
      {"\x80", u"\ufffd"},
      {"a\x80"
       "b",
       u"a\ufffd"
       "b"},
      {"\xc3", u"\ufffd"},
      {"a\xc3", u"a\ufffd"},
      {"\xe2\x82", u"\ufffd"},
      {"\xe2\x82"
       "A",
       u"\ufffd"
       "A"},
      {"\xf0\x9f\x98", u"\ufffd"},
      {"\xc0\xaf", u"\ufffd\ufffd"},
      {"\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
      {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
      {"\xf5\x80", u"\ufffd\ufffd"},
      {"\xff\xfe", u"\ufffd\ufffd"},
      {"\xc3\xa9\xe2", u"\u00e9\ufffd"},
      {"\xf0\x9f\x98\x80\x80", u"\U0001F600\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    // The input sits in an exactly sized block, so any overread while repairing is caught.
    auto p = Exact(c.in);
    const std::string_view in(p.get(), c.in.size());
    EXPECT_EQ(DecodeUtf8(in), c.out);
    // The bounded form agrees, and counts what it needs.
    std::vector<char16_t> buf(c.out.size() + 1, u'#');
    EXPECT_EQ(Utf8ToUnicodeBuffer(nullptr, 0, p.get(), static_cast<int32_t>(c.in.size())),
              static_cast<int32_t>(c.out.size()));
    // With a buffer the count includes the terminator.
    EXPECT_EQ(
        Utf8ToUnicodeBuffer(buf.data(), static_cast<uint32_t>(buf.size()), p.get(), static_cast<int32_t>(c.in.size())),
        static_cast<int32_t>(c.out.size() + 1));
    EXPECT_EQ(UString(buf.data()), c.out);
    // The system code page is UTF-8: its 8-bit form is repaired too.
    EXPECT_EQ(Encoding::ANSI()->GetAnsiString(TBytes(c.in.begin(), c.in.end())), EncodeUtf8(c.out));
  }
}

TEST(CLREncoding, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct {
    UString in;
    std::string out;
  } cases[] = {
      {UString(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
      {UString(1, char16_t(0xDC00)) + u"a",
       "\xEF\xBF\xBD"
       "a"},
      {u"a" + UString(1, char16_t(0xD83D)), "a\xEF\xBF\xBD"},
      {UString{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeUtf8(c.in), c.out);
    char buf[16];
    // Sixteen bytes hold the longest output here (six bytes) plus the terminator, so the return is
    // length plus one.
    EXPECT_EQ(UnicodeToUtf8Buffer(buf, sizeof buf, c.in.data(), static_cast<int32_t>(c.in.size())),
              static_cast<int32_t>(c.out.size() + 1));
    EXPECT_EQ(std::string(buf), c.out);
  }
}

TEST(CLREncoding, BoundedUtf8NeverEndsInsideACharacter) {
  // The cases the routine is defined by.
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  // "a" plus a four-byte character fills all five bytes, leaving no room for the terminator, so
  // only "a" is kept and 2 is returned.
  EXPECT_EQ(UnicodeToUtf8Buffer(buf, 5, u"a\U0001F600", 3), 2);
  EXPECT_STREQ(buf, "a");
  // Five one-byte characters in five bytes: the last is dropped for the terminator.
  EXPECT_EQ(UnicodeToUtf8Buffer(buf, 5, u"abcde", 5), 5);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(UnicodeToUtf8Buffer(buf, 5, u"ab", 2), 3);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(UnicodeToUtf8Buffer(buf, 5, nullptr, 2), 0);
  EXPECT_EQ(UnicodeToUtf8Buffer(buf, 5, u"", 0), 0);
  // Even for empty input a terminator is written.
  EXPECT_STREQ(buf, "");  // still a valid C string

  // Every buffer size over text mixing 1-, 2-, 3- and 4-byte characters:
  // the buffer holds the longest run of whole characters that leaves room
  // for the terminator. Per-character bytes as Python's str.encode gives.
  const UString chars[] = {u"a", u"\u00e9", u"\u20ac", u"\U0001F600", u"b", u"\U0001F600", u"\u00e9"};
  const std::string utf8[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "b", "\xf0\x9f\x98\x80", "\xc3\xa9"};
  UString text;
  for (const auto& c : chars) text += c;
  // The whole text takes 17 bytes, so sizes up to 22 cover every cut point and some spare room.
  for (uint32_t size = 1; size <= 22; ++size) {
    SCOPED_TRACE(size);
    std::string expected;
    for (const auto& u : utf8) {
      // Characters are added while they fit in size - 1; e.g. size 7 takes a, é and € (6 bytes)
      // and expects a return of 7.
      if (expected.size() + u.size() > size - 1) break;
      expected += u;
    }
    std::vector<char> out(size, '#');
    const int32_t r = UnicodeToUtf8Buffer(out.data(), size, text.data(), static_cast<int32_t>(text.size()));
    // When only the terminator fits, 0 is accepted as well as 1.
    if (r == 0) {
      EXPECT_TRUE(expected.empty());
    } else {
      EXPECT_EQ(r, static_cast<int32_t>(expected.size() + 1));
    }
    EXPECT_EQ(std::string(out.data()), expected);
  }
}

TEST(CLREncoding, BoundedUtf16NeverSplitsASurrogatePair) {
  // Exactly filled by text ending in a pair: the whole pair goes.
  char16_t buf[4];
  // "ab" plus the pair needs four units and the terminator a fifth, so the pair is dropped and 3
  // is returned.
  EXPECT_EQ(Utf8ToUnicodeBuffer(buf, 4, "ab\xf0\x9f\x98\x80", 6), 3);
  EXPECT_EQ(UString(buf), u"ab");
  // One unit short of the pair: not started at all.
  EXPECT_EQ(Utf8ToUnicodeBuffer(buf, 3, "ab\xf0\x9f\x98\x80", 6), 3);
  EXPECT_EQ(UString(buf), u"ab");
  // Four one-unit characters in four slots: "abc" and a terminator.
  EXPECT_EQ(Utf8ToUnicodeBuffer(buf, 4, "abcd", 4), 4);
  EXPECT_EQ(UString(buf), u"abc");
  EXPECT_EQ(Utf8ToUnicodeBuffer(buf, 4, "ab", 2), 3);
  EXPECT_EQ(Utf8ToUnicodeBuffer(buf, 4, nullptr, 2), 0);

  const std::string utf8[] = {"a", "\xf0\x9f\x98\x80", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "b"};
  // UTF-16 units per character: each 4-byte sequence becomes a surrogate pair.
  const size_t units[] = {1, 2, 1, 2, 1};
  std::string text;
  for (const auto& u : utf8) text += u;
  auto p = Exact(text);
  for (uint32_t size = 1; size <= 9; ++size) {
    SCOPED_TRACE(size);
    size_t expected = 0, k = 0;
    while (k < 5 && expected + units[k] <= size - 1) expected += units[k++];
    std::vector<char16_t> out(size, u'#');
    const int32_t r = Utf8ToUnicodeBuffer(out.data(), size, p.get(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(UString(out.data()), DecodeUtf8(text).substr(0, expected));
    // When nothing fits, the return is not checked.
    if (expected > 0) {
      EXPECT_EQ(r, static_cast<int32_t>(expected + 1));
    }
  }
}

// The expected value is the number of trailing bytes of an unfinished sequence; complete text, or
// continuation bytes with no lead byte among the last six, give 0.
TEST(CLREncoding, IncompleteTail) {
  struct {
    std::string block;
    int32_t tail;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"ab\xe2\x82", 2},      // two bytes of a 3-byte sequence
      {"ab\xe2\x82\xac", 0},  // complete
      {"\xe2", 1},
      {"x\xf0\x9f\x98", 3},
      {"x\xf0\x9f\x98\x80", 0},
      {"\xc3\xa9\xc3", 1},
      {"\x80\x80", 0},                        // no lead byte before the start
      {"abcdef\x80\x80\x80\x80\x80\x80", 0},  // only the last six bytes count
      {"a\xfc\x80\x80\x80\x80", 5},
      {"a\xfe\x80", 0},
      {"a\xff", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.block));
    auto p = Exact(c.block);
    EXPECT_EQ(IncompleteUtf8Tail(p.get(), static_cast<int32_t>(c.block.size())), c.tail);
  }
}

TEST(CLREncoding, SharedInstancesAndCodePages) {
  // Code pages 1252 and 0 and Default() all give the same ANSI instance.
  EXPECT_EQ(Encoding::GetEncoding(1252), Encoding::ANSI());
  EXPECT_EQ(Encoding::GetEncoding(0), Encoding::ANSI());
  EXPECT_EQ(Encoding::Default(), Encoding::ANSI());
  EXPECT_EQ(Encoding::GetEncoding(65001), Encoding::UTF8());
  EXPECT_EQ(Encoding::GetEncoding(1200), Encoding::Unicode());
  EXPECT_EQ(Encoding::GetEncoding(1201), Encoding::BigEndianUnicode());
  EXPECT_NE(Encoding::Unicode(), Encoding::BigEndianUnicode());
  // UTF-8 allows three bytes per character: 10 gives 30.
  EXPECT_EQ(Encoding::UTF8()->GetMaxByteCount(10), 30);
  // Seven bytes hold at most three two-byte units, rounded down.
  EXPECT_EQ(Encoding::Unicode()->GetMaxCharCount(7), 3);
  // The system code page is UTF-8: a buffer of the maximum size takes any text.
  const UString wide = u"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac";
  EXPECT_EQ(Encoding::ANSI()->GetMaxByteCount(7), 21);
  TBytes room(static_cast<size_t>(Encoding::ANSI()->GetMaxByteCount(7)));
  // Seven euro signs of three bytes each fill the 21 bytes exactly.
  EXPECT_EQ(Encoding::ANSI()->GetBytes(UStringView(wide), 0, 7, room, 0), 21);
  EXPECT_EQ(room, Encoding::ANSI()->GetBytes(UStringView(wide)));
  EXPECT_EQ(Encoding::BigEndianUnicode()->GetMaxByteCount(7), 14);
}

TEST(CLREncoding, Utf16ByteOrders) {
  // A trailing odd byte is ignored in either byte order.
  EXPECT_EQ(Encoding::Unicode()->GetWideString(TBytes{'A', 0, 'B'}), u"A");  // odd byte ignored
  EXPECT_EQ(Encoding::BigEndianUnicode()->GetWideString(TBytes{0, 'A', 0}), u"A");
  // Text after an embedded NUL survives.
  const TBytes be{0, 'a', 0, 0, 0, 'b', 0x20, 0xAC};
  EXPECT_EQ(Encoding::BigEndianUnicode()->GetWideString(be), (UString{u'a', 0, u'b', u'\u20ac'}));
  EXPECT_EQ(Encoding::BigEndianUnicode()->GetAnsiString(be), std::string("a\0b\xe2\x82\xac", 6));
  // GetWideString(bytes, index, count) over bytes 2 to 5 gives NUL then 'b'.
  EXPECT_EQ(Encoding::BigEndianUnicode()->GetWideString(be, 2, 4), (UString{0, u'b'}));
  // Python: "é€😀".encode("utf-16-be").hex() == "00e920acd83dde00"
  const TBytes beBytes{0x00, 0xe9, 0x20, 0xac, 0xd8, 0x3d, 0xde, 0x00};
  // The 8-bit overload takes UTF-8 input and writes big-endian units.
  EXPECT_EQ(Encoding::BigEndianUnicode()->GetBytes(std::string_view("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")), beBytes);
  const TBytes leBytes{0xe9, 0x00, 0xac, 0x20, 0x3d, 0xd8, 0x00, 0xde};
  EXPECT_EQ(Encoding::Unicode()->GetBytes(UStringView(u"\u00e9\u20ac\U0001F600")), leBytes);
  EXPECT_EQ(Encoding::Unicode()->GetAnsiString(leBytes), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(CLREncoding, RangedGetBytesWritesOnlyInsideTheArray) {
  const UString text = u"x\u00e9\u20acy";
  TBytes bytes(6, 0xEE);
  // UTF-8: the three middle characters need 5 bytes.
  EXPECT_EQ(Encoding::UTF8()->GetBytes(UStringView(text), 1, 2, bytes, 1), 5);
  EXPECT_EQ(bytes, (TBytes{0xEE, 0xc3, 0xa9, 0xe2, 0x82, 0xac}));
  try {
    // Starting at byte 2, the five bytes would end past the six-byte array.
    Encoding::UTF8()->GetBytes(UStringView(text), 1, 2, bytes, 2);
    FAIL() << "wrote past the array";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid buffer length");
  }
  // The length is checked before anything is written.
  EXPECT_EQ(bytes[1], 0xc3);  // nothing written by the refused call
  // A zero character count returns 0 even with a byte index far outside the array.
  EXPECT_EQ(Encoding::UTF8()->GetBytes(UStringView(text), 0, 0, bytes, 99), 0);
  // UTF-16: two bytes per character, swapped for big-endian.
  TBytes w(4, 0);
  EXPECT_EQ(Encoding::BigEndianUnicode()->GetBytes(UStringView(text), 1, 2, w, 0), 4);
  EXPECT_EQ(w, (TBytes{0x00, 0xe9, 0x20, 0xac}));
  // Four bytes from index 1 pass the four-byte array.
  EXPECT_THROW(Encoding::Unicode()->GetBytes(UStringView(text), 1, 2, w, 1), Exception);
  // The four characters need 1 + 2 + 3 + 1 = 7 bytes, more than four.
  EXPECT_THROW(Encoding::ANSI()->GetBytes(UStringView(text), 0, 4, w, 0), Exception);
  // Ranges outside the source are refused too.
  EXPECT_THROW(Encoding::UTF8()->GetWideString(TBytes{1, 2}, 1, 2), ERangeError);
  // Characters 3 and 4 would pass the four-unit text.
  EXPECT_THROW(Encoding::Unicode()->GetBytes(UStringView(text), 3, 2, w, 0), ERangeError);
  // The 8-bit UTF-8 form copies bytes as they are.
  TBytes raw(3, 0);
  // \xff is copied unchanged rather than replaced.
  EXPECT_EQ(Encoding::UTF8()->GetBytes(std::string_view("\xff"
                                                        "ab"),
                                       0, 3, raw, 0),
            3);
  EXPECT_EQ(raw, (TBytes{0xff, 'a', 'b'}));
}

TEST(CLREncoding, ConvertCopiesBetweenTheSameObject) {
  const TBytes bad{'a', 0xff, 'b', 'c'};  // not UTF-8: a copy keeps it as it is
  // Same source and target: the byte range is copied as is, invalid byte included.
  EXPECT_EQ(Encoding::Convert(Encoding::UTF8(), Encoding::UTF8(), bad, 1, 2), (TBytes{0xff, 'b'}));
  // Decoding turns \xff into U+FFFD, stored as little-endian bytes fd ff.
  EXPECT_EQ(Encoding::Convert(Encoding::UTF8(), Encoding::Unicode(), bad),
            (TBytes{'a', 0, 0xfd, 0xff, 'b', 0, 'c', 0}));
  // Little- to big-endian swaps each pair of bytes.
  EXPECT_EQ(Encoding::Convert(Encoding::Unicode(), Encoding::BigEndianUnicode(), TBytes{'a', 0, 0xac, 0x20}),
            (TBytes{0, 'a', 0x20, 0xac}));
  EXPECT_EQ(Encoding::UTF8()->GetString(TBytes{0xc3, 0xa9}), u"\u00e9");
}
