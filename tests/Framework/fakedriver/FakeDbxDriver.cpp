// A stand-in driver library for the framework's client tests: every DBX*
// export, answering from memory. A SELECT returns one row describing what
// the command received; "FAIL" fails with a message; the password "wrong"
// is refused as a login.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#define KELPWIRE_BUILDING_LIBRARY
#include "kelpwire/dbx.h"

namespace {

using U = std::u16string;

// Kind tells DBXBase_Close which type a handle really points to: 0 for the driver, 1 for a
// connection, 2 for a command and 3 for a reader. Message holds the text that Fail stores, and
// DBXBase_GetErrorMessage copies it back out for the same handle.
struct Object {
  int Kind;
  U Message;
};
// There is only the global g_driver. It is never allocated, so closing it only lowers a count.
struct Driver : Object {};
// Props keeps every name/value pair given to Connect. emplace keeps the first value when a name
// comes twice.
struct Connection : Object {
  std::map<U, U> Props;
};
// A one-row result whose Names, Types, SubTypes, Values and Nulls line up by column index. Row
// starts at -1, so the first Next lands on row 0 and succeeds, and the second returns EOF.
struct Reader : Object {
  std::vector<U> Names;
  std::vector<int64_t> Types, SubTypes;
  std::vector<std::vector<uint8_t>> Values;  // one row
  std::vector<bool> Nulls;
  int Row = -1;
};
// Described maps each ordinal declared through SetParameterType to whether it was declared a wide
// string. Params and Null are keyed by ordinal, and std::map keeps them ascending. The command
// owns Rdr, which is freed by the next Execute or by the destructor.
struct Command : Object {
  Connection* Conn;
  U Sql;
  std::map<int32_t, U> Params;
  std::map<int32_t, bool> Described, Null;
  Reader* Rdr = nullptr;
  ~Command() { delete Rdr; }
};

Driver g_driver{{0, u""}};
// Counts GetDriver calls minus driver closes. The close logs the count that remains, so a test can
// check the two balance.
int g_driverRefs = 0;
// One line per logged call, in call order. FakeDbxLog hands them out joined.
std::vector<std::string> g_log;

// Only for log text: each code unit at or above 128 becomes '?'.
std::string Narrow(const U& s) {
  std::string r;
  for (char16_t c : s) r += static_cast<char>(c < 128 ? c : '?');
  return r;
}

// Copies the object's bytes in native order; for example, an int16_t gives two bytes and a TBcd
// gives sizeof(TBcd).
template <class T>
std::vector<uint8_t> Bytes(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Adds a two-byte zero terminator, so "ab" gives 6 bytes. A getter that copies the whole vector
// therefore writes a terminated string.
std::vector<uint8_t> WideBytes(const U& s) {
  std::vector<uint8_t> b((s.size() + 1) * 2, 0);
  std::memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

// Stores the message on the failing object before returning the code, so the caller's error query
// on that same handle finds it.
DBXResult Fail(Object* o, DBXResult r, const U& message) {
  o->Message = message;
  return r;
}

}  // namespace

extern "C" {

// Each entry is followed by "\n". The static buffer is rebuilt on each call, so an earlier pointer
// sees the new text.
DBX_API const char* FakeDbxLog() {
  static std::string joined;
  joined.clear();
  for (auto& l : g_log) joined += l + "\n";
  return joined.c_str();
}

// Succeeds only when a "GetDriverFunc" entry names getSQLDriverPostgreSQL; if the name comes more
// than once, the last entry decides. The log line records how many pairs came in.
DBX_API DBXResult DBXLoader_GetDriver(int32_t count, const char16_t* const* names, const char16_t* const* values, void*,
                                      DBXHandle* driver) {
  bool bound = false;
  for (int32_t i = 0; i < count; ++i)
    if (U(names[i]) == u"GetDriverFunc") bound = U(values[i]) == u"getSQLDriverPostgreSQL";
  if (!bound) return DBXErrNotSupported;
  ++g_driverRefs;
  g_log.push_back("GetDriver " + std::to_string(count));
  *driver = &g_driver;
  return DBXErrNone;
}
// Hands out the same global driver but adds no reference and no log line.
DBX_API DBXResult getSQLDriverPostgreSQL(const char16_t*, const char16_t*, DBXHandle* d) {
  *d = &g_driver;
  return DBXErrNone;
}
// A new connection with Kind 1, which the caller frees through DBXBase_Close.
DBX_API DBXResult DBXDriver_CreateConnection(DBXHandle, DBXHandle* c) {
  *c = new Connection{{1, u""}, {}};
  return DBXErrNone;
}
DBX_API DBXResult DBXDriver_GetVersion(DBXHandle, void*, int32_t) { return DBXErrNone; }
// operator[] yields an empty HostName when none was given. The password "wrong" fails, with the
// message stored on the connection.
DBX_API DBXResult DBXConnection_Connect(DBXHandle h, int32_t count, const char16_t* const* names,
                                        const char16_t* const* values) {
  auto* c = static_cast<Connection*>(h);
  for (int32_t i = 0; i < count; ++i) c->Props.emplace(names[i], values[i]);
  g_log.push_back("Connect " + Narrow(c->Props[u"HostName"]));
  if (c->Props[u"Password"] == u"wrong") return Fail(c, DBXErrInvalidUserOrPassword, u"password authentication failed");
  return DBXErrNone;
}
DBX_API DBXResult DBXConnection_Disconnect(DBXHandle) { return DBXErrNone; }
DBX_API DBXResult DBXConnection_SetCallbackEvent(DBXHandle, void*, DBXTraceCallback) { return DBXErrNone; }
// Kind is set after construction because Command has no initializer for it. The connection is only
// pointed to, not owned.
DBX_API DBXResult DBXConnection_CreateCommand(DBXHandle h, const char16_t*, DBXHandle* cmd) {
  auto* c = new Command;
  c->Kind = 2;
  c->Conn = static_cast<Connection*>(h);
  *cmd = c;
  return DBXErrNone;
}
DBX_API DBXResult DBXConnection_GetMetaData(DBXHandle, DBXHandle*) { return DBXErrNotSupported; }
// Hands out a rising counter as the transaction handle; it is never dereferenced, and Commit and
// Rollback ignore it.
DBX_API DBXResult DBXConnection_BeginTransaction(DBXHandle, DBXHandle* tx, int64_t) {
  static int n = 0;
  *tx = reinterpret_cast<DBXHandle>(static_cast<intptr_t>(++n));
  g_log.push_back("Begin");
  return DBXErrNone;
}
DBX_API DBXResult DBXConnection_Commit(DBXHandle, DBXHandle) {
  g_log.push_back("Commit");
  return DBXErrNone;
}
DBX_API DBXResult DBXConnection_Rollback(DBXHandle, DBXHandle) {
  g_log.push_back("Rollback");
  return DBXErrNone;
}
DBX_API DBXResult DBXConnection_GetIsolation(DBXHandle, int64_t*) { return DBXErrNone; }
// ProductVersion is always "15.4"; other names come from the Connect properties. max counts bytes,
// and a value needs (size+1)*2 of them, so "15.4" needs 10. If the value is empty or does not fit,
// NotSupported is returned and nothing is written.
DBX_API DBXResult DBXConnection_GetVendorProperty(DBXHandle h, const char16_t* name, char16_t* value, int32_t max) {
  auto* c = static_cast<Connection*>(h);
  U v = U(name) == u"ProductVersion" ? U(u"15.4") : c->Props[name];
  if (v.empty() || static_cast<size_t>(max) < (v.size() + 1) * 2) return DBXErrNotSupported;
  std::memcpy(value, v.c_str(), (v.size() + 1) * 2);
  return DBXErrNone;
}
// The parameter row is the command itself, which is why the writable-row setters cast their handle
// to Command.
DBX_API DBXResult DBXCommand_CreateParameterRow(DBXHandle c, DBXHandle* r) {
  *r = c;
  return DBXErrNone;
}
DBX_API DBXResult DBXCommand_Prepare(DBXHandle h, const char16_t* sql, int32_t) {
  static_cast<Command*>(h)->Sql = sql;
  return DBXErrNone;
}
// Text containing "FAIL" anywhere fails. Text not starting exactly with "SELECT" succeeds with no
// reader. A SELECT is refused if any declared parameter was not a wide string.
DBX_API DBXResult DBXCommand_Execute(DBXHandle h, DBXHandle* reader) {
  auto* c = static_cast<Command*>(h);
  *reader = nullptr;
  g_log.push_back("Execute " + Narrow(c->Sql));
  if (c->Sql.find(u"FAIL") != U::npos) return Fail(c, DBXErrDriverException, u"ERROR: it failed as asked");
  if (c->Sql.rfind(u"SELECT", 0) != 0) return DBXErrNone;
  for (auto& [i, d] : c->Described)
    if (!d) return DBXErrInvalidOrdinal;
  U joined;
  // Values go in ordinal order, and a null shows as "<null>". A "|" goes before every ordinal
  // except 0, so ordinals 0 and 1 holding "a" and null give "a|<null>".
  for (auto& [i, v] : c->Params) joined += (i ? u"|" : u"") + (c->Null[i] ? U(u"<null>") : v);
  auto* r = new Reader;
  r->Kind = 3;
  // Ten columns: one per kind of getter the framework must decode, plus a null and an empty blob.
  r->Names = {u"sql", u"count", u"params", u"small", u"big", u"amount", u"flag", u"absent", u"memo8", u"empty"};
  r->Types = {DBXTypeWideString, DBXTypeInt32,   DBXTypeBlob,  DBXTypeInt16, DBXTypeInt64,
              DBXTypeFmtBcd,     DBXTypeBoolean, DBXTypeInt32, DBXTypeBlob,  DBXTypeBlob};
  r->SubTypes = {0, 0, DBXSubTypeWide, 0, 0, 0, 0, 0, DBXSubTypeMemo, DBXSubTypeWide};
  // Precision counts six digits, packed two per Fraction byte. In SignSpecialPlaces the 0x80 bit
  // is the sign and the low bits are the decimal places.
  TBcd bcd{};
  bcd.Precision = 6;
  bcd.SignSpecialPlaces = 0x80 | 2;  // -1234.56
  bcd.Fraction[0] = 0x12;
  bcd.Fraction[1] = 0x34;
  bcd.Fraction[2] = 0x56;
  // The params column carries UTF-16 without a terminator, unlike the sql column built by
  // WideBytes. memcpy is skipped when the vector is empty.
  std::vector<uint8_t> wide(joined.size() * 2);
  if (!wide.empty()) std::memcpy(wide.data(), joined.data(), wide.size());
  // memo8 holds raw UTF-8 bytes, including a multi-byte sequence, with no terminator.
  std::string utf8 = "caf\xc3\xa9";
  r->Values = {WideBytes(c->Sql),
               Bytes(static_cast<int32_t>(c->Params.size())),
               wide,
               Bytes(int16_t{-7}),
               Bytes(int64_t{1} << 40),
               Bytes(bcd),
               Bytes(uint16_t{1}),
               Bytes(int32_t{0}),
               std::vector<uint8_t>(utf8.begin(), utf8.end()),
               std::vector<uint8_t>()};
  // Only "absent" is null. Its bytes still exist, but Get never copies them.
  r->Nulls = {false, false, false, false, false, false, false, true, false, false};
  // Any reader from an earlier Execute on this command is freed here.
  delete c->Rdr;
  c->Rdr = r;
  *reader = r;
  return DBXErrNone;
}
// The given SQL replaces any prepared text before running.
DBX_API DBXResult DBXCommand_ExecuteImmediate(DBXHandle h, const char16_t* sql, DBXHandle* reader) {
  DBXCommand_Prepare(h, sql, 0);
  return DBXCommand_Execute(h, reader);
}
// A command never has a second result set.
DBX_API DBXResult DBXCommand_GetNextReader(DBXHandle, DBXHandle* r) {
  *r = nullptr;
  return DBXErrNoData;
}
DBX_API DBXResult DBXCommand_GetRowsAffected(DBXHandle, int64_t* n) {
  *n = 0;
  return DBXErrNone;
}
DBX_API DBXResult DBXCommand_SetRowSetSize(DBXHandle, int64_t) { return DBXErrNone; }
DBX_API DBXResult DBXCommand_SetMaxBlobSize(DBXHandle, int64_t) { return DBXErrNone; }
// Reports how many ordinals were declared through SetParameterType, not how many markers the SQL
// holds.
DBX_API DBXResult DBXCommand_GetParameterCount(DBXHandle h, int64_t* n) {
  *n = static_cast<int64_t>(static_cast<Command*>(h)->Described.size());
  return DBXErrNone;
}
DBX_API DBXResult DBXCommand_GetParameterType(DBXHandle, int32_t, int64_t*, int64_t*, int64_t*, int64_t*, int64_t*,
                                              int32_t*) {
  return DBXErrNotSupported;
}
DBX_API DBXResult DBXParameterRow_SetParameterType(DBXHandle h, int32_t ordinal, const char16_t*, int32_t, int32_t,
                                                   int32_t type, int32_t, int64_t, int64_t, int32_t) {
  // Later setters accept only declared ordinals, and Execute refuses a SELECT if any entry here is
  // false.
  static_cast<Command*>(h)->Described[ordinal] = type == DBXTypeWideString;
  return DBXErrNone;
}
DBX_API DBXResult DBXReader_GetColumnCount(DBXHandle h, int64_t* n) {
  *n = static_cast<int64_t>(static_cast<Reader*>(h)->Names.size());
  return DBXErrNone;
}
// The name is copied with its terminator into the caller's buffer. For a wide string, length is
// the value's bytes divided by two and so counts the terminator: "SELECT 1" gives 9. Every other
// column reports 8.
DBX_API DBXResult DBXReader_GetColumnMetadata(DBXHandle h, int32_t i, char16_t* name, int64_t* type, int64_t* sub,
                                              int64_t* length, int64_t* precision, int64_t* scale, int64_t* flags) {
  auto* r = static_cast<Reader*>(h);
  std::memcpy(name, r->Names[i].c_str(), (r->Names[i].size() + 1) * 2);
  *type = r->Types[i];
  *sub = r->SubTypes[i];
  *length = r->Types[i] == DBXTypeWideString ? static_cast<int64_t>(r->Values[i].size() / 2) : 8;
  *precision = *scale = *flags = 0;
  return DBXErrNone;
}
DBX_API DBXResult DBXReader_Next(DBXHandle h) {
  auto* r = static_cast<Reader*>(h);
  return ++r->Row == 0 ? DBXErrNone : DBXErrEOF;
}
// isNull is -1 for null. Otherwise the whole byte vector is copied whatever the getter's type, so
// the caller's buffer must hold Values[i].size() bytes.
static DBXResult Get(DBXHandle h, int32_t i, void* v, int32_t* isNull) {
  auto* r = static_cast<Reader*>(h);
  *isNull = r->Nulls[i] ? -1 : 0;
  if (!r->Nulls[i]) std::memcpy(v, r->Values[i].data(), r->Values[i].size());
  return DBXErrNone;
}
// Every typed getter below shares Get.
#define FAKE_GETTER(name) \
  DBX_API DBXResult name(DBXHandle h, int32_t i, void* v, int32_t* n) { return Get(h, i, v, n); }
FAKE_GETTER(DBXRow_GetString)
FAKE_GETTER(DBXRow_GetWideString)
FAKE_GETTER(DBXRow_GetBoolean)
FAKE_GETTER(DBXRow_GetUInt8)
FAKE_GETTER(DBXRow_GetInt8)
FAKE_GETTER(DBXRow_GetInt16)
FAKE_GETTER(DBXRow_GetInt32)
FAKE_GETTER(DBXRow_GetInt64)
FAKE_GETTER(DBXRow_GetSingle)
FAKE_GETTER(DBXRow_GetDouble)
FAKE_GETTER(DBXRow_GetBcd)
FAKE_GETTER(DBXRow_GetTimeStamp)
FAKE_GETTER(DBXRow_GetTime)
FAKE_GETTER(DBXRow_GetDate)
DBX_API DBXResult DBXRow_GetTimeStampOffset(DBXHandle, int32_t, void*, int32_t*) { return DBXErrInvalidHandle; }
// Copies the smallest of length, the bytes left after offset, and last - voff into v at voff. For
// a 5-byte value at offset 3 with room to spare, that is 2. An offset past the end makes n
// negative, which is reported as 0.
DBX_API DBXResult DBXRow_GetBytes(DBXHandle h, int32_t i, int64_t offset, void* v, int64_t last, int64_t voff,
                                  int64_t length, int64_t* got, int32_t* isNull) {
  auto* r = static_cast<Reader*>(h);
  auto& b = r->Values[i];
  *isNull = 0;
  int64_t n = std::min<int64_t>({length, static_cast<int64_t>(b.size()) - offset, last - voff});
  if (n > 0) std::memcpy(static_cast<uint8_t*>(v) + voff, b.data() + offset, static_cast<size_t>(n));
  *got = n > 0 ? n : 0;
  return DBXErrNone;
}
DBX_API DBXResult DBXRow_GetFixedBytes(DBXHandle, int32_t, void*, int64_t, int32_t, int32_t*) { return DBXErrNone; }
// Reports the full byte count, terminator included for columns built by WideBytes. The value is
// never reported null.
DBX_API DBXResult DBXRow_GetByteLength(DBXHandle h, int32_t i, int64_t* length, int32_t* isNull) {
  *length = static_cast<int64_t>(static_cast<Reader*>(h)->Values[i].size());
  *isNull = 0;
  return DBXErrNone;
}
DBX_API DBXResult DBXRow_GetObjectTypeName(DBXHandle, int32_t, char16_t*, int32_t) { return DBXErrNotSupported; }
// Only ordinals declared earlier may be set. An empty Params entry is kept so the null still takes
// its place in the joined text.
DBX_API DBXResult DBXWritableRow_SetNull(DBXHandle h, int32_t i) {
  auto* c = static_cast<Command*>(h);
  if (!c->Described.count(i)) return DBXErrInvalidOrdinal;
  c->Null[i] = true;
  c->Params[i] = u"";
  return DBXErrNone;
}
// length counts UTF-16 code units, and exactly that many are copied.
DBX_API DBXResult DBXWritableRow_SetWideString(DBXHandle h, int32_t i, const char16_t* v, int64_t length) {
  auto* c = static_cast<Command*>(h);
  if (!c->Described.count(i)) return DBXErrInvalidOrdinal;
  c->Null[i] = false;
  c->Params[i] = U(v, static_cast<size_t>(length));
  return DBXErrNone;
}
// Each setter made here refuses, so only wide strings and nulls can be bound.
#define FAKE_SETTER(name, type) \
  DBX_API DBXResult name(DBXHandle, int32_t, type) { return DBXErrNotSupported; }
DBX_API DBXResult DBXWritableRow_SetString(DBXHandle, int32_t, const char*, int64_t) { return DBXErrNotSupported; }
FAKE_SETTER(DBXWritableRow_SetBoolean, uint8_t)
FAKE_SETTER(DBXWritableRow_SetUInt8, uint8_t)
FAKE_SETTER(DBXWritableRow_SetInt8, int8_t)
FAKE_SETTER(DBXWritableRow_SetInt16, int16_t)
FAKE_SETTER(DBXWritableRow_SetInt32, int32_t)
FAKE_SETTER(DBXWritableRow_SetInt64, int64_t)
FAKE_SETTER(DBXWritableRow_SetSingle, float)
FAKE_SETTER(DBXWritableRow_SetDouble, double)
FAKE_SETTER(DBXWritableRow_SetTime, int32_t)
FAKE_SETTER(DBXWritableRow_SetDate, int32_t)
FAKE_SETTER(DBXWritableRow_SetBcd, TBcd)
FAKE_SETTER(DBXWritableRow_SetTimeStamp, const TSQLTimeStamp*)
FAKE_SETTER(DBXWritableRow_SetTimeStampOffset, const TSQLTimeStampOffset*)
DBX_API DBXResult DBXWritableRow_SetBytes(DBXHandle, int32_t, int64_t, const void*, int64_t, int64_t) {
  return DBXErrNotSupported;
}
// The driver reports no message. For other handles the length counts code units, without the
// terminator.
DBX_API DBXResult DBXBase_GetErrorMessageLength(DBXHandle h, DBXResult, int64_t* length) {
  *length = h == &g_driver ? 0 : static_cast<int64_t>(static_cast<Object*>(h)->Message.size());
  return DBXErrNone;
}
// The message is written with its terminator, so the buffer needs one unit more than the length
// reported above.
DBX_API DBXResult DBXBase_GetErrorMessage(DBXHandle h, DBXResult, char16_t* m) {
  if (h == &g_driver) return DBXErrNone;
  auto& s = static_cast<Object*>(h)->Message;
  std::memcpy(m, s.c_str(), (s.size() + 1) * 2);
  return DBXErrNone;
}
// Deleting a command also deletes its reader. A reader (Kind 3) falls to default, since its
// command owns it.
DBX_API DBXResult DBXBase_Close(DBXHandle h) {
  auto* o = static_cast<Object*>(h);
  switch (o->Kind) {
    case 0:
      --g_driverRefs;
      g_log.push_back("CloseDriver " + std::to_string(g_driverRefs));
      break;
    case 1: delete static_cast<Connection*>(o); break;
    case 2: delete static_cast<Command*>(o); break;
    default: break;  // a reader goes with its command
  }
  return DBXErrNone;
}
}
