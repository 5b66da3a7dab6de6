/*
 * Resolves a connection option's name and text to an option code and a parsed value, by a linear
 * scan of the table expanded from KW_DRIVER_OPTION_TABLE. Each row carries its value kind, its
 * code, a partial-match flag and an optional converter; the first matching row decides the code
 * and how the text is parsed. Outside a DriverOptionsInit / DriverOptionsFinal bracket, resolution
 * returns code 0.
 */
#include "Dbx/Common/DriverOptions.h"

#include <limits>

#include "Common/Provider/CRSQLInfo.h"
#include "Common/RowStore/MemConvert.h"
#include "Common/RowStore/MemText.h"
#include "Common/Runtime/CRTypes.h"
#include "Dbx/Common/DriverOptionTable.h"

namespace kw {

namespace {

using TConvertValueFunc = int64_t (*)(UStringView text);

struct TOption {
  TOptionType OptionType;
  int32_t OptionID;
  bool PartialCompare;
  TConvertValueFunc ConvertValueFunc;
};

struct TOptionEntry {
  const char16_t* Name;
  TOption Option;
};

// Framework isolation levels: 0 read committed, 1 repeatable read, 2 dirty
// read, 4 snapshot. The value is compared whole, without trimming.
int64_t ConvertTransIsolation(UStringView text) {
  // For example, "RepeatableRead" gives 1; any other text, including "ReadCommitted" and the empty
  // string, gives 0.
  const UString v = AsciiLowerCase(text);
  if (v == u"repeatableread") return 1;
  if (v == u"dirtyread") return 2;
  if (v == u"snapshot") return 4;
  return 0;
}

int64_t ConvertEncryptionAlgorithm(UStringView text) {
  static const char16_t* const kNames[] = {u"tripledes", u"blowfish", u"aes128", u"aes192",
                                           u"aes256",    u"cast128",  u"rc4"};
  const UString v = AsciiLowerCase(text);
  // The position in kNames is the value, so "AES128" gives 2; the bound 7 is the array's length,
  // and an unknown name gives 7.
  for (int64_t i = 0; i < 7; ++i)
    if (v == kNames[i]) return i;
  return 7;
}

// These one-letter names let the S/I/B/C column of the table expand to TOptionType values.
constexpr TOptionType S = TOptionType::otString;
constexpr TOptionType I = TOptionType::otInteger;
constexpr TOptionType B = TOptionType::otBoolean;
constexpr TOptionType C = TOptionType::otCustom;

// Table order decides which entry wins.
#define KW_OPTION_ENTRY(name, kind, code, partial, convert) {u"" name, {kind, code, partial, convert}},
// The u"" prefix joins each narrow name literal into a char16_t literal.
const TOptionEntry kOptionTable[] = {KW_DRIVER_OPTION_TABLE(KW_OPTION_ENTRY)};
#undef KW_OPTION_ENTRY

// Options resolve only between start-up and shutdown of the library.
int g_optionsInit = 0;

}  // namespace

int64_t OptionTextToInt(UStringView text) {
  const UString t = TrimText(text);
  int64_t v = 0;
  bool ok = !t.empty();
  if (ok) {
    try {
      v = ParseDecimalInt64(Variant(t));
    } catch (const EConvertError&) {
      ok = false;
    }
  }
  // An empty text, a parse failure and a value outside the int32 range all get the same message: "
  // 42 " gives 42, and "3000000000" is refused.
  if (!ok || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw EConvertError(u"'" + t + u"' is not a valid integer value");
  return v;
}

bool OptionTextToBool(UStringView text) { return AsciiUpperCase(TrimText(text)) == u"TRUE"; }

const char16_t* OptionBoolText(bool v) noexcept { return v ? u"True" : u"False"; }

int32_t ResolveOption(UStringView name, UStringView valueText, TOptionValue& value) {
  // The value is reset first, so a name that matches nothing leaves Int 0 and Text empty.
  value = TOptionValue{};
  if (g_optionsInit == 0) return 0;
  for (const TOptionEntry& entry : kOptionTable) {
    const TOption& o = entry.Option;
    const UStringView entryName(entry.Name);
    // A partial row matches any key that contains its name in exact case, such as
    // "MyTransIsolation"; otherwise the lengths must be equal before CompareKeys runs.
    const bool match = (o.PartialCompare && name.find(entryName) != UStringView::npos) ||
                       (name.size() == entryName.size() && CompareKeys(name, entryName) == 0);
    if (!match) continue;
    switch (o.OptionType) {
      // The value keeps a view of the caller's text and does not copy it.
      case TOptionType::otString: value.Text = valueText; break;
      case TOptionType::otInteger: value.Int = OptionTextToInt(valueText); break;
      case TOptionType::otBoolean: value.Int = OptionTextToBool(valueText) ? 1 : 0; break;
      case TOptionType::otCustom: value.Int = o.ConvertValueFunc(valueText); break;
    }
    return o.OptionID;
  }
  return 0;
}

// The calls are counted, so nested start-ups keep resolution on until the last shutdown, and an
// extra shutdown never drives the count below zero.
void DriverOptionsInit() { ++g_optionsInit; }

void DriverOptionsFinal() {
  if (g_optionsInit > 0) --g_optionsInit;
}

}  // namespace kw
