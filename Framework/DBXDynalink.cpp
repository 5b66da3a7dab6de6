/*
 * Binds a driver library's exported flat functions and wraps its handles. TDBXDynalinkDriver::Load
 * resolves the library file, opens it, binds every export and asks the library for a driver
 * handle. Connect makes a connection that shares ownership of the driver, so the library stays
 * loaded while connections live. Run makes one command per statement, sets its parameters,
 * prepares and executes it, and hands the reader to ReadAll, which copies each row into a
 * TDBXTable. Check turns any failing result into a TDBXError carrying the driver's message.
 */
#include "Framework/DBXDynalink.h"

#include <dlfcn.h>

#include <algorithm>

#include <cstdio>
#include <cstring>

#include "Framework/DBXRegistry.h"
#include "Framework/DBXSqlText.h"

namespace dbxfw {

namespace {

// Name and value arrays over a property set, alive as long as this is.
struct NameValueArrays {
  std::vector<const char16_t*> Names, Values;
  explicit NameValueArrays(const TDBXProperties& p) {
    for (const auto& [k, v] : p.Items()) {
      Names.push_back(k.c_str());
      Values.push_back(v.c_str());
    }
  }
  // The flat interface takes the pair count as a 32-bit integer; Names[i] pairs with Values[i].
  int32_t Count() const { return static_cast<int32_t>(Names.size()); }
};

// Stops at the first NUL or at cap, whichever comes first, so a buffer with no terminator is still
// read only within its bounds.
UString TextUpToNul(const char16_t* p, size_t cap) {
  size_t n = 0;
  while (n < cap && p[n] != 0) ++n;
  return UString(p, n);
}

// A TBcd as decimal text.
UString BcdText(const TBcd& b) {
  UString digits;
  // Two digits per Fraction byte, high nibble first; at most 64 digits are read. Example:
  // Precision 5 with nibbles 0,1,2,3,4 gives "01234".
  int precision = std::min<int>(b.Precision, 64);
  for (int i = 0; i < precision; ++i) {
    uint8_t byte = b.Fraction[i / 2];
    digits += static_cast<char16_t>(u'0' + ((i % 2 == 0 ? byte >> 4 : byte) & 0x0F));
  }
  // The low six bits give the decimal places, capped at the precision so the substr calls stay in
  // range. With 2 places, "01234" splits into "012" and "34".
  int places = std::min<int>(b.SignSpecialPlaces & 0x3F, precision);
  UString whole = digits.substr(0, digits.size() - static_cast<size_t>(places));
  size_t lead = whole.find_first_not_of(u'0');
  // Leading zeros go ("012" becomes "12"); an all-zero or empty whole part becomes "0", so 5
  // places over "01234" give "0.01234".
  whole = lead == UString::npos ? UString(u"0") : whole.substr(lead);
  UString text = whole;
  if (places > 0) text += u"." + digits.substr(digits.size() - static_cast<size_t>(places));
  // Bit 0x80 is the sign, so the example with that bit set reads "-12.34".
  return ((b.SignSpecialPlaces & 0x80) ? u"-" : u"") + text;
}

class TDynalinkLoader : public TDBXDriverLoader {
public:
  std::shared_ptr<TDBXDynalinkDriver> Load(const TDBXProperties& properties) override {
    return TDBXDynalinkDriver::Load(properties);
  }
};

std::unique_ptr<TDBXDriverLoader> NewDynalinkLoader() { return std::make_unique<TDynalinkLoader>(); }

// Closes a command when it goes.
struct CommandGuard {
  const TDBXDynalinkFunctions& F;
  DBXHandle Handle = nullptr;
  ~CommandGuard() {
    if (Handle) F.DBXBase_Close(Handle);
  }
};

}  // namespace

const TDBXDriverLoaderClass& TDBXDynalinkDriverLoader() {
  // A function-local static: a single instance, built on the first call.
  static const TDBXDriverLoaderClass loaderClass{u"TDBXDynalinkDriverLoader", NewDynalinkLoader};
  return loaderClass;
}

std::shared_ptr<TDBXDynalinkDriver> TDBXDynalinkDriver::Load(const TDBXProperties& properties) {
  UString name = properties.GetValue(u"LibraryName");
  UString file = LibraryFileName(name, DriverFolder());
  // LibraryFileName gives empty for an empty name, a relative path containing a '/', or a stem
  // that is empty after cutting.
  if (file.empty()) throw TDBXError(u"The driver library \"" + name + u"\" is named by no absolute path or bare name");
  std::shared_ptr<TDBXDynalinkDriver> driver(new TDBXDynalinkDriver);
  // RTLD_NOW resolves every symbol at open, so unresolved dependencies fail here rather than at a
  // later call; RTLD_LOCAL keeps the library's symbols out of the global scope.
  driver->FLibrary = dlopen(ToUtf8(file).c_str(), RTLD_NOW | RTLD_LOCAL);
  // A throw from here on destroys driver, whose destructor closes the library already opened.
  if (!driver->FLibrary) {
    const char* e = dlerror();
    throw TDBXError(u"Cannot load the driver library " + file + u": " + ToUtf16(e ? e : ""));
  }
  auto& f = driver->FFunctions;
// Looks up each export listed by KELPWIRE_DBX_EXPORTS by its own name, and throws naming the first
// one the library lacks.
#define DBXFW_BIND_EXPORT(export_name)                                                              \
  f.export_name = reinterpret_cast<decltype(f.export_name)>(dlsym(driver->FLibrary, #export_name)); \
  if (!f.export_name) throw TDBXError(u"The driver library " + file + u" does not export " + ToUtf16(#export_name));
  KELPWIRE_DBX_EXPORTS(DBXFW_BIND_EXPORT)
#undef DBXFW_BIND_EXPORT
  NameValueArrays nv(properties);
  DBXHandle handle = nullptr;
  DBXResult r = f.DBXLoader_GetDriver(nv.Count(), nv.Names.data(), nv.Values.data(), nullptr, &handle);
  // A success code with no handle counts as failure too.
  if (r != DBXErrNone || !handle)
    throw TDBXError(u"The driver library " + file + u" gave no driver (result " + IntToStr(r) + u")", r);
  driver->FDriver = handle;
  return driver;
}

TDBXDynalinkDriver::~TDBXDynalinkDriver() {
  // The driver handle is closed before dlclose, because DBXBase_Close is code inside the library.
  if (FDriver) FFunctions.DBXBase_Close(FDriver);
  if (FLibrary) dlclose(FLibrary);
}

void TDBXDynalinkDriver::Check(DBXResult result, DBXHandle handle) const {
  if (result == DBXErrNone) return;
  UString message;
  int64_t length = 0;
  // The length must be positive and under 2^28 before a buffer is made; otherwise the generic text
  // below is used.
  if (handle && FFunctions.DBXBase_GetErrorMessageLength(handle, result, &length) == DBXErrNone && length > 0 &&
      length < (int64_t{1} << 28)) {
    // One extra zeroed char guarantees a terminator for TextUpToNul.
    std::vector<char16_t> buffer(static_cast<size_t>(length) + 1, u'\0');
    if (FFunctions.DBXBase_GetErrorMessage(handle, result, buffer.data()) == DBXErrNone)
      message = TextUpToNul(buffer.data(), buffer.size());
  }
  // This also covers calls checked with a null handle, such as DBXDriver_CreateConnection, which
  // can report no driver message.
  if (message.empty()) message = u"The driver call failed (result " + IntToStr(result) + u")";
  throw TDBXError(message, result);
}

std::unique_ptr<TDBXDynalinkConnection> TDBXDynalinkDriver::Connect(const TDBXProperties& properties) {
  DBXHandle connection = nullptr;
  Check(FFunctions.DBXDriver_CreateConnection(FDriver, &connection), nullptr);
  // The wrapper exists before the connect, so a failed connect closes the new handle through its
  // destructor. shared_from_this keeps the library loaded for the connection's life.
  auto result = std::make_unique<TDBXDynalinkConnection>(shared_from_this(), connection);
  NameValueArrays nv(properties);
  Check(FFunctions.DBXConnection_Connect(connection, nv.Count(), nv.Names.data(), nv.Values.data()), connection);
  return result;
}

std::unique_ptr<TDBXTable> ReadAll(const TDBXDynalinkDriver& driver, DBXHandle reader,
                                   std::vector<int64_t>* columnTypes) {
  const auto& f = driver.Functions();
  int64_t count = 0;
  driver.Check(f.DBXReader_GetColumnCount(reader, &count), reader);
  struct Column {
    int64_t Type = 0, SubType = 0, Length = 0;
  };
  // A negative column count is treated as zero columns.
  std::vector<Column> columns(static_cast<size_t>(std::max<int64_t>(count, 0)));
  std::vector<UString> names;
  for (size_t i = 0; i < columns.size(); ++i) {
    char16_t name[DBX_COLUMN_NAME_CHARS] = {};
    int64_t precision = 0, scale = 0, flags = 0;
    auto& c = columns[i];
    driver.Check(f.DBXReader_GetColumnMetadata(reader, static_cast<int32_t>(i), name, &c.Type, &c.SubType, &c.Length,
                                               &precision, &scale, &flags),
                 reader);
    names.push_back(TextUpToNul(name, DBX_COLUMN_NAME_CHARS));
    // Types are appended to what the caller's vector already holds, one per column in ordinal
    // order.
    if (columnTypes) columnTypes->push_back(c.Type);
  }
  auto table = std::make_unique<TDBXTable>(u"", names);
  std::vector<uint8_t> buffer;
  for (;;) {
    DBXResult r = f.DBXReader_Next(reader);
    if (r == DBXErrEOF) break;
    driver.Check(r, reader);
    TDBXValues row;
    for (size_t i = 0; i < columns.size(); ++i) {
      const Column& c = columns[i];
      auto ordinal = static_cast<int32_t>(i);
      int32_t isNull = 0;
      // Fixed-size values fit 64 bytes; texts take their reported length.
      size_t size = 64;
      // Room for the reported length plus two chars, in bytes: a length of 10 gives (10+2)*2 = 24
      // bytes.
      if (c.Type == DBXTypeWideString) size = static_cast<size_t>(std::max<int64_t>(c.Length, 0) + 2) * 2;
      if (c.Type == DBXTypeString) size = static_cast<size_t>(std::max<int64_t>(c.Length, 0) + 2);
      buffer.assign(size, 0);
      DBXResult g = DBXErrNone;
      switch (c.Type) {
        case DBXTypeWideString: g = f.DBXRow_GetWideString(reader, ordinal, buffer.data(), &isNull); break;
        case DBXTypeString: g = f.DBXRow_GetString(reader, ordinal, buffer.data(), &isNull); break;
        case DBXTypeBoolean: g = f.DBXRow_GetBoolean(reader, ordinal, buffer.data(), &isNull); break;
        case DBXTypeInt8: g = f.DBXRow_GetInt8(reader, ordinal, buffer.data(), &isNull); break;
        case DBXTypeUInt8: g = f.DBXRow_GetUInt8(reader, ordinal, buffer.data(), &isNull); break;
        case DBXTypeInt16:
        // Unsigned 16- and 32-bit columns use the signed getters; their bits are reread as
        // unsigned below.
        case DBXTypeUInt16: g = f.DBXRow_GetInt16(reader, ordinal, buffer.data(), &isNull); break;
        case DBXTypeInt32:
        case DBXTypeUInt32: g = f.DBXRow_GetInt32(reader, ordinal, buffer.data(), &isNull); break;
        case DBXTypeInt64: g = f.DBXRow_GetInt64(reader, ordinal, buffer.data(), &isNull); break;
        case DBXTypeDouble: g = f.DBXRow_GetDouble(reader, ordinal, buffer.data(), &isNull); break;
        case DBXTypeSingle: g = f.DBXRow_GetSingle(reader, ordinal, buffer.data(), &isNull); break;
        case DBXTypeBcd:
        case DBXTypeFmtBcd: g = f.DBXRow_GetBcd(reader, ordinal, buffer.data(), &isNull); break;
        case DBXTypeBlob: {
          int64_t length = 0;
          g = f.DBXRow_GetByteLength(reader, ordinal, &length, &isNull);
          buffer.clear();
          // A failed length call, a NULL or a zero length leaves buffer empty; a failure is raised
          // by the Check after the switch.
          if (g != DBXErrNone || isNull || length <= 0) break;
          buffer.assign(static_cast<size_t>(length), 0);
          int64_t got = 0;
          g = f.DBXRow_GetBytes(reader, ordinal, 0, buffer.data(), length, 0, length, &got, &isNull);
          // Keeps only the bytes actually delivered, clamped to 0..length.
          buffer.resize(static_cast<size_t>(std::clamp<int64_t>(got, 0, length)));
          break;
        }
        default:
          // An unknown type throws and abandons the whole read; no partial table is returned.
          throw TDBXError(u"The framework reads no column of type " + IntToStr(c.Type) + u" (" + names[i] + u")");
      }
      driver.Check(g, reader);
      // NULL becomes a default-constructed value, whatever the column type.
      if (isNull) {
        row.emplace_back();
        continue;
      }
      // memcpy reads from the byte buffer without any alignment requirement.
      auto read = [&](auto v) {
        std::memcpy(&v, buffer.data(), sizeof v);
        return v;
      };
      switch (c.Type) {
        case DBXTypeWideString:
          row.emplace_back(TextUpToNul(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size() / 2));
          break;
        case DBXTypeString:
          row.emplace_back(ToUtf16(std::string(reinterpret_cast<const char*>(buffer.data()),
                                               strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size()))));
          break;
        // A boolean arrives as 16 bits; any nonzero value gives 1.
        case DBXTypeBoolean: row.emplace_back(static_cast<int64_t>(read(uint16_t{}) != 0)); break;
        case DBXTypeInt8: row.emplace_back(static_cast<int64_t>(read(int8_t{}))); break;
        case DBXTypeUInt8: row.emplace_back(static_cast<int64_t>(read(uint8_t{}))); break;
        case DBXTypeInt16: row.emplace_back(static_cast<int64_t>(read(int16_t{}))); break;
        case DBXTypeUInt16: row.emplace_back(static_cast<int64_t>(read(uint16_t{}))); break;
        case DBXTypeInt32: row.emplace_back(static_cast<int64_t>(read(int32_t{}))); break;
        case DBXTypeUInt32: row.emplace_back(static_cast<int64_t>(read(uint32_t{}))); break;
        case DBXTypeInt64: row.emplace_back(read(int64_t{})); break;
        case DBXTypeDouble:
        case DBXTypeSingle: {
          double d = c.Type == DBXTypeDouble ? read(double{}) : read(float{});
          char text[32];
          // Floats and doubles become text; "%.17g" keeps enough digits for a double to read back
          // the same.
          std::snprintf(text, sizeof text, "%.17g", d);
          row.emplace_back(ToUtf16(text));
          break;
        }
        case DBXTypeBcd:
        case DBXTypeFmtBcd: {
          TBcd bcd;
          std::memcpy(&bcd, buffer.data(), sizeof bcd);
          UString text = BcdText(bcd);
          TDBXValue integer(text);
          // Whole numbers come back as integers, as the catalog gives them.
          row.push_back(text.find(u'.') == UString::npos && integer.AsInt64(INT64_MIN) != INT64_MIN
                            ? TDBXValue(integer.AsInt64())
                            : integer);
          break;
        }
        default:  // BLOB: a memo in UTF-16 when wide, else UTF-8
          // A wide memo takes size/2 chars, so an odd trailing byte is dropped.
          if (c.SubType == DBXSubTypeWide)
            row.emplace_back(buffer.empty()
                                 ? UString()
                                 : UString(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size() / 2));
          else
            row.emplace_back(ToUtf16(std::string(buffer.begin(), buffer.end())));
      }
    }
    table->AddRow(std::move(row));
  }
  return table;
}

TDBXDynalinkConnection::TDBXDynalinkConnection(std::shared_ptr<TDBXDynalinkDriver> driver, DBXHandle connection)
    : FDriver(std::move(driver)), FHandle(connection) {}

TDBXDynalinkConnection::~TDBXDynalinkConnection() {
  // The body runs before FDriver is released, so the library is still loaded while the handle
  // closes.
  if (FHandle) FDriver->Functions().DBXBase_Close(FHandle);
}

UString TDBXDynalinkConnection::GetVendorProperty(UStringView name) {
  // 4096 chars, passed to the driver as a size in bytes (8192). A failed call gives an empty
  // string, just as an empty property does.
  std::vector<char16_t> value(4096, u'\0');
  UString key(name);
  DBXResult r = FDriver->Functions().DBXConnection_GetVendorProperty(
      FHandle, key.c_str(), value.data(), static_cast<int32_t>(value.size() * sizeof(char16_t)));
  return r == DBXErrNone ? TextUpToNul(value.data(), value.size()) : UString();
}

std::unique_ptr<TDBXTable> TDBXDynalinkConnection::Execute(UStringView sql, const std::vector<UString>& names,
                                                           const TDBXValues& values,
                                                           std::vector<int64_t>* columnTypes) {
  return Run(sql, &names, &values, columnTypes);
}

void TDBXDynalinkConnection::ExecuteStatement(UStringView sql) { Run(sql, nullptr, nullptr, nullptr); }

std::unique_ptr<TDBXTable> TDBXDynalinkConnection::Run(UStringView sql, const std::vector<UString>* names,
                                                       const TDBXValues* values, std::vector<int64_t>* columnTypes) {
  const auto& f = FDriver->Functions();
  CommandGuard command{f};
  FDriver->Check(f.DBXConnection_CreateCommand(FHandle, u"Dbx.SQL", &command.Handle), FHandle);
  UString text(sql);
  // The driver takes the framework's parameters by position: one for each
  // marker in the text, a name used twice takes two. They are described
  // before the prepare, so that a driver that prepares on the server can
  // declare their types (a marker only compared with NULL has no type the
  // server could infer).
  std::vector<UString> params;
  // ExecuteStatement passes no names, so no parameters are sent even when the text contains
  // markers.
  if (names)
    for (auto& m : FindNamedParameters(sql)) params.push_back(m.Name);
  for (size_t i = 0; i < params.size(); ++i) {
    const TDBXValue* value = nullptr;
    // The match ignores ASCII case. There is no break, so when a name is listed twice the last one
    // wins, and only indices within both vectors are looked at.
    for (size_t j = 0; j < names->size() && j < values->size(); ++j)
      if (SameTextAscii((*names)[j], params[i])) value = &(*values)[j];
    auto ordinal = static_cast<int32_t>(i);
    // A marker with no matching name is sent as NULL.
    UString v = value ? value->AsString() : UString();
    FDriver->Check(
        f.DBXParameterRow_SetParameterType(command.Handle, ordinal, params[i].c_str(), 0, DBXParameterDirectionIn,
                                           DBXTypeWideString, 0, static_cast<int64_t>(v.size()), 0, 0),
        command.Handle);
    if (!value || value->IsNull())
      FDriver->Check(f.DBXWritableRow_SetNull(command.Handle, ordinal), command.Handle);
    else
      FDriver->Check(f.DBXWritableRow_SetWideString(command.Handle, ordinal, v.c_str(), static_cast<int64_t>(v.size())),
                     command.Handle);
  }
  FDriver->Check(f.DBXCommand_Prepare(command.Handle, text.c_str(), static_cast<int32_t>(params.size())),
                 command.Handle);
  DBXHandle reader = nullptr;
  FDriver->Check(f.DBXCommand_Execute(command.Handle, &reader), command.Handle);
  // A statement with no reader gives an empty table with no columns.
  if (!reader) return std::make_unique<TDBXTable>(u"", std::vector<UString>{});
  auto table = ReadAll(*FDriver, reader, columnTypes);
  // The command itself is closed afterwards by the guard.
  f.DBXBase_Close(reader);
  return table;
}

void TDBXDynalinkConnection::StartTransaction() {
  DBXHandle tx = nullptr;
  DBXResult r = FDriver->Functions().DBXConnection_BeginTransaction(FHandle, &tx, 0);
  FDriver->Check(r, FHandle);
  // A transaction is pushed only after the begin succeeds; the vector works as a stack, newest
  // last.
  FTransactions.push_back(tx);
}

void TDBXDynalinkConnection::Commit() {
  if (FTransactions.empty()) throw TDBXError(u"No transaction to commit");
  DBXHandle tx = FTransactions.back();
  FDriver->Check(FDriver->Functions().DBXConnection_Commit(FHandle, tx), FHandle);
  // Popped only after the commit succeeds, so a failed commit leaves the transaction on the stack.
  FTransactions.pop_back();
}

void TDBXDynalinkConnection::Rollback() {
  if (FTransactions.empty()) throw TDBXError(u"No transaction to roll back");
  DBXHandle tx = FTransactions.back();
  // Popped before the call, so a failing rollback still removes the transaction from the stack.
  FTransactions.pop_back();
  FDriver->Check(FDriver->Functions().DBXConnection_Rollback(FHandle, tx), FHandle);
}

std::unique_ptr<TDBXDynalinkConnection> OpenConnection(UStringView driverName,
                                                       const TDBXProperties& connectionProperties) {
  // The registry returns a reference; the cast yields null for any driver that is not a native
  // dynalink driver.
  auto* driver = dynamic_cast<TDBXDynalinkDriverNative*>(&TDBXDriverRegistry::GetDriver(driverName));
  if (!driver) throw TDBXError(u"The driver " + UString(driverName) + u" is no dynalink driver");
  // The connection properties serve twice: for the library load, which only the first load uses,
  // and merged over the driver's properties for the connect.
  return driver->LoadedDriver(&connectionProperties)->Connect(driver->DriverProperties().Merged(connectionProperties));
}

}  // namespace dbxfw
