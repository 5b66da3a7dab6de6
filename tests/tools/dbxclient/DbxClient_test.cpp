// The client's UTF-8 reading: whole sequences only. An ill-formed byte is
// found and becomes U+FFFD on its own, never a NUL and never swallowing the
// bytes behind it.
#include "DbxClient.h"

#include <gtest/gtest.h>

using dbxclient::FindIllFormedUtf8;
using dbxclient::U16;

namespace {

constexpr size_t npos = std::string_view::npos;

}  // namespace

TEST(DbxClientText, Utf8IsReadWholeOrFlagged) {
  const struct {
    std::string_view Bytes;
    size_t IllFormedAt;
    std::u16string_view Utf16;
  } cases[] = {
      {"a\xC2\x80z", npos, u"a\u0080z"},
      {"\xDF\xBF", npos, u"\u07FF"},
      {"\xE0\xA0\x80", npos, u"\u0800"},
      {"\xED\x9F\xBF\xEE\x80\x80", npos, u"\uD7FF\uE000"},
      {"\xF0\x90\x80\x80", npos, u"\U00010000"},
      {"\xF4\x8F\xBF\xBF", npos, u"\U0010FFFF"},
      // Overlong forms of NUL and of '/'.
      {"a\xC0\x80z", 1, u"a\uFFFD\uFFFDz"},
      {"\xE0\x80\x80", 0, u"\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x80\x80\x80", 0, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xC1\xAF", 0, u"\uFFFD\uFFFD"},
      // Surrogates and values past U+10FFFF.
      {"x\xED\xA0\x80", 1, u"x\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", 0, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF5\x80\x80\x80", 0, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      // A lead byte without its continuation keeps what follows.
      {"'\xE9' OR '", 1, u"'\uFFFD' OR '"},
      {"\xE6\x97", 0, u"\uFFFD\uFFFD"},
      {"ab\x80", 2, u"ab\uFFFD"},
      {"\xF0\x9F\x98'", 0, u"\uFFFD\uFFFD\uFFFD'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindIllFormedUtf8(c.Bytes), c.IllFormedAt) << testing::PrintToString(std::string(c.Bytes));
    EXPECT_EQ(U16(c.Bytes), c.Utf16) << testing::PrintToString(std::string(c.Bytes));
  }
}
