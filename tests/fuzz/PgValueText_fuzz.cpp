// libFuzzer target: arbitrary text as a parameter value the application
// gives in text form, through the parsers of date-time and NUMERIC texts and
// the literal writer; date-time and interval texts are bound as written.
// Any input must parse or be refused with the library's error, never crash,
// overflow or fail an internal assertion.
//
// Input: byte 0 chooses the parser and its switches; the rest is UTF-8 text.
#include <algorithm>
#include <cstdint>
#include <string>

#include "PostgreSql/Values/PgDateTime.h"
#include "PostgreSql/Protocol/PgSQLNet.h"
#include "PostgreSql/Values/PgBinaryConverter.h"
#include "PostgreSql/Values/PgNumeric.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "PostgreSql/Values/PgTextConverter.h"
#include "PostgreSql/Values/PgValueContext.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sw = data[0];
  const std::string utf8(reinterpret_cast<const char*>(data) + 1, size - 1);
  const kw::UString text = kw::Utf8ToUtf16(utf8);
  const bool force = sw & 8;
  switch (sw % 8) {
    case 0: {
      int32_t days, zone;
      int64_t ticks;
      if (kwfuzz::Refusable([&] {
            kw::TCustomPgTimeStamp::FromString(text, days, ticks, zone, sw & 16, sw & 32 || !(sw & 16), force);
          }) &&
          ticks != kw::PgInfinityTicks && ticks != kw::PgNegInfinityTicks)
        kwfuzz::Refusable([&] { kw::TCustomPgTimeStamp::ConvertToString(days, ticks, sw & 64, zone, u""); });
      break;
    }
    case 1: {
      int32_t days;
      int64_t ticks;
      kwfuzz::Refusable([&] { kw::TPgTimeStamp::FromString(text, days, ticks, force); });
      break;
    }
    case 2: {
      // An interval or date-time text is bound as written; the server reads it.
      static const uint16_t kTypes[] = {kw::fdtPgInterval, kw::fdtDate, kw::fdtTime, kw::fdtDateTime};
      kw::TPgSQLNet net;
      kw::TPgBinaryConverter::WriteValue(kw::Variant(text), net, kTypes[(sw >> 3) % 4], 0, kw::TPgValueContext());
      const kw::TBytes& w = net.WriteBuffer();
      const std::string back = kw::Utf16ToUtf8(text);
      const auto* bytes = reinterpret_cast<const uint8_t*>(back.data());
      FUZZ_CHECK(w.size() == 4 + back.size() && std::equal(bytes, bytes + back.size(), w.begin() + 4), utf8);
      break;
    }
    case 3: {
      kw::TPgNumeric num;
      if (kwfuzz::Refusable([&] { kw::StrToPgNumeric(text, num); })) {
        FUZZ_CHECK(num.NDigits >= 0 && num.NDigits <= int32_t(sizeof num.Digits / sizeof num.Digits[0]), utf8);
        kw::NormalizePgNumeric(num);
      }
      break;
    }
    default: {
      // The literal writer with the data type the text is given as.
      static const uint16_t kTypes[] = {kw::fdtDate,   kw::fdtTime,     kw::fdtDateTime, kw::fdtPgNumeric,
                                        kw::fdtString, kw::fdtWideMemo, kw::fdtGuid,     kw::fdtPgInterval};
      const uint16_t type = kTypes[(sw >> 3) % 8];
      const uint16_t sub = sw & 64 ? (type == kw::fdtTime ? kw::fdtPgTimeTZ : kw::fdtPgTimeStampTZ) : 0;
      kwfuzz::Refusable([&] {
        kw::UString lit = kw::TPgTextConverter::ValueToText(kw::Variant(text), type, sub, sw & 128, true, true, true);
        // A quoted literal: it opens and closes with its quote.
        FUZZ_CHECK(lit == u"null" || (lit.size() >= 2 && lit.back() == u'\''), kw::Utf16ToUtf8(lit));
      });
      break;
    }
  }
  return 0;
}
