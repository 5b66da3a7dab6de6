// A client that plays the dbExpress framework: it loads the driver library
// with dlopen, binds every export of kelpwire/dbx.h with dlsym (a missing
// symbol fails loudly) and drives it as the framework does. Used by the
// tests and by dbxsql. Its value helpers (BCD, day numbers, text) are its
// own, independent of the library's code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelpwire/dbx.h"

namespace dbxclient {

// ---- text and value helpers ----
// The UTF-8 sequence at s[i]: its length, with the code point in cp, or 0
// when the bytes there are ill-formed (a stray or missing continuation byte,
// an overlong form, a surrogate, a value past U+10FFFF).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp);
// The offset of the first ill-formed byte; npos when s is whole UTF-8.
size_t FindIllFormedUtf8(std::string_view s);
// Each ill-formed byte becomes U+FFFD.
std::u16string U16(std::string_view utf8);
// Appends utf8 as UTF-16. An ill-formed byte b becomes U+FFFD, or with
// markIllFormed the lone surrogate U+DC00 + b (which no UTF-8 gives).
void AppendU16(std::u16string& out, std::string_view utf8, bool markIllFormed);
std::string U8(std::u16string_view utf16);
// Decimal text ("-12.340") <-> TBcd; throws on text that is no number.
TBcd BcdFromText(std::string_view text);
std::string BcdToText(const TBcd& bcd);
// Day numbers (0001-01-01 is day 1).
int32_t DayNumber(int year, int month, int day);
void CivilFromDayNumber(int32_t dayNumber, int& year, int& month, int& day);
std::string DateText(int32_t dayNumber);            // YYYY-MM-DD
std::string TimeText(int32_t msOfDay);              // HH:MM:SS[.mmm]
std::string TimeStampText(const TSQLTimeStamp& t);  // YYYY-MM-DD HH:MM:SS[.mmm]
std::string HexText(const uint8_t* p, size_t n);    // \x0a1b...

// A result code other than the one expected, with the kept message.
class DbxError : public std::runtime_error {
public:
  DbxError(std::string what, DBXResult code, std::string message)
      : std::runtime_error(std::move(what)), Code(code), Message(std::move(message)) {}
  DBXResult Code;
  std::string Message;
};

// Every export, bound by name.
struct DbxApi {
#define DBXCLIENT_POINTER(name) decltype(&::name) name = nullptr;
  KELPWIRE_DBX_EXPORTS(DBXCLIENT_POINTER)
#undef DBXCLIENT_POINTER
};

class Library {
public:
  // dlopen of the library at path; throws naming the first missing export.
  explicit Library(const std::string& path);
  ~Library();  // dlclose
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  const DbxApi& Api() const { return FApi; }

  // The message kept for a handle (empty when none).
  std::string ErrorMessage(DBXHandle handle, DBXResult last) const;
  // Throws DbxError unless rc is DBXErrNone.
  void Check(DBXResult rc, DBXHandle handle, const char* what) const;

private:
  void* FHandle = nullptr;
  DbxApi FApi;
};

using Options = std::vector<std::pair<std::string, std::string>>;

// The framework's driver defaults ("GetDriverFunc", "DriverPackageLoader"
// naming framework version 230, ...).
Options DefaultDriverOptions();

struct TraceEvent {
  int32_t Category;
  std::string Text;
};

class Driver {
public:
  Driver(const Library& lib, const Options& options = DefaultDriverOptions());
  ~Driver();
  DBXHandle Handle() const { return FHandle; }
  const Library& Lib() const { return FLib; }

private:
  const Library& FLib;
  DBXHandle FHandle = nullptr;
};

struct Column {
  std::string Name;
  int64_t Type = 0, SubType = 0, Length = 0, Precision = 0, Scale = 0, Flags = 0;
};

// One value as the framework reads it: text for display, plus raw bytes.
struct Value {
  bool IsNull = true;
  std::string Text;            // display text (the framework type's form)
  std::vector<uint8_t> Bytes;  // the buffer as the getter wrote it (or BLOB bytes)
};

class Reader {
public:
  Reader(const Library& lib, DBXHandle handle);
  DBXHandle Handle() const { return FHandle; }
  const std::vector<Column>& Columns() const { return FColumns; }
  bool Next();
  // The column read with the getter that matches its reported type.
  Value Get(int32_t ordinal) const;
  // BLOB and bytes columns in chunks of `chunk` bytes.
  Value GetBlob(int32_t ordinal, int64_t chunk) const;
  void Close();

private:
  const Library& FLib;
  DBXHandle FHandle;
  std::vector<Column> FColumns;
};

class Connection;

class Command {
public:
  Command(Connection& conn, const std::string& type = "Dbx.SQL");
  ~Command();
  DBXHandle Handle() const { return FHandle; }
  void Prepare(const std::string& sql, int32_t paramCount = 0);
  void Describe(int32_t ordinal, int32_t direction, int32_t dbxType, int32_t subType = 0, int64_t size = 0,
                int64_t precision = 0, int32_t scale = 0);
  // The reader when rows came back.
  std::optional<Reader> Execute();
  std::optional<Reader> ExecuteImmediate(const std::string& sql);
  int64_t RowsAffected();
  // The last result code and message (for tests of failures).
  DBXResult Try(const std::function<DBXResult(const DbxApi&, DBXHandle)>& call);
  std::string LastMessage() const;
  const Library& Lib() const { return FLib; }

private:
  const Library& FLib;
  DBXHandle FHandle = nullptr;
};

class Connection {
public:
  explicit Connection(Driver& driver);
  ~Connection();
  DBXHandle Handle() const { return FHandle; }
  const Library& Lib() const { return FLib; }
  // Result code of DBXConnection_Connect (message in LastMessage()).
  DBXResult Connect(const Options& options);
  void ConnectOrThrow(const Options& options);
  std::string LastMessage() const;
  // Records every trace event (the callback copies the text), or hands it
  // to the sink when one is set.
  void EnableTrace();
  std::vector<TraceEvent> TraceEvents() const;
  void SetTraceSink(std::function<void(const TraceEvent&)> sink) { FSink = std::move(sink); }
  // Vendor property, or nullopt for result 5.
  std::optional<std::string> VendorProperty(const std::string& name, int32_t maxBytes = 2048);
  DBXHandle Begin();
  void Commit(DBXHandle tx);
  void Rollback(DBXHandle tx);
  // Closes the handle now (later calls on it are tests of closed handles).
  void Close();

private:
  static int32_t TraceCallback(void* handle, int32_t category, const char16_t* text);
  const Library& FLib;
  DBXHandle FHandle = nullptr;
  std::vector<TraceEvent> FEvents;
  std::function<void(const TraceEvent&)> FSink;
};

}  // namespace dbxclient
