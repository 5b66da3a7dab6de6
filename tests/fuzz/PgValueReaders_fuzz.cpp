// libFuzzer target: arbitrary bytes as one column value handed to the value
// readers of both forms (text and binary), for every data type and sub type
// the readers know, into a slot of the size the record would give it. Any
// input must be read or refused with the library's error, consume exactly
// the value's bytes and write nothing outside the slot.
//
// Input: byte 0 data type, byte 1 sub type, byte 2 switches, byte 3 the
// declared length; the rest is the value.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Common/RowStore/MemBlob.h"
#include "Common/RowStore/MemData.h"
#include "PostgreSql/Values/PgBinaryConverter.h"
#include "PostgreSql/Values/PgCursorValue.h"
#include "PostgreSql/Values/PgDateStyle.h"
#include "PostgreSql/Values/PgLargeObject.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "PostgreSql/Values/PgTextConverter.h"
#include "PostgreSql/Values/PgValueContext.h"
#include "fuzz/FuzzCheck.h"
#include "support/PgValueKit.h"

namespace {

const uint16_t kTypes[] = {
    kw::fdtString,   kw::fdtWideString, kw::fdtHeapString,    kw::fdtHeapWideString, kw::fdtInt16,      kw::fdtInt32,
    kw::fdtInt64,    kw::fdtSingle,     kw::fdtFloat,         kw::fdtCurrency,       kw::fdtBCD,        kw::fdtFMTBCD,
    kw::fdtDate,     kw::fdtTime,       kw::fdtDateTime,      kw::fdtBoolean,        kw::fdtBlob,       kw::fdtMemo,
    kw::fdtWideMemo, kw::fdtGuid,       kw::fdtPgLargeObject, kw::fdtCursor,         kw::fdtPgInterval, kw::fdtPgPoint};
const uint16_t kSubTypes[] = {0,
                              kw::fdtPgNumeric,
                              kw::fdtPgNumericUnbounded,
                              kw::fdtPgFloat4,
                              kw::fdtInt64,
                              kw::fdtPgJsonb,
                              kw::fdtPgTimeTZ,
                              kw::fdtPgTimeStampTZ,
                              kw::fdtPgChar,
                              kw::fdtPgOID,
                              kw::fdtFixedChar,
                              kw::fdtGuid};

bool IsObjectKind(uint16_t t) {
  return t == kw::fdtBlob || t == kw::fdtMemo || t == kw::fdtWideMemo || t == kw::fdtPgLargeObject ||
         t == kw::fdtCursor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint16_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  const uint16_t sub = kSubTypes[data[1] % (sizeof kSubTypes / sizeof kSubTypes[0])];
  const uint8_t sw = data[2];
  const int32_t length = data[3];
  const std::string value(reinterpret_cast<const char*>(data) + 4, size - 4);
  const bool binary = sw & 1, trim = sw & 2;

  kw::TPgValueContext ctx;
  ctx.UseUnicode = sw & 4;
  ctx.UuidWithBraces = sw & 8;
  ctx.IntegerDateTimes = !(sw & 16);
  ctx.ByteaOutputAsHex = !(sw & 32);
  ctx.MajorServerVersion = sw & 64 ? 8 : 15;

  // The slot: heap strings get room for the value as the record set gives
  // it, flat kinds their buffer size for the declared length.
  int32_t slotSize = type == kw::fdtHeapString       ? int32_t(value.size()) + 1
                     : type == kw::fdtHeapWideString ? 2 * int32_t(value.size()) + 2
                                                     : kw::TDataClass::Instance().GetBufferSize(type, length);
  if (slotSize < int32_t(sizeof(void*))) slotSize = sizeof(void*);
  kwtest::GuardedSlot slot(slotSize, /*odd=*/true);
  kw::TSharedObject* object = nullptr;
  if (type == kw::fdtPgLargeObject)
    object = new kw::TPgSQLLargeObject(&ctx);
  else if (type == kw::fdtCursor)
    object = new kw::TPgRefCursor();
  else if (IsObjectKind(type))
    object = new kw::TCompressedBlob(type == kw::fdtWideMemo);
  if (object) {
    void* handle = object->GetGCHandle();
    std::memcpy(slot.Data(), &handle, sizeof handle);
  }

  kwtest::ValueRead r = kwtest::ReadBounded(
      value,
      [&](kw::TPgSQLNet& s, int32_t n) {
        try {
          if (binary)
            kw::TPgBinaryConverter::ReadValue(s, n, slot.Data(), slot.Size(), type, sub, trim, ctx);
          else
            kw::TPgTextConverter::ReadValue(s, n, slot.Data(), slot.Size(), type, sub, trim, ctx);
        } catch (const kw::EAssertionFailed& e) {
          FUZZ_CHECK(false, e.what());
        }
      },
      1 + size % 7);
  kw::TSharedObject::Free(object);
  FUZZ_CHECK(r.consumed == int64_t(value.size()), "a reader left or took bytes of another value: " + r.error);
  FUZZ_CHECK(slot.GuardsIntact(), "a reader wrote outside its slot");
  FUZZ_CHECK(r.error.rfind("std:", 0) == std::string::npos, r.error);

  // A session's reports (the context above has none: ISO) under the other
  // styles and zones, the declared length choosing them.
  if (!binary && (type == kw::fdtDate || type == kw::fdtDateTime)) {
    static const char16_t* const kStyles[] = {u"SQL, DMY",      u"SQL, MDY",    u"Postgres, DMY",
                                              u"Postgres, YMD", u"German, DMY", u""};
    static const char16_t* const kZones[] = {u"UTC+3", u"<+05:30>-05:30", u"Europe/Berlin"};
    kw::TPgDateOutput o = kw::PgDateOutput(kStyles[length % 6], kZones[length / 6 % 3]);
    o.ReportsMayLag = length / 18 % 2;
    int32_t days;
    int64_t ticks;
    kwfuzz::Refusable([&] {
      if (type == kw::fdtDate)
        kw::PgReadDateText(value, o, days);
      else
        kw::PgReadTimeStampText(value, o, sub == kw::fdtPgTimeStampTZ, days, ticks);
    });
  }
  return 0;
}
