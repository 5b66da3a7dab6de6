#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Common/RowStore/MemArena.h"
#include "Common/RowStore/MemBlob.h"
#include "Common/RowStore/MemData.h"
#include "support/MemTestData.h"

using namespace kw;

namespace {

std::string ReadAll(TBlob& b) {
  std::string s(static_cast<size_t>(b.GetSize()), '\0');
  if (!s.empty()) b.Read(0, 0, s.data());
  return s;
}

std::vector<int32_t> PieceUsed(TBlob& b) {
  std::vector<int32_t> v;
  for (PPieceHeader p = b.FirstPiece(); p; p = p->Next) v.push_back(p->Used);
  return v;
}

// Lays text out in pieces of the given byte counts.
void FillPieces(TBlob& b, const std::string& bytes, std::vector<int> sizes) {
  size_t at = 0;
  for (int n : sizes) {
    PPieceHeader p;
    b.AllocPiece(p, n);
    std::memcpy(PieceData(p), bytes.data() + at, static_cast<size_t>(n));
    p->Used = n;
    b.AppendPiece(p);
    at += static_cast<size_t>(n);
  }
  ASSERT_EQ(at, bytes.size());
}

}  // namespace

TEST(MemBlob, PieceHeaderShape) {
  EXPECT_EQ(sizeof(TPieceHeader), 30u);
  EXPECT_EQ(offsetof(TPieceHeader, Size), 4u);
  EXPECT_EQ(offsetof(TPieceHeader, Used), 8u);
  EXPECT_EQ(offsetof(TPieceHeader, Prev), 12u);
  EXPECT_EQ(offsetof(TPieceHeader, Next), 20u);
  EXPECT_EQ(offsetof(TPieceHeader, Test), 28u);
  EXPECT_EQ(BlobPieceSize + PieceHeaderSize, 65536);
}

TEST(MemBlob, WritesFillPiecesAcross65506ByteBoundaries) {
  TSharedRef<TBlob> b(new TBlob());
  b->Write(100, 10, "0123456789");  // no holes: lands at 0
  EXPECT_EQ(ReadAll(*b.Get()), "0123456789");
  b->Clear();
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 65506);
  b->Write(0, 70000, big.data());
  EXPECT_EQ(PieceUsed(*b.Get()), (std::vector<int32_t>{65506, 4494}));
  EXPECT_EQ(b->FirstPiece()->Next->Size, 65506);
  EXPECT_EQ(ReadAll(*b.Get()), big);
  // Overwrite across the boundary, then append into the free capacity.
  std::string patch(20, 'P');
  b->Write(65500, 20, patch.data());
  big.replace(65500, 20, patch);
  b->Write(70000, 3, "end");
  big += "end";
  EXPECT_EQ(PieceUsed(*b.Get()), (std::vector<int32_t>{65506, 4497}));
  EXPECT_EQ(ReadAll(*b.Get()), big);
  // Reads at offsets, clipped at the end; Count 0 reads to the end.
  char buf[16];
  EXPECT_EQ(b->Read(65504, 4, buf), 4);
  EXPECT_EQ(std::string(buf, 4), big.substr(65504, 4));
  EXPECT_EQ(b->Read(69998, 100, buf), 5);
  EXPECT_EQ(b->Read(70010, 1, buf), 0);
  std::string tail(5, '\0');
  EXPECT_EQ(b->Read(69998, 0, tail.data()), 5);
  EXPECT_EQ(tail, big.substr(69998));
}

TEST(MemBlob, TruncateClearAndNull) {
  TSharedRef<TBlob> b(new TBlob());
  FillPieces(*b.Get(), "0123456789abcde", {10, 5});
  b->Truncate(5);
  EXPECT_EQ(PieceUsed(*b.Get()), (std::vector<int32_t>{5, 0}));
  EXPECT_FALSE(b->IsEmpty());
  EXPECT_EQ(ReadAll(*b.Get()), "01234");
  b->Write(5, 12, "ABCDEFGHIJKL");  // refills the cut piece, then the empty one
  EXPECT_EQ(ReadAll(*b.Get()), "01234ABCDEFGHIJKL");
  b->Clear();
  EXPECT_TRUE(b->IsNull());
  b->Write(0, 0, "");
  EXPECT_FALSE(b->IsNull());
  EXPECT_TRUE(b->IsEmpty());
  b->SetSize(4);
  EXPECT_EQ(ReadAll(*b.Get()), std::string(4, '\0'));
}

// A piece with free room followed by data: a write inside the later data
// overwrites it in place instead of failing or shifting bytes.
TEST(MemBlob, WriteAfterAPartlyFilledPiece) {
  TSharedRef<TBlob> b(new TBlob());
  PPieceHeader p;
  b->AllocPiece(p, 10);
  std::memcpy(PieceData(p), "abcde", 5);
  p->Used = 5;
  b->AppendPiece(p);
  FillPieces(*b.Get(), "fghij", {5});
  b->Write(7, 2, "XY");
  EXPECT_EQ(ReadAll(*b.Get()), "abcdefgXYj");
  b->Write(5, 1, "F");
  EXPECT_EQ(ReadAll(*b.Get()), "abcdeFgXYj");
  b->Write(10, 3, "klm");
  EXPECT_EQ(ReadAll(*b.Get()), "abcdeFgXYjklm");

  // Grown with SetSize behind a piece with free room: writes into the new bytes work.
  TSharedRef<TBlob> g(new TBlob());
  PPieceHeader q;
  g->AllocPiece(q, 10);
  std::memcpy(PieceData(q), "abc", 3);
  q->Used = 3;
  g->AppendPiece(q);
  g->SetSize(5);
  g->Write(4, 1, "Z");
  EXPECT_EQ(ReadAll(*g.Get()), std::string("abc\0Z", 5));
}

TEST(MemBlob, LineEndsAcrossPieces) {
  struct {
    std::string in;
    std::vector<int> pieces;
    std::string added, removed;
  } cases[] = {
      {"a\nb", {3}, "a\r\nb", "a\nb"},      {"a\r\nb", {3, 1}, "a\r\nb", "a\nb"},
      {"a\r", {2}, "a\r\n", "a\n"},         {"x\r\ny\nz", {2, 1, 3}, "x\r\ny\r\nz", "x\ny\nz"},
      {"\n\n", {1, 1}, "\r\n\r\n", "\n\n"}, {"ab\r", {1, 1, 1}, "ab\r\n", "ab\n"},
  };
  for (auto& c : cases) {
    TSharedRef<TBlob> b(new TBlob());
    FillPieces(*b.Get(), c.in, c.pieces);
    b->AddCR();
    EXPECT_EQ(ReadAll(*b.Get()), c.added) << c.in;
    b->RemoveCR();
    EXPECT_EQ(ReadAll(*b.Get()), c.removed) << c.in;
  }
  // UTF-16: a CR ending the value stays single; a pair split across pieces is kept.
  TSharedRef<TBlob> w(new TBlob(true));
  std::u16string text = u"a\r\nb\nc\r";
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  FillPieces(*w.Get(), bytes, {3, 5, 6});
  w->AddCR();
  EXPECT_EQ(w->GetAsWideString(), u"a\r\nb\r\nc\r");
  w->RemoveCR();
  EXPECT_EQ(w->GetAsWideString(), u"a\nb\nc\r");
}

TEST(MemBlob, RollbackCopies) {
  TSharedRef<TBlob> b(new TBlob());
  b->SetAsAnsiString("old");
  EXPECT_THROW(b->SaveToRollback(), Exception);
  b->EnableRollback();
  b->Write(0, 3, "new");
  EXPECT_TRUE(b->CanRollback());
  // Reads switched to the rollback copy see the old value.
  b->UseRollbackData(true);
  EXPECT_EQ(ReadAll(*b.Get()), "old");
  b->UseRollbackData(false);
  EXPECT_EQ(ReadAll(*b.Get()), "new");
  TSharedRef<TBlob> oldView(b->Clone(true));
  EXPECT_EQ(ReadAll(*oldView.Get()), "old");
  b->Cancel();
  EXPECT_EQ(ReadAll(*b.Get()), "old");
  EXPECT_FALSE(b->CanRollback());
  b->Write(0, 3, "NEW");
  b->Commit();
  EXPECT_EQ(ReadAll(*b.Get()), "NEW");
  EXPECT_FALSE(b->CanRollback());
  // A clone shares the storage by reference.
  const int32_t refs = b->GetData()->RefCount();
  TSharedRef<TBlob> c(b->Clone());
  EXPECT_EQ(c->GetData(), b->GetData());
  EXPECT_EQ(b->GetData()->RefCount(), refs + 1);
  // Committing or taking a new copy while reads see the old one: reads
  // return to the live data, never to a released copy.
  b->EnableRollback();
  b->Write(0, 3, "abc");
  b->UseRollbackData(true);
  b->Commit();
  EXPECT_FALSE(b->GetUseRollback());
  EXPECT_EQ(ReadAll(*b.Get()), "abc");
  b->Write(0, 3, "xyz");
  b->UseRollbackData(true);
  b->SaveToRollback();
  EXPECT_EQ(ReadAll(*b.Get()), "xyz");
  b->UseRollbackData(true);
  EXPECT_EQ(ReadAll(*b.Get()), "xyz");
  b->UseRollbackData(false);
  // Destroyed while reading the rollback copy: both storages are released once.
  TSharedRef<TBlob> d(new TBlob());
  d->EnableRollback();
  d->SetAsAnsiString("x");
  d->UseRollbackData(true);
}

TEST(MemBlob, TextForms) {
  TSharedRef<TBlob> a(new TBlob());
  a->SetAsAnsiString("h\xC3\xA9llo");
  EXPECT_EQ(a->GetAsBytes(), (std::vector<uint8_t>{'h', 0xC3, 0xA9, 'l', 'l', 'o'}));
  EXPECT_EQ(a->GetAsWideString(), u"h\u00e9llo");
  TSharedRef<TBlob> w(new TBlob(true));
  w->SetAsAnsiString("h\xC3\xA9");
  EXPECT_EQ(w->GetSize(), 4);
  EXPECT_EQ(w->GetAsAnsiString(), "h\xC3\xA9");
  EXPECT_THROW(w->SetIsUnicode(false), Exception);
  EXPECT_TRUE(w->IsUnicode());
  w->Clear();
  w->SetIsUnicode(false);
  EXPECT_FALSE(w->IsUnicode());
  std::stringstream ss;
  a->SaveToStream(ss);
  EXPECT_EQ(ss.str(), "h\xC3\xA9llo");
  TSharedRef<TBlob> l(new TBlob());
  l->SetPieceSize(2);
  l->LoadFromStream(ss);
  EXPECT_EQ(ReadAll(*l.Get()), "h\xC3\xA9llo");
  EXPECT_EQ(PieceUsed(*l.Get()).size(), 3u);
  l->Defrag();
  EXPECT_EQ(PieceUsed(*l.Get()), (std::vector<int32_t>{6}));
}

// Sizes and positions between the UTF-8 and UTF-16 forms, with characters
// split over piece edges. Byte counts from Python:
// len(t.encode()) and len(t.encode("utf-16-le")).
TEST(MemBlob, SizeTranslationNeverSplitsCharacters) {
  const std::u16string text = u"\u00e9\u20ac\U0001F600x\u00e9\u20ac\U0001F600x\u00e9\u20ac\U0001F600xab";
  const std::string utf8 = Utf16ToUtf8(text);
  ASSERT_EQ(utf8.size(), 32u);
  for (int piece : {1, 2, 3, 5, 7}) {
    SCOPED_TRACE(piece);
    TSharedRef<TBlob> a(new TBlob());
    std::vector<int> sizes;
    for (int left = 32; left > 0; left -= piece) sizes.push_back(std::min(piece, left));
    FillPieces(*a.Get(), utf8, sizes);
    EXPECT_EQ(a->GetSizeUni(), 34);
    // UTF-16 byte 4 (after two characters) is UTF-8 byte 5; byte 6 is inside the emoji pair.
    EXPECT_EQ(a->GetData()->TranslatePositionToUni(4), 5);
    EXPECT_EQ(a->GetData()->TranslatePositionToUni(8), 9);
    EXPECT_THROW(a->GetData()->TranslatePositionToUni(6), Exception);

    TSharedRef<TBlob> w(new TBlob(true));
    std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    std::vector<int> wsizes;
    for (int left = 34; left > 0; left -= piece) wsizes.push_back(std::min(piece, left));
    FillPieces(*w.Get(), bytes, wsizes);
    EXPECT_EQ(w->GetSizeAnsi(), 32);
    EXPECT_EQ(w->GetData()->TranslatePositionToAnsi(5), 4);
    EXPECT_EQ(w->GetData()->TranslatePositionToAnsi(9), 8);
    EXPECT_THROW(w->GetData()->TranslatePositionToAnsi(4), Exception);  // inside the euro sign
  }
  TSharedRef<TBlob> n(new TBlob(true));
  EXPECT_THROW(n->GetSizeUni(), EAssertionFailed);
}

TEST(MemBlob, FieldReadsAndWritesInTheOtherForm) {
  kwtest::TestData d({{fdtMemo}, {fdtWideMemo}});
  kwtest::Record r(d);
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC";  // a, e-acute, euro
  d.WriteBlob(d.Field(1), r.Buf(), 0, -1, utf8.c_str(), false);
  EXPECT_EQ(d.GetBlob(d.Field(1), r.Buf())->GetAsWideString(), u"a\u00e9\u20ac");
  EXPECT_EQ(d.GetBlobSize(d.Field(1), r.Buf(), false, false), 6);
  EXPECT_EQ(d.GetBlobSize(d.Field(1), r.Buf(), false, true), 6);
  char out[16] = {};
  EXPECT_EQ(d.ReadBlob(d.Field(1), r.Buf(), 1, 2, out, false, false), 2);
  EXPECT_EQ(std::string(out, 2), "\xC3\xA9");
  const std::u16string wide = u"x\U0001F600";
  d.WriteBlob(d.Field(0), r.Buf(), 0, static_cast<int64_t>(wide.size() * 2), wide.data(), true);
  EXPECT_EQ(d.GetBlob(d.Field(0), r.Buf())->GetAsAnsiString(), "x\xF0\x9F\x98\x80");
  EXPECT_EQ(d.GetBlobSize(d.Field(0), r.Buf(), false, true), 6);
  char16_t wout[4] = {};
  EXPECT_EQ(d.ReadBlob(d.Field(0), r.Buf(), 2, 4, wout, false, true), 4);
  EXPECT_EQ(std::u16string(wout, 2), u"\U0001F600");
  EXPECT_EQ(d.TruncateBlob(d.Field(0), r.Buf(), 2, true), 1);
  EXPECT_EQ(d.TruncateBlob(d.Field(0), r.Buf(), 0, true), 0);
  EXPECT_TRUE(d.GetNull(d.Field(0), r.Buf()));
  // The field keeps the old value for a rollback read.
  d.GetBlob(d.Field(0), r.Buf())->Commit();
  d.WriteBlob(d.Field(0), r.Buf(), 0, 3, "one", false);
  d.GetBlob(d.Field(0), r.Buf())->Commit();
  d.WriteBlob(d.Field(0), r.Buf(), 0, 3, "two", false);
  EXPECT_EQ(d.ReadBlob(d.Field(0), r.Buf(), 0, 0, out, true, false), 3);
  EXPECT_EQ(std::string(out, 3), "one");
}

// Sizes are 64-bit: three 1 GB pieces (never touched but one page) sum to 3 GB.
TEST(MemBlob, SizesBeyond32Bits) {
  TSharedRef<TBlob> b(new TBlob());
  for (int i = 0; i < 3; ++i) {
    PPieceHeader p;
    b->AllocPiece(p, 0x40000000);
    p->Used = p->Size;
    b->AppendPiece(p);
  }
  EXPECT_EQ(b->GetSize(), int64_t{3} << 30);
  const int64_t at = (int64_t{5} << 29) + 12345;
  b->Write(at, 4, "wxyz");
  char out[4];
  EXPECT_EQ(b->Read(at, 4, out), 4);
  EXPECT_EQ(std::string(out, 4), "wxyz");
  b->Truncate((int64_t{1} << 31) + 5);
  EXPECT_EQ(b->GetSize(), (int64_t{1} << 31) + 5);
}

// BLOB objects, storage and pieces from an arena behave as heap ones do,
// and survive the arena.
TEST(MemBlob, BlobsFromAnArenaReadWriteCloneAndOutliveIt) {
  TBlob* blob;
  TBlob* clone;
  {
    TValueArena arena;
    blob = new (&arena) TCompressedBlob(false, &arena);
    blob->EnableRollback();
    blob->GetData()->SetPieceArena(&arena);
    PPieceHeader piece;
    blob->AllocPiece(piece, 100);
    EXPECT_EQ(piece->Test, PieceInArena);
    std::memcpy(PieceData(piece), "fetched value", 13);
    piece->Used = 13;
    blob->CompressPiece(piece);  // shrunk in place
    EXPECT_EQ(piece->Size, 13);
    blob->AppendPiece(piece);
    blob->GetData()->SetPieceArena(nullptr);
    clone = blob->Clone();
  }
  EXPECT_EQ(ReadAll(*blob), "fetched value");
  EXPECT_EQ(ReadAll(*clone), "fetched value");
  clone->Release();
  // A change keeps a rollback copy (the arena piece moves there) and grows
  // the value on the heap.
  std::string tail(70000, 'x');
  blob->Write(13, int64_t(tail.size()), tail.data());
  EXPECT_EQ(ReadAll(*blob), "fetched value" + tail);
  blob->Cancel();
  EXPECT_EQ(ReadAll(*blob), "fetched value");
  // A grown arena piece moves to the heap.
  PPieceHeader first = blob->FirstPiece();
  blob->ReallocPiece(first, 200);
  EXPECT_EQ(first->Test, 0);
  EXPECT_EQ(ReadAll(*blob), "fetched value");
  blob->Release();
}
