/*
 * Unit tests for the runtime helper classes: wide and 8-bit string builders, MemoryStream, Marshal
 * and BitConverter byte access, Buffer copies, and the cancellation token. Each test builds its
 * own objects and checks both results and the ERangeError or other exception raised for arguments
 * outside the data. The builder and stream cases trace their growth rules step by step, so a
 * change to either rule shows up as a capacity mismatch. The cancellation tests cover callback
 * registration, the aggregated failure report, re-initialisation and a Delay cut short by Cancel
 * on another thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Common/Runtime/CLRClasses.h"

using namespace kw;

TEST(CLRClasses, BuilderGrowthFollowsTheRule) {
  // When an append does not fit, the expected capacities follow: amount added plus old capacity
  // plus half the old capacity, rounded down; an append that fits leaves capacity alone.
  WideStringBuilder b(0);
  EXPECT_EQ(b.Capacity(), 0);
  EXPECT_EQ(b.Append(u"abc"), 3);
  EXPECT_EQ(b.Capacity(), 3);  // 3 + 0 + 0 div 2
  b.Append(u'd');
  EXPECT_EQ(b.Capacity(), 5);  // 1 + 3 + 3 div 2
  b.Append(u'e');
  EXPECT_EQ(b.Capacity(), 5);  // room left: untouched
  b.Append(u'-', 3);
  EXPECT_EQ(b.Capacity(), 10);  // 3 + 5 + 2
  EXPECT_EQ(b.ToString(), u"abcde---");
  b.SetLength(0);  // reuse
  EXPECT_EQ(b.ToString(), u"");
  // After SetLength(0), reading index 0 gives '\0' rather than the 'a' still in the buffer.
  EXPECT_EQ(b.GetChar(0), u'\0');  // nothing stale shows through
  b.Append(u"xy");
  // Growing the length pads with zero units, as the next check shows.
  b.SetLength(4);
  EXPECT_EQ(b.ToString(), (UString{u'x', u'y', 0, 0}));
  // An out-of-range GetChar returns '\0', while a negative SetLength throws.
  EXPECT_EQ(b.GetChar(-1), u'\0');
  EXPECT_EQ(b.GetChar(1), u'y');
  EXPECT_THROW(b.SetLength(-1), ERangeError);

  WideStringBuilder c(u"12", 1);
  // Append(view, start, count) takes "ell", units 1 to 3 of "hello".
  c.Append(UStringView(u"hello"), 1, 3);
  // A start equal to the length with a zero count is accepted and adds nothing.
  c.Append(UStringView(u"hello"), 5, 0);
  // Appending b also copies its two zero padding units, giving the trailing 0, 0 below.
  c.Append(&b);
  // A null builder pointer appends nothing.
  c.Append(static_cast<const WideStringBuilder*>(nullptr));
  EXPECT_EQ(c.ToString(), (UString{u'1', u'2', u'e', u'l', u'l', u'x', u'y', 0, 0}));
  // Start 3 plus count 3 passes the five units of "hello", so this throws.
  EXPECT_THROW(c.Append(UStringView(u"hello"), 3, 3), ERangeError);
  // Insert returns the number of units inserted.
  EXPECT_EQ(c.Insert(0, u"<"), 1);
  // Cuts "<12ellxy\0\0" (10 units) back to "<12ell".
  c.SetLength(6);
  // An index equal to the length inserts at the end.
  EXPECT_EQ(c.Insert(6, u">"), 1);
  EXPECT_EQ(c.Insert(3, u"--"), 2);
  EXPECT_EQ(c.ToString(), u"<12--ell>");
  // Index 10 is past the nine units now held.
  EXPECT_THROW(c.Insert(10, u"x"), ERangeError);
}

// Every case runs through both the wide and the 8-bit builder, which must agree; matches are
// replaced left to right without overlap, e.g. "aaaa" with "aa" gives two matches, hence "bb".
TEST(CLRClasses, ReplaceTable) {
  struct {
    const char16_t* text;
    const char16_t* from;
    const char16_t* to;
    const char16_t* out;
  } cases[] = {
      {u"aaa", u"a", u"aa", u"aaaaaa"},                               // inserted text is not searched again
      {u"abab", u"ab", u"", u""},       {u"abc", u"", u"x", u"abc"},  // empty pattern: nothing
      {u"xabcx", u"abc", u"Q", u"xQx"}, {u"a.b.c", u".", u"::", u"a::b::c"}, {u"aaaa", u"aa", u"b", u"bb"},
      {u"abc", u"abcd", u"x", u"abc"},  {u"abc", u"b", u"b", u"abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.text)).size());
    // The zero spare capacity forces every lengthening replacement to reallocate.
    WideStringBuilder b(c.text, 0);  // no spare room: replacements must grow
    b.Replace(c.from, c.to);
    EXPECT_EQ(b.ToString(), c.out);
    AnsiStringBuilder a(Utf16ToUtf8(c.text), 0);
    a.Replace(Utf16ToUtf8(c.from), Utf16ToUtf8(c.to));
    EXPECT_EQ(a.ToString(), Utf16ToUtf8(c.out));
  }
  // The replacement may be the builder's own text.
  WideStringBuilder self(u"ab", 0);
  // The replacement is a view into the builder's own buffer: "ab" with "a" replaced by "ab" gives
  // "abb".
  self.Replace(u"a", self.AsView());
  EXPECT_EQ(self.ToString(), u"abb");
}

// A builder's own text as the argument: growth and shifting move the buffer
// under it (the sanitizer build sees a use after free otherwise).
TEST(CLRClasses, BuilderTakesItsOwnText) {
  WideStringBuilder sb(u"abc", 0);
  ASSERT_EQ(sb.Capacity(), sb.Length());  // full: the next append grows
  // The builder is full here, so the append must read its own text while the buffer is
  // reallocated.
  sb.Append(&sb);
  EXPECT_EQ(sb.ToString(), u"abcabc");
  sb.Append(sb.AsView().substr(1, 2));
  EXPECT_EQ(sb.ToString(), u"abcabcbc");
  // Inserting "abc" at 1 into "abcabcbc" gives "a" + "abc" + "bcabcbc".
  sb.Insert(1, sb.AsView().substr(0, 3));
  EXPECT_EQ(sb.ToString(), u"aabcbcabcbc");
  AnsiStringBuilder ab("xy", 0);
  ab.Insert(0, ab.AsView());
  EXPECT_EQ(ab.ToString(), "xyxy");
}

TEST(CLRClasses, AnsiBuilderAppendsBytes) {
  AnsiStringBuilder a(4);
  const TBytes bytes{'x', 'y', 'z'};
  // Bytes 1 and 2 of the array, "yz", are appended.
  a.Append(bytes, 1, 2);
  a.Append('!');
  a.Append("ok");
  EXPECT_EQ(a.ToString(), "yz!ok");
  // Offset 2 plus count 2 passes the three bytes.
  EXPECT_THROW(a.Append(bytes, 2, 2), ERangeError);
}

// Expected capacities follow the larger of the asked length and capacity plus half: 8 gives 12 for
// 10, 4 gives only 6, so 10 is used.
TEST(CLRClasses, MemoryStreamLengthAndPosition) {
  struct {
    int32_t capacity, length, newLength, capacityAfter;
  } cases[] = {
      {4, 0, 10, 10},  // grows to the length asked for
      {8, 0, 10, 12},  // ... or by half, whichever is more
      {8, 0, 5, 8},    // fits: buffer kept
      {0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    MemoryStream m(c.capacity);
    m.SetLength(c.newLength);
    EXPECT_EQ(m.Capacity(), c.capacityAfter);
    EXPECT_EQ(m.Length(), c.newLength);
  }

  MemoryStream m(4);
  const uint8_t data[] = {1, 2, 3, 4, 5, 6};
  // Five bytes from offset 1 into capacity 4: the larger of 5 and 4 + 2 gives capacity 6.
  m.Write(data, 1, 5);
  EXPECT_EQ(m.Position(), 5);
  EXPECT_EQ(m.Length(), 5);
  EXPECT_EQ(m.Capacity(), 6);
  m.WriteByte(9);
  EXPECT_EQ(m.ToArray(), (TBytes{2, 3, 4, 5, 6, 9}));
  // With a negative position, writes are dropped without throwing.
  m.SetPosition(-1);
  m.Write(data, 0, 2);  // a negative position writes nothing
  m.WriteByte(7);       // ... also one byte
  EXPECT_EQ(m.ToArray(), (TBytes{2, 3, 4, 5, 6, 9}));
  m.SetPosition(1);
  TBytes out(4, 0);
  // From position 1, bytes 3, 4, 5 go to out[1..3], leaving the position at 4.
  EXPECT_EQ(m.Read(out, 1, 3), 3);
  EXPECT_EQ(out, (TBytes{0, 3, 4, 5}));
  // Only the two bytes after position 4 (6 and 9) remain of the length 6.
  EXPECT_EQ(m.Read(out, 0, 100), 2);  // bounded by the buffer's size
  EXPECT_EQ(m.Read(out, 0, 1), 0);    // at the end
  // At the end ReadByte throws instead of returning a marker value.
  EXPECT_THROW(m.ReadByte(), ERangeError);
  m.SetPosition(8);  // past the length: extends it
  EXPECT_EQ(m.Length(), 8);
  // Seek returns the new position; origin 0 counts from the start and origin 1 from the current
  // position.
  EXPECT_EQ(m.Seek(2, 0), 2);
  EXPECT_EQ(m.ReadByte(), 4);
  // Position 3 minus 10 is clamped to 0.
  EXPECT_EQ(m.Seek(-10, 1), 0);
  // A seek far past the end is clamped to the capacity, not the length.
  EXPECT_EQ(m.Seek(100, 0), m.Capacity());
  TBytes small(2);
  m.SetPosition(0);
  // small has two bytes, so from offset 1 only one fits.
  EXPECT_EQ(m.Read(small, 1, 5), 1);  // never past the target array
  // Offset 1 plus count 2 passes the two-byte source.
  EXPECT_THROW(m.Write(TBytes{1, 2}, 1, 2), ERangeError);
  // Close frees the buffer: capacity 0 and reads give 0.
  m.Close();
  EXPECT_EQ(m.Capacity(), 0);
  EXPECT_EQ(m.Read(out, 0, 4), 0);
}

TEST(CLRClasses, MarshalAndBitConverter) {
  uint8_t block[16] = {};
  // block[1] gets the lowest byte, so values are stored little-endian.
  Marshal::WriteInt32(block, 1, 0x12345678);  // unaligned
  EXPECT_EQ(Marshal::ReadInt32(block, 1), 0x12345678);
  EXPECT_EQ(block[1], 0x78);
  Marshal::WriteInt64(block, 8, int64_t{-2});
  EXPECT_EQ(Marshal::ReadInt64(block, 8), -2);
  // These two-argument calls write at offset 0; a double is stored as its bit pattern.
  Marshal::WriteInt64(block, 7);  // a plain int is stored as an integer
  EXPECT_EQ(Marshal::ReadInt64(block), 7);
  Marshal::WriteInt64(block, 1.5);
  EXPECT_EQ(Marshal::ReadInt64(block), BitConverter::DoubleToInt64Bits(1.5));
  Marshal::WriteInt16(block, 3, int16_t{-300});
  EXPECT_EQ(Marshal::ReadInt16(block, 3), -300);
  void* p = Marshal::AllocHGlobal(4);
  p = Marshal::ReallocHGlobal(p, 4096);
  // Offset 100 lies inside the 4096 bytes only after the reallocation.
  Marshal::WriteIntPtr(p, 100, p);
  EXPECT_EQ(Marshal::ReadIntPtr(p, 100), p);
  Marshal::FreeHGlobal(p);

  const char text[] = "abc\0def";
  // Without a length the copy stops at the first NUL; with one it takes that many bytes, NUL
  // included.
  EXPECT_EQ(Marshal::PtrToStringAnsi(text), "abc");
  EXPECT_EQ(Marshal::PtrToStringAnsi(text, 5), std::string("abc\0d", 5));
  EXPECT_EQ(Marshal::PtrToStringUni(u"xy\0z"), u"xy");
  EXPECT_EQ(Marshal::PtrToStringUni(u"xyz", 2), u"xy");

  TBytes arr{1, 2, 3, 4};
  uint8_t dst[4] = {};
  // Copy(array, start, pointer, count) puts arr[1..3] into dst[0..2].
  Marshal::Copy(arr, 1, dst, 3);
  EXPECT_EQ(dst[2], 4);
  // Copy(pointer, array, start, count) writes dst[0..1] (2, 3) into arr[2..3].
  Marshal::Copy(dst, arr, 2, 2);
  EXPECT_EQ(arr, (TBytes{1, 2, 2, 3}));
  EXPECT_THROW(Marshal::Copy(arr, 2, dst, 3), ERangeError);
  EXPECT_THROW(Marshal::Copy(dst, arr, 3, 2), ERangeError);

  // Bytes as Python's struct.pack("<...") gives them.
  EXPECT_EQ(BitConverter::GetBytes(int16_t{-2}), (TBytes{0xfe, 0xff}));
  EXPECT_EQ(BitConverter::GetBytes(int32_t{0x12345678}), (TBytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(BitConverter::GetBytes(int64_t{-1234567890123}), (TBytes{0x35, 0xfb, 0x04, 0x8e, 0xe0, 0xfe, 0xff, 0xff}));
  EXPECT_EQ(BitConverter::GetBytes(1.5), (TBytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x3f}));
  EXPECT_EQ(BitConverter::GetBytes(-0.25f), (TBytes{0x00, 0x00, 0x80, 0xbe}));
  const TBytes b{0xff, 0x35, 0xfb, 0x04, 0x8e, 0xe0, 0xfe, 0xff, 0xff};
  // Reads eight bytes starting at index 1; from index 2 they would need index 9, which the
  // nine-byte array lacks.
  EXPECT_EQ(BitConverter::ToInt64(b, 1), -1234567890123);
  EXPECT_EQ(BitConverter::ToUInt16(b, 0), 0x35ff);
  EXPECT_THROW(BitConverter::ToInt64(b, 2), ERangeError);
  EXPECT_EQ(CRBitConverter::SingleToInt32Bits(CRBitConverter::Int32BitsToSingle(0x3f800000)), 0x3f800000);
  EXPECT_EQ(CRBitConverter::Int32BitsToSingle(0x3f800000), 1.0f);
  // 1.0 in the 80-bit format: mantissa 0x8000000000000000, exponent 0x3FFF.
  const TBytes ext = CRBitConverter::ExtendedToBytes(1.0L);
  // Sixteen bytes come back, of which the first ten hold the value.
  EXPECT_EQ(ext.size(), 16u);
  EXPECT_EQ(TBytes(ext.begin(), ext.begin() + 10),
            (TBytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xff, 0x3f}));
  EXPECT_EQ(CRBitConverter::BytesToExtended(CRBitConverter::ExtendedToBytes(-3.25L)), -3.25L);

  TBytes from{1, 2, 3}, to(3, 0);
  // BlockCopy(source, sourceOffset, target, targetOffset, count); either range passing its array
  // throws.
  Buffer::BlockCopy(from, 1, to, 0, 2);
  EXPECT_EQ(to, (TBytes{2, 3, 0}));
  EXPECT_THROW(Buffer::BlockCopy(from, 2, to, 0, 2), ERangeError);
  EXPECT_THROW(Buffer::BlockCopy(from, 0, to, 2, 2), ERangeError);
  Buffer::SetByte(to.data(), 2, 7);
  EXPECT_EQ(Buffer::GetByte(to.data(), 2), 7);
}

namespace {
// Records the order in which callbacks ran.
struct Log {
  std::vector<int> calls;
};
void Note1(void* ctx) { static_cast<Log*>(ctx)->calls.push_back(1); }
void Note2(void* ctx) { static_cast<Log*>(ctx)->calls.push_back(2); }
void FailArg(void*) { throw ArgumentException("bad argument"); }
void FailStd(void*) { throw std::runtime_error("plain"); }
}  // namespace

// A registration is the pair of function and context: equal pairs are kept once, Unregister
// removes only the exact pair, and Cancel runs each callback, gathering their exceptions into one
// AggregateException.
TEST(CLRClasses, CancellationCallsEveryCallbackOnceAndGathersFailures) {
  Log log;
  TScCancellationToken t;
  t.Register({Note1, &log});
  t.Register({Note1, &log});  // equal: listed once
  t.Register({FailArg, nullptr});
  t.Register({Note2, &log});
  t.Register({FailStd, nullptr});
  t.Register({nullptr, &log});  // no code: ignored
  t.Register({Note2, nullptr});
  // Only the pair with the null context goes; Note2 with &log stays.
  t.Unregister({Note2, nullptr});
  EXPECT_FALSE(t.IsCancellationRequested());
  try {
    t.Cancel();
    FAIL() << "failures not reported";
  } catch (const AggregateException& e) {
    // Messages are joined with CR LF in registration order.
    EXPECT_EQ(e.Message(), u"bad argument\r\nplain");
    ASSERT_EQ(e.Exceptions().size(), 2u);
    EXPECT_NE(dynamic_cast<ArgumentException*>(e.Exceptions()[0].get()), nullptr);
  }
  EXPECT_EQ(log.calls, (std::vector<int>{1, 2}));
  EXPECT_EQ(t.State(), ctsCanceled);
  t.Cancel();  // once only
  EXPECT_EQ(log.calls.size(), 2u);
  // Registering on a cancelled token runs the callback immediately.
  t.Register({Note1, &log});  // already cancelled: called at once
  EXPECT_EQ(log.calls, (std::vector<int>{1, 2, 1}));
  EXPECT_THROW(t.ThrowIfCancellationRequested(), OperationCanceledException);
  // ReInit clears both the cancelled state and the callback list.
  t.ReInit();
  EXPECT_FALSE(t.IsCancellationRequested());
  t.ThrowIfCancellationRequested();
  t.Cancel();
  EXPECT_EQ(log.calls.size(), 3u);  // the list was cleared by ReInit
}

TEST(CLRClasses, DelayEndsOnTimeoutOrCancel) {
  TScCancellationToken t;
  const auto start = std::chrono::steady_clock::now();
  t.Delay(30);  // timeout: returns normally
  // The 25 ms bound leaves some slack below the 30 ms asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  std::thread canceller([&t] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.Cancel();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_THROW(t.Delay(10000), OperationCanceledException);
  // The bound only shows the wait ended long before its 10 s timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  canceller.join();
  try {
    // The token stays cancelled, so even a 1 ms delay throws at once.
    t.Delay(1);
    FAIL();
  } catch (const OperationCanceledException& e) {
    EXPECT_EQ(e.Message(), u"Operation canceled");
  }
}
