/*
 * Calls into a driver library loaded at run time, passing UTF-16 text, and turns its binary values
 * (BCD, day numbers, time stamps, bytes) into text. Library resolves the entry points and turns
 * any nonzero result into a DbxError that carries the driver's message. Driver, Connection,
 * Command and Reader each route their calls through the Library they were built from, so it must
 * outlive them. Calls run in the order Library, Driver, Connection (then Connect), Command
 * (Prepare/Execute or ExecuteImmediate), then Reader::Next before each row's Get calls. Get reads
 * each column into a buffer with a guard zone and returns both the raw bytes and a text form.
 */
#include "DbxClient.h"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace dbxclient {

// ---- text ----

size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  // Bytes are read as unsigned so comparisons with 0x80 and up hold where char is signed.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n;
  char32_t least;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so they are rejected here. "least" is
  // the smallest value each length may carry, checked below; for example, E0 80 80 decodes to 0
  // and is refused.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    least = 0x10000;
  } else {
    return 0;
  }
  // 0x7F >> n keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4. For
  // example, C2 gives 0x02.
  cp = c & (0x7F >> n);
  // A cut-off sequence fails only at its lead byte. Callers step one byte on, so "\xE6\x97"
  // becomes two separate bad bytes.
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    // A byte that is not a continuation stops decoding and is left for the next call, so in
    // "'\xE9' OR" the quote after \xE9 survives.
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // F4 90 80 80 decodes to 0x110000 and ED A0 80 decodes to 0xD800, so both are refused.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return n;
}

// Returns the index of the first byte that starts no well-formed sequence, or npos when there is
// none. For example, "ab\x80" gives 2.
size_t FindIllFormedUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::u16string U16(std::string_view s) {
  std::u16string out;
  AppendU16(out, s, false);
  return out;
}

// Each ill-formed byte yields one unit and advances one byte. Such a byte is always 0x80 or above,
// so with markIllFormed it maps to 0xDC80–0xDCFF, keeping the byte's value; otherwise it becomes
// U+FFFD.
void AppendU16(std::u16string& out, std::string_view s, bool markIllFormed) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) cp = markIllFormed ? 0xDC00 | static_cast<unsigned char>(s[i]) : 0xFFFD;
    i += n ? n : 1;
    // Code points above the BMP become a surrogate pair. For U+1F600, subtracting 0x10000 gives
    // 0xF600, giving D800+0x3D = D83D and DC00+0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
}

std::string U8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // Only a high surrogate directly followed by a low one is joined. Any other surrogate unit is
    // written on its own as a three-byte form.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Accepts an optional sign, digits and at most one point; anything else, such as a second point,
// an exponent or a space, throws. An empty text or "-" yields 0.
TBcd BcdFromText(std::string_view text) {
  TBcd b{};
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string digits;
  int places = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (text[i] == '.' && !point) {
      point = true;
    } else if (text[i] >= '0' && text[i] <= '9') {
      digits += text[i];
      if (point) ++places;
    } else {
      throw std::invalid_argument("not a decimal number: " + std::string(text));
    }
  }
  // Leading zeros of the integer part are not digits of the value.
  size_t lead = 0;
  while (lead < digits.size() && digits.size() - lead > static_cast<size_t>(places) && digits[lead] == '0') ++lead;
  // The loop keeps at least "places" digits. For "-012.50", the digits "01250" with 2 places lose
  // one zero, giving Precision 4, SignSpecialPlaces 0x82 and Fraction bytes 0x12, 0x50.
  digits.erase(0, lead);
  if (digits.empty()) digits = "0";
  // The number of places must fit the 6 bits that BcdToText reads back with 0x3F.
  if (digits.size() > 64 || places > 63) throw std::invalid_argument("too many digits: " + std::string(text));
  b.Precision = static_cast<uint8_t>(digits.size());
  b.SignSpecialPlaces = static_cast<uint8_t>((negative ? 0x80 : 0) | places);
  for (size_t d = 0; d < digits.size(); ++d) {
    const uint8_t v = static_cast<uint8_t>(digits[d] - '0');
    // Digits are packed two per byte, the first in the high nibble.
    b.Fraction[d / 2] |= (d % 2) ? v : static_cast<uint8_t>(v << 4);
  }
  return b;
}

std::string BcdToText(const TBcd& b) {
  const int places = b.SignSpecialPlaces & 0x3F;
  std::string digits;
  for (int d = 0; d < b.Precision; ++d) {
    const uint8_t v = (d % 2) ? (b.Fraction[d / 2] & 0x0F) : (b.Fraction[d / 2] >> 4);
    digits += static_cast<char>('0' + v);
  }
  while (static_cast<int>(digits.size()) <= places) digits.insert(digits.begin(), '0');
  std::string intPart = digits.substr(0, digits.size() - places);
  std::string frac = digits.substr(digits.size() - places);
  while (intPart.size() > 1 && intPart[0] == '0') intPart.erase(0, 1);
  std::string out = intPart;
  if (!frac.empty()) out += "." + frac;
  // Zero carries no sign, so a negative zero with 2 places prints "0.00". Trailing fraction zeros
  // are kept.
  const bool zero = out.find_first_not_of("0.") == std::string::npos;
  if ((b.SignSpecialPlaces & 0x80) && !zero) out = "-" + out;
  return out;
}

// Returns days relative to 1970-01-01, which gives 0. January and February count as months of the
// previous year, so leap days fall at the end of a year. An era is a 400-year cycle of 146097
// days, and "y - 399" makes the division round down for negative years.
static int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Day 1 is 0001-01-01 in the proleptic Gregorian calendar.
int32_t DayNumber(int year, int month, int day) {
  return static_cast<int32_t>(DaysFromCivil(year, month, day) - DaysFromCivil(1, 1, 1) + 1);
}

void CivilFromDayNumber(int32_t dayNumber, int& year, int& month, int& day) {
  // z counts days from 0000-03-01, the origin the era arithmetic below works in.
  int64_t z = dayNumber - 1 + DaysFromCivil(1, 1, 1) + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0 = March, 11 = February), hence the +3/-9 and the year bump for
  // January and February.
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// Zero-pads the magnitude and puts the sign in front: Pad(-5, 4) gives "-0005".
static std::string Pad(int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return (v < 0 ? "-" : "") + s;
}

std::string DateText(int32_t dayNumber) {
  int y, m, d;
  CivilFromDayNumber(dayNumber, y, m, d);
  return Pad(y, 4) + "-" + Pad(m, 2) + "-" + Pad(d, 2);
}

// ms counts milliseconds; the fraction appears only when nonzero. For example, 3723004 gives
// "01:02:03.004".
std::string TimeText(int32_t ms) {
  std::string s = Pad(ms / 3600000, 2) + ":" + Pad(ms / 60000 % 60, 2) + ":" + Pad(ms / 1000 % 60, 2);
  if (ms % 1000) s += "." + Pad(ms % 1000, 3);
  return s;
}

std::string TimeStampText(const TSQLTimeStamp& t) {
  std::string s = Pad(t.Year, 4) + "-" + Pad(t.Month, 2) + "-" + Pad(t.Day, 2) + " " + Pad(t.Hour, 2) + ":" +
                  Pad(t.Minute, 2) + ":" + Pad(t.Second, 2);
  if (t.Fractions) s += "." + Pad(t.Fractions, 3);
  return s;
}

// Writes "\x" and then two lowercase hex digits per byte: {0xAB, 0x01} gives "\xab01", and n = 0
// gives "\x" alone.
std::string HexText(const uint8_t* p, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string s = "\\x";
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// ---- library ----

Library::Library(const std::string& path) {
  // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather than at
  // a later call.
  FHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!FHandle) throw std::runtime_error(std::string("cannot load the driver library: ") + dlerror());
// A constructor that throws gets no destructor call, so the handle is closed here before the error
// is thrown.
#define DBXCLIENT_BIND(name)                                                \
  FApi.name = reinterpret_cast<decltype(FApi.name)>(dlsym(FHandle, #name)); \
  if (!FApi.name) {                                                         \
    dlclose(FHandle);                                                       \
    throw std::runtime_error("the driver library does not export " #name);  \
  }
  KELPWIRE_DBX_EXPORTS(DBXCLIENT_BIND)
#undef DBXCLIENT_BIND
}

Library::~Library() {
  if (FHandle) dlclose(FHandle);
}

std::string Library::ErrorMessage(DBXHandle handle, DBXResult last) const {
  int64_t len = 0;
  // The length is asked for first in UTF-16 units. If that query fails or reports nothing, the
  // result is empty.
  if (FApi.DBXBase_GetErrorMessageLength(handle, last, &len) != DBXErrNone || len <= 0) return {};
  // One extra unit leaves room for a terminating NUL; the resize then trims it off.
  std::u16string buf(static_cast<size_t>(len) + 1, u'\0');
  FApi.DBXBase_GetErrorMessage(handle, last, buf.data());
  buf.resize(static_cast<size_t>(len));
  return U8(buf);
}

void Library::Check(DBXResult rc, DBXHandle handle, const char* what) const {
  if (rc == DBXErrNone) return;
  // Calls that create a handle pass null, since there is nothing to ask a message from yet.
  const std::string msg = handle ? ErrorMessage(handle, rc) : std::string();
  throw DbxError(std::string(what) + " failed (" + std::to_string(rc) + ")" + (msg.empty() ? "" : ": " + msg), rc, msg);
}

// ---- driver ----

Options DefaultDriverOptions() {
  return {{"DriverName", "VelmorPostgreSQL"},
          {"LibraryName", "libkelpwire.so"},
          {"VendorLib", "libkelpwire.so"},
          {"GetDriverFunc", "getSQLDriverPostgreSQL"},
          {"DriverPackageLoader", "TDBXDynalinkDriverLoader,DBXCommonDriver230.bpl"}};
}

// The pointers are taken in a second loop, only after every string has been pushed. Growing Names
// could move the strings and leave earlier c_str pointers dangling. The pointers stay valid only
// as long as this object does.
struct U16Array {
  std::vector<std::u16string> Names, Values;
  std::vector<const char16_t*> NamePtrs, ValuePtrs;
  explicit U16Array(const Options& o) {
    for (const auto& [n, v] : o) {
      Names.push_back(U16(n));
      Values.push_back(U16(v));
    }
    for (size_t i = 0; i < o.size(); ++i) {
      NamePtrs.push_back(Names[i].c_str());
      ValuePtrs.push_back(Values[i].c_str());
    }
  }
  int32_t Count() const { return static_cast<int32_t>(Names.size()); }
};

Driver::Driver(const Library& lib, const Options& options) : FLib(lib) {
  U16Array a(options);
  const DBXResult rc =
      lib.Api().DBXLoader_GetDriver(a.Count(), a.NamePtrs.data(), a.ValuePtrs.data(), nullptr, &FHandle);
  lib.Check(rc, nullptr, "DBXLoader_GetDriver");
}

Driver::~Driver() {
  // DBXBase_Close is used for every kind of handle in this file.
  if (FHandle) FLib.Api().DBXBase_Close(FHandle);
}

// ---- connection ----

Connection::Connection(Driver& driver) : FLib(driver.Lib()) {
  FLib.Check(FLib.Api().DBXDriver_CreateConnection(driver.Handle(), &FHandle), nullptr, "DBXDriver_CreateConnection");
}

Connection::~Connection() { Close(); }

// Clearing the handle stops the destructor from closing it again after an explicit Close.
void Connection::Close() {
  if (FHandle) FLib.Api().DBXBase_Close(FHandle);
  FHandle = nullptr;
}

// Returns the result code instead of throwing, so callers can test failures; ConnectOrThrow is the
// throwing form.
DBXResult Connection::Connect(const Options& options) {
  U16Array a(options);
  return FLib.Api().DBXConnection_Connect(FHandle, a.Count(), a.NamePtrs.data(), a.ValuePtrs.data());
}

void Connection::ConnectOrThrow(const Options& options) { FLib.Check(Connect(options), FHandle, "connect"); }

std::string Connection::LastMessage() const { return FLib.ErrorMessage(FHandle, DBXErrDriverException); }

int32_t Connection::TraceCallback(void* handle, int32_t category, const char16_t* text) {
  // handle is the Connection pointer that EnableTrace registers, so that object must stay in place
  // while tracing is on. Events go to FSink when one is set, and are kept in FEvents otherwise.
  auto* self = static_cast<Connection*>(handle);
  TraceEvent e{category, U8(text ? std::u16string_view(text) : std::u16string_view())};
  if (self->FSink)
    self->FSink(e);
  else
    self->FEvents.push_back(std::move(e));
  return 0;
}

void Connection::EnableTrace() {
  FLib.Check(FLib.Api().DBXConnection_SetCallbackEvent(FHandle, this, &Connection::TraceCallback), FHandle,
             "DBXConnection_SetCallbackEvent");
}

// Returns the events by value. FEvents is never cleared, so later calls also include earlier
// events.
std::vector<TraceEvent> Connection::TraceEvents() const { return FEvents; }

std::optional<std::string> Connection::VendorProperty(const std::string& name, int32_t maxBytes) {
  // maxBytes is a byte count, so the buffer holds maxBytes/2 units plus a spare one. For example,
  // 256 gives 129 units. Reading through c_str stops the text at the first NUL.
  std::u16string buf(static_cast<size_t>(std::max(maxBytes, 2) / 2 + 1), u'\0');
  const std::u16string n = U16(name);
  const DBXResult rc = FLib.Api().DBXConnection_GetVendorProperty(FHandle, n.c_str(), buf.data(), maxBytes);
  if (rc != DBXErrNone) return std::nullopt;
  return U8(buf.c_str());
}

// The returned handle is what Commit and Rollback take.
DBXHandle Connection::Begin() {
  DBXHandle tx = nullptr;
  FLib.Check(FLib.Api().DBXConnection_BeginTransaction(FHandle, &tx, 0), FHandle, "begin");
  return tx;
}

void Connection::Commit(DBXHandle tx) { FLib.Check(FLib.Api().DBXConnection_Commit(FHandle, tx), FHandle, "commit"); }

void Connection::Rollback(DBXHandle tx) {
  FLib.Check(FLib.Api().DBXConnection_Rollback(FHandle, tx), FHandle, "rollback");
}

// ---- command ----

Command::Command(Connection& conn, const std::string& type) : FLib(conn.Lib()) {
  const std::u16string t = U16(type);
  FLib.Check(FLib.Api().DBXConnection_CreateCommand(conn.Handle(), t.c_str(), &FHandle), conn.Handle(),
             "DBXConnection_CreateCommand");
}

Command::~Command() {
  if (FHandle) FLib.Api().DBXBase_Close(FHandle);
}

void Command::Prepare(const std::string& sql, int32_t paramCount) {
  const std::u16string s = U16(sql);
  FLib.Check(FLib.Api().DBXCommand_Prepare(FHandle, s.c_str(), paramCount), FHandle, "prepare");
}

void Command::Describe(int32_t ordinal, int32_t direction, int32_t dbxType, int32_t subType, int64_t size,
                       int64_t precision, int32_t scale) {
  FLib.Check(FLib.Api().DBXParameterRow_SetParameterType(FHandle, ordinal, nullptr, 0, direction, dbxType, subType,
                                                         size, precision, scale),
             FHandle, "DBXParameterRow_SetParameterType");
}

// A statement with no result set leaves r null, which becomes nullopt.
std::optional<Reader> Command::Execute() {
  DBXHandle r = nullptr;
  FLib.Check(FLib.Api().DBXCommand_Execute(FHandle, &r), FHandle, "execute");
  if (!r) return std::nullopt;
  return Reader(FLib, r);
}

std::optional<Reader> Command::ExecuteImmediate(const std::string& sql) {
  DBXHandle r = nullptr;
  const std::u16string s = U16(sql);
  FLib.Check(FLib.Api().DBXCommand_ExecuteImmediate(FHandle, s.c_str(), &r), FHandle, "execute");
  if (!r) return std::nullopt;
  return Reader(FLib, r);
}

int64_t Command::RowsAffected() {
  int64_t n = 0;
  FLib.Check(FLib.Api().DBXCommand_GetRowsAffected(FHandle, &n), FHandle, "DBXCommand_GetRowsAffected");
  return n;
}

// Passes the raw API and handle, and returns the code unchecked so the caller can judge it.
DBXResult Command::Try(const std::function<DBXResult(const DbxApi&, DBXHandle)>& call) {
  return call(FLib.Api(), FHandle);
}

// The message is looked up as if the last result were DBXErrDriverException.
std::string Command::LastMessage() const { return FLib.ErrorMessage(FHandle, DBXErrDriverException); }

// ---- reader ----

Reader::Reader(const Library& lib, DBXHandle handle) : FLib(lib), FHandle(handle) {
  // Column metadata is read once here, so Get and GetBlob use FColumns and do not ask again for
  // each row.
  int64_t count = 0;
  lib.Check(lib.Api().DBXReader_GetColumnCount(handle, &count), handle, "DBXReader_GetColumnCount");
  for (int32_t i = 0; i < count; ++i) {
    Column c;
    char16_t name[DBX_COLUMN_NAME_CHARS] = {};
    lib.Check(lib.Api().DBXReader_GetColumnMetadata(handle, i, name, &c.Type, &c.SubType, &c.Length, &c.Precision,
                                                    &c.Scale, &c.Flags),
              handle, "DBXReader_GetColumnMetadata");
    c.Name = U8(name);
    FColumns.push_back(c);
  }
}

bool Reader::Next() {
  const DBXResult rc = FLib.Api().DBXReader_Next(FHandle);
  // The end of rows is a plain false; any other failure throws.
  if (rc == DBXErrEOF) return false;
  FLib.Check(rc, FHandle, "DBXReader_Next");
  return true;
}

void Reader::Close() { FLib.Api().DBXBase_Close(FHandle); }

namespace {

// A getter writes into a buffer with a guard zone behind the reported
// length; a write into the guard zone is an overrun.
constexpr size_t kGuard = 64;
// 64 guard bytes of 0xA5 follow each buffer; a getter that writes past the column's length changes
// them.
constexpr uint8_t kGuardByte = 0xA5;

void CheckGuard(const std::vector<uint8_t>& buf, size_t length, const std::string& column) {
  for (size_t i = length; i < buf.size(); ++i)
    if (buf[i] != kGuardByte) throw std::runtime_error("getter wrote past the reported length of column " + column);
}

// The shortest text that reads back as the same value, with the server's
// names for the values that are no numbers.
template <typename F>
std::string FloatText(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

Value Reader::Get(int32_t ordinal) const {
  const Column& c = FColumns.at(static_cast<size_t>(ordinal));
  const auto& api = FLib.Api();
  // Blob and byte columns are read in 1 MiB chunks by GetBlob.
  if (c.Type == DBXTypeBlob || c.Type == DBXTypeBytes || c.Type == DBXTypeVarBytes) return GetBlob(ordinal, 1 << 20);
  size_t length = static_cast<size_t>(c.Length);
  // Length counts characters for wide strings, so the byte size is doubled.
  if (c.Type == DBXTypeWideString) length *= 2;
  std::vector<uint8_t> buf(length + kGuard, kGuardByte);
  int32_t isNull = 0;
  DBXResult rc = DBXErrNone;
  Value v;
  switch (c.Type) {
    case DBXTypeString: rc = api.DBXRow_GetString(FHandle, ordinal, buf.data(), &isNull); break;
    case DBXTypeWideString: rc = api.DBXRow_GetWideString(FHandle, ordinal, buf.data(), &isNull); break;
    case DBXTypeInt16: rc = api.DBXRow_GetInt16(FHandle, ordinal, buf.data(), &isNull); break;
    case DBXTypeInt32:
    case DBXTypeUInt32: rc = api.DBXRow_GetInt32(FHandle, ordinal, buf.data(), &isNull); break;
    case DBXTypeInt64: rc = api.DBXRow_GetInt64(FHandle, ordinal, buf.data(), &isNull); break;
    case DBXTypeInt8: rc = api.DBXRow_GetInt8(FHandle, ordinal, buf.data(), &isNull); break;
    case DBXTypeUInt8: rc = api.DBXRow_GetUInt8(FHandle, ordinal, buf.data(), &isNull); break;
    case DBXTypeDouble: rc = api.DBXRow_GetDouble(FHandle, ordinal, buf.data(), &isNull); break;
    case DBXTypeSingle: rc = api.DBXRow_GetSingle(FHandle, ordinal, buf.data(), &isNull); break;
    case DBXTypeBcd:
    case DBXTypeFmtBcd: rc = api.DBXRow_GetBcd(FHandle, ordinal, buf.data(), &isNull); break;
    case DBXTypeDate: rc = api.DBXRow_GetDate(FHandle, ordinal, buf.data(), &isNull); break;
    case DBXTypeTime: rc = api.DBXRow_GetTime(FHandle, ordinal, buf.data(), &isNull); break;
    case DBXTypeTimeStamp: rc = api.DBXRow_GetTimeStamp(FHandle, ordinal, buf.data(), &isNull); break;
    case DBXTypeBoolean: rc = api.DBXRow_GetBoolean(FHandle, ordinal, buf.data(), &isNull); break;
    default: rc = api.DBXRow_GetFixedBytes(FHandle, ordinal, buf.data(), 0, 0, &isNull); break;
  }
  // Errors are checked first, and only then the guard zone.
  FLib.Check(rc, FHandle, "DBXRow_Get");
  CheckGuard(buf, length, c.Name);
  v.IsNull = isNull != 0;
  // A null value leaves both Bytes and Text empty.
  if (v.IsNull) return v;
  v.Bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(length));
  const uint8_t* p = buf.data();
  int32_t i32;
  int64_t i64;
  int16_t i16;
  double d;
  float f;
  switch (c.Type) {
    case DBXTypeString:
      // strnlen bounds the text by the column length when no NUL ends it.
      v.Text.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), length));
      break;
    case DBXTypeWideString: {
      std::u16string s;
      // The text is taken in 2-byte units up to the first zero unit; memcpy avoids reading
      // char16_t from a possibly unaligned byte buffer.
      for (size_t k = 0; k + 1 < length; k += 2) {
        char16_t ch;
        std::memcpy(&ch, p + k, 2);
        if (!ch) break;
        s += ch;
      }
      v.Text = U8(s);
      break;
    }
    case DBXTypeInt16:
      std::memcpy(&i16, p, 2);
      v.Text = std::to_string(i16);
      break;
    case DBXTypeInt32:
      std::memcpy(&i32, p, 4);
      v.Text = std::to_string(i32);
      break;
    case DBXTypeUInt32: {
      uint32_t u;
      std::memcpy(&u, p, 4);
      v.Text = std::to_string(u);
      break;
    }
    case DBXTypeInt64:
      std::memcpy(&i64, p, 8);
      v.Text = std::to_string(i64);
      break;
    // The signed cast makes byte 0xFF print as -1.
    case DBXTypeInt8: v.Text = std::to_string(static_cast<int8_t>(p[0])); break;
    case DBXTypeUInt8: v.Text = std::to_string(p[0]); break;
    case DBXTypeDouble:
      std::memcpy(&d, p, 8);
      v.Text = FloatText(d);
      break;
    case DBXTypeSingle:
      std::memcpy(&f, p, 4);
      v.Text = FloatText(f);
      break;
    case DBXTypeBcd:
    case DBXTypeFmtBcd: {
      TBcd b;
      std::memcpy(&b, p, sizeof b);
      v.Text = BcdToText(b);
      break;
    }
    case DBXTypeDate:
      std::memcpy(&i32, p, 4);
      v.Text = DateText(i32);
      break;
    case DBXTypeTime:
      std::memcpy(&i32, p, 4);
      v.Text = TimeText(i32);
      break;
    case DBXTypeTimeStamp: {
      TSQLTimeStamp t;
      std::memcpy(&t, p, sizeof t);
      v.Text = TimeStampText(t);
      break;
    }
    case DBXTypeBoolean: {
      uint16_t b;
      std::memcpy(&b, p, 2);
      v.Text = b ? "true" : "false";
      break;
    }
    default: v.Text = HexText(p, length); break;
  }
  return v;
}

Value Reader::GetBlob(int32_t ordinal, int64_t chunk) const {
  const Column& c = FColumns.at(static_cast<size_t>(ordinal));
  const auto& api = FLib.Api();
  Value v;
  int64_t size = 0;
  int32_t isNull = 0;
  FLib.Check(api.DBXRow_GetByteLength(FHandle, ordinal, &size, &isNull), FHandle, "DBXRow_GetByteLength");
  if (isNull) return v;
  if (c.Type == DBXTypeVarBytes) {
    // The value's bytes are taken from offset 2 on, so the buffer holds size + 2 bytes before its
    // guard zone.
    std::vector<uint8_t> buf(static_cast<size_t>(size) + 2 + kGuard, kGuardByte);
    int64_t got = 0;
    FLib.Check(api.DBXRow_GetBytes(FHandle, ordinal, 0, buf.data(), size + 2, 0, size, &got, &isNull), FHandle,
               "DBXRow_GetBytes");
    CheckGuard(buf, static_cast<size_t>(size) + 2, c.Name);
    v.IsNull = isNull != 0;
    if (!v.IsNull) v.Bytes.assign(buf.begin() + 2, buf.begin() + 2 + got);
  } else {
    v.IsNull = false;
    // Chunks no larger than the value: a short text costs no megabyte buffer.
    chunk = std::max<int64_t>(1, std::min(chunk, size));
    std::vector<uint8_t> buf(static_cast<size_t>(chunk) + kGuard, kGuardByte);
    for (int64_t off = 0; off < size; off += chunk) {
      // The whole buffer is reset before each read, so each chunk's guard check stands on its own.
      std::fill(buf.begin(), buf.end(), kGuardByte);
      int64_t got = 0;
      FLib.Check(api.DBXRow_GetBytes(FHandle, ordinal, off, buf.data(), chunk, 0, chunk, &got, &isNull), FHandle,
                 "DBXRow_GetBytes");
      CheckGuard(buf, static_cast<size_t>(chunk), c.Name);
      // A read that returns nothing ends the loop early.
      if (got <= 0) break;
      v.Bytes.insert(v.Bytes.end(), buf.begin(), buf.begin() + got);
    }
  }
  if (c.Type == DBXTypeBlob && c.SubType == DBXSubTypeWide) {
    // Bytes are taken in pairs as UTF-16 units; an odd last byte is dropped.
    std::u16string s(v.Bytes.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), v.Bytes.data(), s.size() * 2);
    v.Text = U8(s);
  } else if (c.Type == DBXTypeBlob && c.SubType == DBXSubTypeMemo) {
    v.Text.assign(v.Bytes.begin(), v.Bytes.end());
  } else {
    v.Text = HexText(v.Bytes.data(), v.Bytes.size());
  }
  return v;
}

}  // namespace dbxclient
