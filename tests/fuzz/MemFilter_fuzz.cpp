// libFuzzer target: filter expressions over a small row list of every common
// field kind. Byte 0 sets case-insensitive (bit 0) and whole-value (bit 1)
// comparison; the rest is the filter text as UTF-8. Any text must filter the
// rows or be refused with a clean error, and clearing the filter must bring
// every row back.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/RowStore/MemFilter.h"
#include "Common/RowStore/MemTable.h"
#include "Platform/DateUtils.h"
#include "Platform/LibInit.h"
#include "fuzz/FuzzCheck.h"
#include "support/MemTableFixture.h"

using namespace kw;

namespace {

std::unique_ptr<TMemData> g_Rows;
const std::vector<int> kAllIds = {1, 2, 3, 4};

std::unique_ptr<TMemData> Rows() {
  auto d = kwtest::MakeMemData({{u"ID", fdtInt32},
                                {u"Name", fdtWideString, 20},
                                {u"S", fdtString, 10},
                                {u"A", fdtInt32},
                                {u"L", fdtInt64},
                                {u"D", fdtDate},
                                {u"T", fdtDateTime},
                                {u"B", fdtBoolean},
                                {u"P", fdtFloat},
                                {u"Order Date", fdtDate}});
  const Variant null = Variant::Null();
  const auto date = [](int y, int m, int dd) { return Variant::FromDate(EncodeDate(y, m, dd)); };
  kwtest::AppendRow(*d, {Variant(1), Variant(u"John"), Variant(u"a_b"), Variant(3), Variant(int64_t(1) << 40),
                         date(2024, 1, 15), date(2024, 1, 15), Variant(true), Variant(1.5), null});
  kwtest::AppendRow(*d, {Variant(2), Variant(u"J\u00e9r\u00f4me"), Variant(u"%"), Variant(-1), Variant(int64_t(-7)),
                         null, date(1899, 12, 30), Variant(false), Variant(-2.25), date(2020, 2, 29)});
  kwtest::AppendRow(*d, {Variant(3), Variant(u"it's"), null, null, null, date(1, 1, 1), null, null, null, null});
  kwtest::AppendRow(*d, {Variant(4), Variant(u""), Variant(u""), Variant(0), Variant(int64_t(0)), date(9999, 12, 31),
                         date(2000, 2, 29), Variant(true), Variant(1e300), date(2024, 3, 1)});
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LibraryInitialize();
  g_Rows = Rows();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TMemData& d = *g_Rows;
  d.FFilterCaseInsensitive = (data[0] & 1) != 0;
  d.FFilterNoPartialCompare = (data[0] & 2) != 0;
  const UString text = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  kwfuzz::Refusable([&] {
    d.SetFilterText(text);
    d.FilterUpdated();
    const std::vector<int> ids = kwtest::IntColumn(d, u"ID");
    FUZZ_CHECK(ids.size() <= kAllIds.size(), Utf16ToUtf8(text));
  });
  d.SetFilterText(u"");
  d.FilterUpdated();
  FUZZ_CHECK(kwtest::IntColumn(d, u"ID") == kAllIds, Utf16ToUtf8(text));
  return 0;
}
