// The UTF-8 decoder against a character-by-character reference: long runs
// of ASCII (read in blocks) mixed with multi-byte and ill-formed sequences,
// at every output capacity, so the block path stops where the scalar path
// does and never writes past the capacity; and into a string that held an
// earlier text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Platform/SysUtils.h"
#include "Platform/UnicodeText.h"

using namespace kw;

namespace {

// One character at a time, as the decoder's contract says.
std::u16string Reference(const std::string& s, size_t cap, size_t& consumed) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    bool ok;
    size_t len = ScanUtf8Char(s.data() + i, s.size() - i, cp, ok);
    if (!ok) cp = 0xFFFD;
    size_t units = cp >= 0x10000 ? 2 : 1;
    if (out.size() + units > cap) break;
    if (units == 2) {
      out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += len;
  }
  consumed = i;
  return out;
}

}  // namespace

TEST(UnicodeText, BlocksOfAsciiDecodeAsCharactersDo) {
  const std::vector<std::string> pieces = {
      "a",    "abcdefgh", "0123456789abcdefghij", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82",
      "\x7f", " "};
  std::mt19937 rng(7);
  std::u16string assigned = u"what an earlier text left";
  for (int round = 0; round < 300; ++round) {
    std::string s;
    const int count = int(rng() % 12);
    for (int k = 0; k < count; ++k) s += pieces[rng() % pieces.size()];
    size_t refConsumed;
    const std::u16string all = Reference(s, SIZE_MAX, refConsumed);
    ASSERT_EQ(Utf8ToUtf16Units(s.data(), s.size(), nullptr, 0), all.size());
    AssignUtf8(assigned, s);
    ASSERT_EQ(assigned, all) << round;
    for (size_t cap = 0; cap <= all.size() + 1; ++cap) {
      const std::u16string want = Reference(s, cap, refConsumed);
      std::vector<char16_t> buf(cap + 4, u'#');
      size_t consumed = 0;
      const size_t got = Utf8ToUtf16Units(s.data(), s.size(), buf.data(), cap, &consumed);
      ASSERT_EQ(std::u16string(buf.data(), got), want) << round << " cap " << cap;
      ASSERT_EQ(consumed, refConsumed) << round << " cap " << cap;
      for (size_t k = cap; k < buf.size(); ++k) ASSERT_EQ(buf[k], u'#') << "written past the capacity";
    }
  }
}

// Well-formed UTF-16 pairs every surrogate, high then low.
TEST(UnicodeText, Utf16IsValidWhenEverySurrogateIsPaired) {
  const struct {
    std::u16string Text;
    bool Valid;
  } cases[] = {{u"", true},
               {u"abc", true},
               {u"a\U0001F600b", true},
               {u"\U0001F600\U0001F600", true},
               {{u'a', char16_t(0xD800), u'b'}, false},
               {{u'a', char16_t(0xDC00)}, false},
               {{char16_t(0xD800)}, false},
               {{char16_t(0xDBFF), char16_t(0xD800)}, false},
               {{char16_t(0xDC00), char16_t(0xD800)}, false},
               {{u'\uD7FF', u'\uE000', u'\uFFFF'}, true},
               // Read four units at a time: pairs across and surrogates after
               // such blocks.
               {u"abc\U0001F600defgh", true},
               {u"abcdefg\U0001F600", true},
               {u"abcdefgh" + std::u16string(1, char16_t(0xDC00)), false},
               {u"abcd" + std::u16string(1, char16_t(0xD800)) + u"efgh", false},
               {u"abcdefg" + std::u16string(1, char16_t(0xD800)), false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf16(c.Text.data(), c.Text.size()), c.Valid) << Utf16ToUtf8(c.Text);
}

namespace {

// The encoder's contract one unit at a time: a pair is one character, an
// unpaired surrogate U+FFFD; a character that does not fit ends the output.
std::string EncodeReference(const std::u16string& s, size_t cap, size_t& consumed) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = s[i];
    size_t used = 1;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      used = 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    std::string bytes;
    if (cp < 0x80) {
      bytes = char(cp);
    } else if (cp < 0x800) {
      bytes = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      bytes = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    } else {
      bytes = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
               char(0x80 | (cp & 0x3F))};
    }
    if (out.size() + bytes.size() > cap) break;
    out += bytes;
    i += used;
  }
  consumed = i;
  return out;
}

}  // namespace

// Runs of ASCII are encoded sixteen units at a time: every unit that is not
// ASCII (among them those the block test could take for ASCII: 0x0100 and
// up, 0x8000 and up) stops the block where the reference stops, at every
// output capacity, never writing past it.
TEST(UnicodeText, BlocksOfAsciiEncodeAsCharactersDo) {
  const std::vector<std::u16string> pieces = {u"a",
                                              u"abcdefgh",
                                              u"0123456789abcdefghij",
                                              u"\u00e9",
                                              u"\u0100",
                                              u"\u0141",
                                              u"\u20ac",
                                              u"\u8000",
                                              u"\uffff",
                                              u"\U0001F600",
                                              std::u16string(1, char16_t(0xD800)),
                                              std::u16string(1, char16_t(0xDC00)),
                                              u"\u007f",
                                              u" "};
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::u16string s;
    const int count = int(rng() % 12);
    for (int k = 0; k < count; ++k) s += pieces[rng() % pieces.size()];
    size_t refConsumed;
    const std::string all = EncodeReference(s, SIZE_MAX, refConsumed);
    ASSERT_EQ(Utf16ToUtf8Bytes(s.data(), s.size(), nullptr, 0), all.size());
    ASSERT_EQ(Utf16ToUtf8(s), all) << round;
    for (size_t cap = 0; cap <= all.size() + 1; ++cap) {
      const std::string want = EncodeReference(s, cap, refConsumed);
      std::vector<char> buf(cap + 4, '#');
      size_t consumed = 0;
      const size_t got = Utf16ToUtf8Bytes(s.data(), s.size(), buf.data(), cap, &consumed);
      ASSERT_EQ(std::string(buf.data(), got), want) << round << " cap " << cap;
      ASSERT_EQ(consumed, refConsumed) << round << " cap " << cap;
      for (size_t k = cap; k < buf.size(); ++k) ASSERT_EQ(buf[k], '#') << "written past the capacity";
    }
  }
}
