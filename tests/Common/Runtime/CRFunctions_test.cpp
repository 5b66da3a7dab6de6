/*
 * Unit tests for runtime helpers: trimming of blank-padded fixed-width fields, bounded UTF-16
 * copies, locale comparisons with and without case folding, powers of ten, a millisecond tick
 * counter, class membership, events, GUID equality, object handles and BCD rescaling. Most tests
 * run a table of cases through the function under test. Where a comparison must be antisymmetric,
 * they check both argument orders. NormalizeBcd is checked twice: against a digit-by-digit model
 * over random records, and against fixed decimal cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "Common/Runtime/CRFunctions.h"

using namespace kw;

// Each row gives the field, the length passed (-1 reads up to the first NUL), the trimmed text,
// and the buffer after TrimTrailingBlanks, which overwrites trailing blanks with NULs and returns
// the kept length; with length 6, "x\0 y  " keeps its embedded NUL.
TEST(CRFunctions, TrimmingFixedFields) {
  struct {
    std::string field;
    int32_t length;
    std::string trimmed;
    std::string bufferAfter;
  } cases[] = {
      {std::string("ab  \0\0", 6), 6, "ab", std::string("ab\0\0\0\0", 6)},
      {"    ", 4, "", std::string("\0\0\0\0", 4)},
      {std::string("a b \0", 5), 5, "a b", std::string("a b\0\0", 5)},
      {std::string("ab \0cd ", 7), -1, "ab", std::string("ab\0\0cd ", 7)},  // -1: up to the NUL
      {std::string("x\0 y  ", 6), 6, std::string("x\0 y", 4), std::string("x\0 y\0\0", 6)},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.field));
    // Work on a copy so the in-place result of the trim can be compared with the row's
    // bufferAfter.
    std::string buf = c.field;
    EXPECT_EQ(TrimmedAnsiString(buf.data(), c.length), c.trimmed);
    EXPECT_EQ(buf, c.field);  // reading does not change the field
    EXPECT_EQ(TrimTrailingBlanks(buf.data(), c.length), static_cast<int32_t>(c.trimmed.size()));
    EXPECT_EQ(buf, c.bufferAfter);

    // The same bytes widened one per char16_t reuse the table; unlike TrimmedAnsiString,
    // TrimmedWideString is expected to blank the trailing characters in place, as the check below
    // requires.
    UString wide(c.field.begin(), c.field.end());
    EXPECT_EQ(TrimmedWideString(wide.data(), c.length), UString(c.trimmed.begin(), c.trimmed.end()));
    EXPECT_EQ(wide, UString(c.bufferAfter.begin(), c.bufferAfter.end()));
  }
}

// The size is counted in characters including the terminator: size 3 copies two characters of
// "abcdef" plus a NUL and returns 2, leaving dst[3] alone; a null source writes an empty string.
TEST(CRFunctions, BoundedWideCopyStaysInsideItsBuffer) {
  char16_t dst[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(CopyWideCharsBounded(dst, u"abcdef", 3), 2);
  EXPECT_EQ(UString(dst), u"ab");
  EXPECT_EQ(dst[3], u'#');  // never written
  EXPECT_EQ(CopyWideCharsBounded(dst, u"x", 4), 1);
  EXPECT_EQ(UString(dst), u"x");
  EXPECT_EQ(CopyWideCharsBounded(dst, nullptr, 4), 0);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(CopyWideCharsBounded(dst, u"x", 0), 0);
  EXPECT_EQ(WideCharCount(u"abc"), 3);
  EXPECT_EQ(WideCharCount(nullptr), 0);
}

// Each row gives the expected sign for the case-sensitive (str) and case-insensitive (text)
// comparison; str follows code-point order, so "abc" sorts after "ABC", and folding is simple, one
// character to one.
TEST(CRFunctions, LocaleComparisons) {
  struct {
    UString a, b;
    int str, text;
  } cases[] = {
      {u"abc", u"abd", -1, -1},
      {u"abc", u"ABC", 1, 0},
      {u"ab", u"abc", -1, -1},
      {u"", u"", 0, 0},
      {u"\u00e9", u"\u00c9", 1, 0},           // Latin-1 letters fold
      {u"\u03a3", u"\u03c2", -1, 0},          // capital sigma, final sigma
      {u"\u212a", u"k", 1, 0},                // Kelvin sign folds to k
      {u"\u00df", u"ss", 1, 1},               // simple folding: no expansion
      {u"\u0130", u"i", 1, 1},                // dotted capital I has no simple fold
      {u"\U00010400", u"\U00010428", -1, 0},  // Deseret, outside the BMP
      // Code-point order: a supplementary character sorts after U+FFFD,
      // although its first UTF-16 unit is smaller.
      {u"\U0001F600", u"\ufffd", 1, 1},
      {UString(1, char16_t(0xD800)), u"\U00010000", -1, -1},  // a lone surrogate compares by its value
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    EXPECT_EQ(CompareStrLocale(c.a, c.b), c.str);
    EXPECT_EQ(CompareStrLocale(c.b, c.a), -c.str);
    EXPECT_EQ(CompareTextLocale(c.a, c.b), c.text);
    EXPECT_EQ(CompareTextLocale(c.b, c.a), -c.text);
  }
  // The N variants compare only the first n characters: "abcX" and "abcY" are equal for n=3 and
  // differ at n=4; "ab" is less than "abc" for n=3, and n=0 gives 0.
  EXPECT_EQ(CompareStrLocaleN(u"abcX", u"abcY", 3), 0);
  EXPECT_EQ(CompareStrLocaleN(u"abcX", u"abcY", 4), -1);
  EXPECT_EQ(CompareTextLocaleN(u"ABCx", u"abcy", 3), 0);
  EXPECT_EQ(CompareTextLocaleN(u"ab", u"abc", 3), -1);
  EXPECT_EQ(CompareTextLocaleN(u"a", u"b", 0), 0);
}

TEST(CRFunctions, PowersOfTen) {
  // volatile makes each product below be computed at run time from a value read from memory, so
  // the expectation is formed by the same multiplications the routine is expected to perform.
  volatile double e18 = 1e18;  // the products as the routine defines them
  EXPECT_EQ(PowerOfTen(0), 1.0);
  EXPECT_EQ(PowerOfTen(1), 10.0);
  EXPECT_EQ(PowerOfTen(18), 1e18);
  EXPECT_EQ(PowerOfTen(19), e18 * 10.0);
  EXPECT_EQ(PowerOfTen(36), e18 * e18);
  EXPECT_EQ(PowerOfTen(37), e18 * e18 * 10.0);
  EXPECT_EQ(PowerOfTen(40), e18 * e18 * 1e4);
  // 10 to the 400th is beyond the double range, so the result must be infinity rather than an
  // error.
  EXPECT_TRUE(std::isinf(PowerOfTen(400)));
}

TEST(CRFunctions, TickCountIsMonotonicMilliseconds) {
  const uint32_t a = GetTickCountMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint32_t elapsed = GetTickCountMs() - a;  // wraps correctly as uint32
  // The bounds allow a few milliseconds of timer granularity below the 200 ms sleep and a wide
  // ceiling for a busy machine.
  EXPECT_GE(elapsed, 195u);
  EXPECT_LT(elapsed, 2000u);
}

namespace {
// The virtual destructor makes the hierarchy polymorphic, so the tests can ask about the class of
// an object seen through a Base pointer.
struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};
struct Other : Base {};
}  // namespace

// IsClass is true for the object's own class and its base, and false for a sibling class and for a
// null pointer; CreateEvent(false) starts unsignaled and stays signaled after waits until
// ResetEvent, while CreateEvent(true) starts set.
TEST(CRFunctions, ClassMembershipEventsAndGuids) {
  Derived d;
  Other o;
  const Base* pd = &d;
  EXPECT_TRUE((IsClass<Base>(pd)));
  EXPECT_TRUE((IsClass<Derived>(pd)));
  EXPECT_FALSE((IsClass<Other>(pd)));
  EXPECT_FALSE((IsClass<Derived>(static_cast<const Base*>(&o))));
  EXPECT_FALSE((IsClass<Base>(static_cast<const Base*>(nullptr))));

  auto e = CreateEvent(false);
  EXPECT_EQ(e->WaitFor(1), TWaitResult::wrTimeout);
  e->SetEvent();
  EXPECT_EQ(e->WaitFor(1), TWaitResult::wrSignaled);
  EXPECT_EQ(e->WaitFor(1), TWaitResult::wrSignaled);  // manual reset
  e->ResetEvent();
  EXPECT_FALSE(e->IsSet());
  EXPECT_TRUE(CreateEvent(true)->IsSet());

  TGUID g1{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, g2 = g1;
  EXPECT_TRUE(SameGuid(g1, g2));
  // Changing only the last D4 byte must make the GUIDs unequal, so every byte takes part in the
  // comparison.
  g2.D4[7] = 0;
  EXPECT_FALSE(SameGuid(g1, g2));
  int x = 0;
  EXPECT_EQ(ObjectFromHandle(AllocObjectHandle(&x)), &x);
}

namespace {

// Digit by digit, as the rescaling is defined: the model the word-wise
// NormalizeBcd is held to.
bool NormalizeBcdByDigits(const TBcd& source, TBcd& destination, int32_t precision, int32_t scale) {
  // Invalid targets are rejected before anything is written, so destination keeps its old contents
  // on failure.
  if (precision > MaxFMTBcdDigits || precision < 0 || scale < 0 || scale > precision || scale > MaxFMTBcdPlaces)
    return false;
  // Copying the source first lets source and destination be the same record, as the in-place
  // checks rely on.
  const TBcd src = source;
  // Random records have precisions above the cap; the digit lambda reads every position past
  // srcPrecision as zero.
  const int srcPrecision = std::min<int>(src.Precision, MaxFMTBcdDigits);
  const int srcPlaces = BcdPlaces(src);
  auto digit = [&](int i) { return (i >= 0 && i < srcPrecision) ? BcdDigit(src, i) : 0; };
  // Digit i lives in byte i/2, even indices in the high nibble and odd ones in the low nibble;
  // digit 3 is the low nibble of Fraction[1].
  auto setDigit = [](TBcd& b, int i, int d) {
    uint8_t& byte = b.Fraction[i / 2];
    byte = (i & 1) ? static_cast<uint8_t>((byte & 0xF0) | d) : static_cast<uint8_t>((byte & 0x0F) | (d << 4));
  };
  bool exact = true;
  TBcd dst = src;
  // Keeping the same precision and scale copies the digits unchanged; otherwise any nonzero digit
  // that is dropped makes the result inexact.
  if (precision != srcPrecision || scale != srcPlaces) {
    // These are the last srcPlaces - scale digits, the fraction places cut off; when the scale
    // grows, the loop is empty.
    for (int i = srcPrecision - (srcPlaces - scale); i < srcPrecision; ++i)
      if (i >= 0 && digit(i) != 0) exact = false;
    // shift is how many leading digits are dropped, or, if negative, how many zeros are put in
    // front: 123.4 (precision 4, 1 place) to (3, 1) gives 4+1-1-3 = 1, leaving 23.4; 1.5 (2, 1) to
    // (4, 2) gives -1, making 01.50.
    const int shift = srcPrecision + scale - srcPlaces - precision;
    for (int i = 0; i < shift; ++i)
      if (digit(i) != 0) exact = false;
    if (shift != 0)
      for (int i = 0; i < precision; ++i) setDigit(dst, i, digit(i + shift));
  }
  // Clear every nibble past the new precision, so stray nibbles of the source never reach the
  // result.
  for (int i = precision; i < 64; ++i) setDigit(dst, i, 0);
  dst.Precision = static_cast<uint8_t>(precision);
  // Keep only the sign bit 0x80 of the source and put the new scale in the low bits.
  dst.SignSpecialPlaces = static_cast<uint8_t>((src.SignSpecialPlaces & 0x80) | scale);
  destination = dst;
  return exact;
}

}  // namespace

TEST(CRFunctions, NormalizeBcdMatchesDigitModel) {
  // Random records (nibbles set past the precision too, precisions above
  // 64) rescaled to every kind of target: same answer, same 34 bytes.
  std::mt19937 rng(20240601);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 20000; ++round) {
    TBcd src;
    // One byte in four is arbitrary and may hold nibbles above 9; the others repeat one decimal
    // digit in both nibbles.
    for (auto& b : src.Fraction) b = static_cast<uint8_t>(pick(0, 3) == 0 ? pick(0, 255) : pick(0, 9) * 0x11);
    const int digits = pick(0, 70);
    // places stays at most 63 because the places field has six bits.
    const int places = pick(0, std::min(digits, 63));
    src.Precision = static_cast<uint8_t>(digits);
    src.SignSpecialPlaces = static_cast<uint8_t>((pick(0, 1) ? 0x80 : 0) | places);
    if (pick(0, 1)) {  // a clean value: zeros past its digits
      for (int i = std::min(digits, 64); i < 64; ++i)
        src.Fraction[i / 2] &= static_cast<uint8_t>((i & 1) ? 0xF0 : 0x0F);
    }
    // Targets reach -1 and past the limits, and the scale may exceed the precision, so the
    // rejection paths are compared too.
    const int precision = pick(-1, 66);
    const int scale = pick(-1, std::max(precision, 0) + 1);
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << digits << "/" << places << " -> " << precision
                                    << "/" << scale);
    TBcd want, got;
    // The same fill in both records makes any byte written by one routine but not the other show
    // up in the memcmp.
    std::memset(&want, 0x5A, sizeof want);
    std::memset(&got, 0x5A, sizeof got);
    ASSERT_EQ(NormalizeBcd(src, got, precision, scale), NormalizeBcdByDigits(src, want, precision, scale));
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0);
  }
}

TEST(CRFunctions, NormalizeBcdRescales) {
  // Expected values as Python's decimal gives them: the value cut to
  // `scale` places, keeping its lowest precision - scale integer digits.
  struct {
    const char16_t* value;
    int precision, scale;
    const char16_t* expected;
    bool exact;
  } cases[] = {
      {u"12.30", 3, 1, u"12.3", true},
      {u"12.34", 3, 1, u"12.3", false},
      {u"1.5", 4, 2, u"1.50", true},        // digits move right
      {u"123.4", 3, 1, u"23.4", false},     // a leading digit lost
      {u"-98.76", 5, 3, u"-98.760", true},  // sign kept
      {u"0.001", 2, 1, u"0.0", false},
      {u"99999", 3, 0, u"999", false},
      {u"7", 1, 0, u"7", true},
      {u"-12.5", 6, 4, u"-12.5000", true},
      {u"123456789012345678901234567890.12", 33, 3, u"123456789012345678901234567890.120", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.value));
    const TBcd src = StrToBcd(c.value);
    TBcd dst;
    // The fill pattern would survive in any nibble left unwritten, which the zero check below
    // would catch.
    std::memset(&dst, 0xAB, sizeof dst);
    EXPECT_EQ(NormalizeBcd(src, dst, c.precision, c.scale), c.exact);
    EXPECT_EQ(BcdCompare(dst, StrToBcd(c.expected)), 0) << Utf16ToUtf8(BcdToStr(dst));
    EXPECT_EQ(dst.Precision, c.precision);
    EXPECT_EQ(BcdPlaces(dst), c.scale);
    // Nibbles past the precision are zero.
    for (int i = c.precision; i < 64; ++i) EXPECT_EQ(BcdDigit(dst, i), 0) << i;
    // In place gives the same.
    TBcd same = src;
    EXPECT_EQ(NormalizeBcd(same, same, c.precision, c.scale), c.exact);
    EXPECT_EQ(std::memcmp(&same, &dst, sizeof dst), 0);
  }
  // After each rejected call, dst must still hold 42: 65 digits are too many, and scale 3 exceeds
  // precision 2.
  TBcd src = StrToBcd(u"1.5"), dst = StrToBcd(u"42");
  EXPECT_FALSE(NormalizeBcd(src, dst, 65, 0));
  EXPECT_EQ(BcdCompare(dst, StrToBcd(u"42")), 0);  // untouched
  EXPECT_FALSE(NormalizeBcd(src, dst, 2, 3));
  // 64 places do not fit the six-bit places field.
  EXPECT_FALSE(NormalizeBcd(src, dst, 64, 64));
  EXPECT_EQ(BcdCompare(dst, StrToBcd(u"42")), 0);
  // For the positive 1.5 this asks for the source's own precision and places, which counts as
  // exact and keeps the value.
  EXPECT_TRUE(NormalizeBcd(src, dst, BcdIsNegative(src) ? 0 : src.Precision, BcdPlaces(src)));
  EXPECT_EQ(BcdCompare(dst, src), 0);
}
