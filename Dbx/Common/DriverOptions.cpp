#include "Dbx/Common/DriverOptions.h"

#include <limits>

#include "Common/Provider/CRSQLInfo.h"
#include "Common/RowStore/MemConvert.h"
#include "Common/RowStore/MemText.h"
#include "Common/Runtime/CRTypes.h"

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
  for (int64_t i = 0; i < 7; ++i)
    if (v == kNames[i]) return i;
  return 7;
}

constexpr TOptionType S = TOptionType::otString;
constexpr TOptionType I = TOptionType::otInteger;
constexpr TOptionType B = TOptionType::otBoolean;
constexpr TOptionType C = TOptionType::otCustom;

// Table order decides which entry wins.
const TOptionEntry kOptionTable[] = {
    {u"HostName", {S, 10, false, nullptr}},
    {u"RoleName", {S, 3, false, nullptr}},
    {u"WaitOnLocks", {B, 4, false, nullptr}},
    {u"CommitRetain", {B, 5, false, nullptr}},
    {u"AutoCommit", {B, 0, false, nullptr}},
    {u"BlockingMode", {B, 1, false, nullptr}},
    {u"ServerCharSet", {S, 15, false, nullptr}},
    {u"TransIsolation", {C, 6, true, ConvertTransIsolation}},
    {u"SqlDialect", {I, 16, false, nullptr}},
    {u"OS Authentication", {B, 20, false, nullptr}},
    {u"Server Port", {S, 23, false, nullptr}},
    {u"Multiple Transaction", {B, 22, false, nullptr}},
    {u"Trim Char", {B, 25, false, nullptr}},
    {u"Custom String", {S, 31, false, nullptr}},
    {u"Connection Timeout", {I, 32, false, nullptr}},
    {u"VendorLib", {S, 104, false, nullptr}},
    {u"VendorLibOSx", {S, 105, false, nullptr}},
    {u"LongStrings", {B, 101, false, nullptr}},
    {u"EnableBCD", {B, 102, false, nullptr}},
    {u"Reconnect", {B, 106, false, nullptr}},
    {u"TraceletHost", {S, 107, false, nullptr}},
    {u"TraceletPort", {I, 108, false, nullptr}},
    {u"EnableLargeint", {B, 109, false, nullptr}},
    {u"IPVersion", {S, 110, false, nullptr}},
    {u"InternalName", {S, 201, false, nullptr}},
    {u"UseQuoteChar", {B, 202, false, nullptr}},
    {u"FetchAll", {B, 301, false, nullptr}},
    {u"CharLength", {I, 203, false, nullptr}},
    {u"Prepared", {B, 302, false, nullptr}},
    {u"ParamPrefix", {B, 303, false, nullptr}},
    {u"TrimFixedChar", {B, 103, false, nullptr}},
    {u"TrimVarChar", {B, 111, false, nullptr}},
    {u"Charset", {S, 204, false, nullptr}},
    {u"IntegerPrecision", {I, 205, false, nullptr}},
    {u"SmallIntPrecision", {I, 206, false, nullptr}},
    {u"FloatPrecision", {I, 207, false, nullptr}},
    {u"BCDPrecision", {S, 208, false, nullptr}},
    {u"UnknownNumberScale", {I, 217, false, nullptr}},
    {u"EnableBoolean", {B, 304, false, nullptr}},
    {u"UseUnicode", {B, 209, false, nullptr}},
    {u"UseUnicodeMemo", {B, 210, false, nullptr}},
    {u"UnicodeEnvironment", {B, 211, false, nullptr}},
    {u"UseDateParams", {B, 212, false, nullptr}},
    {u"ClobAsWideMemo", {B, 213, false, nullptr}},
    {u"UnicodeClobParams", {B, 214, false, nullptr}},
    {u"HomeName", {S, 215, false, nullptr}},
    {u"UnicodeAsNational", {B, 216, false, nullptr}},
    {u"CommandTimeout", {I, 306, false, nullptr}},
    {u"Command Timeout", {I, 306, false, nullptr}},
    {u"RequiredFields", {S, 307, false, nullptr}},
    {u"OptimizedNumerics", {B, 401, false, nullptr}},
    {u"BooleanDomainFields", {B, 402, false, nullptr}},
    {u"LockTimeout", {I, 403, false, nullptr}},
    {u"ForceUsingDefaultPort", {B, 404, false, nullptr}},
    {u"ForceUnloadClientLibrary", {B, 405, false, nullptr}},
    {u"WireCompression", {B, 406, false, nullptr}},
    {u"SchemaName", {S, 28, false, nullptr}},
    {u"OIDAsLargeObject", {B, 501, false, nullptr}},
    {u"ExtendedFieldsInfo", {B, 502, false, nullptr}},
    {u"UnknownAsString", {B, 503, false, nullptr}},
    {u"SSLMode", {S, 504, false, nullptr}},
    {u"SSLCACert", {S, 505, false, nullptr}},
    {u"SSLCert", {S, 506, false, nullptr}},
    {u"SSLKey", {S, 507, false, nullptr}},
    {u"SSLCipherList", {S, 508, false, nullptr}},
    {u"UnpreparedExecute", {B, 509, false, nullptr}},
    {u"DetectParamTypes", {B, 510, false, nullptr}},
    {u"CursorWithHold", {B, 511, false, nullptr}},
    {u"SkipTransError", {B, 512, false, nullptr}},
    {u"ProtocolVersion", {S, 513, false, nullptr}},
    {u"ApplicationName", {S, 514, false, nullptr}},
    {u"UuidWithBraces", {B, 515, false, nullptr}},
    {u"ASCIIDataBase", {B, 601, false, nullptr}},
    {u"BusyTimeout", {I, 602, false, nullptr}},
    {u"EnableSharedCache", {B, 603, false, nullptr}},
    {u"EncryptionKey", {S, 604, false, nullptr}},
    {u"NewEncryptionKey", {S, 605, false, nullptr}},
    {u"ReadUncommitted", {B, 606, false, nullptr}},
    {u"DeferredBlobRead", {B, 607, false, nullptr}},
    {u"DeferredArrayRead", {B, 608, false, nullptr}},
    {u"Direct", {B, 609, false, nullptr}},
    {u"ForceCreateDatabase", {B, 610, false, nullptr}},
    {u"EncryptionAlgorithm", {C, 611, false, ConvertEncryptionAlgorithm}},
    {u"ForeignKeys", {B, 612, false, nullptr}},
    {u"DateFormat", {S, 613, false, nullptr}},
    {u"TimeFormat", {S, 614, false, nullptr}},
    {u"EnableLoadExtension", {B, 615, false, nullptr}},
    {u"NullForZeroOrvaneDate", {B, 112, false, nullptr}},
    {u"AttachDBFileName", {S, 311, false, nullptr}},
    {u"UseDescribeParams", {B, 312, false, nullptr}},
};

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
  if (!ok || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw EConvertError(u"'" + t + u"' is not a valid integer value");
  return v;
}

bool OptionTextToBool(UStringView text) { return AsciiUpperCase(TrimText(text)) == u"TRUE"; }

const char16_t* OptionBoolText(bool v) noexcept { return v ? u"True" : u"False"; }

int32_t ResolveOption(UStringView name, UStringView valueText, TOptionValue& value) {
  value = TOptionValue{};
  if (g_optionsInit == 0) return 0;
  for (const TOptionEntry& entry : kOptionTable) {
    const TOption& o = entry.Option;
    const UStringView entryName(entry.Name);
    const bool match = (o.PartialCompare && name.find(entryName) != UStringView::npos) ||
                       (name.size() == entryName.size() && CompareKeys(name, entryName) == 0);
    if (!match) continue;
    switch (o.OptionType) {
      case TOptionType::otString: value.Text = valueText; break;
      case TOptionType::otInteger: value.Int = OptionTextToInt(valueText); break;
      case TOptionType::otBoolean: value.Int = OptionTextToBool(valueText) ? 1 : 0; break;
      case TOptionType::otCustom: value.Int = o.ConvertValueFunc(valueText); break;
    }
    return o.OptionID;
  }
  return 0;
}

void DriverOptionsInit() { ++g_optionsInit; }

void DriverOptionsFinal() {
  if (g_optionsInit > 0) --g_optionsInit;
}

}  // namespace kw
