/*
 * Reads one value through the protocol client and either the text or the binary converter into a
 * guarded record slot. It also sends one parameter either as an SQL literal or as a bound binary
 * value, so tests can compare the two roads. ValueRoads shares one TPgSQLProtocol30 session and a
 * TPgValueContext that FillContext must fill after connecting. Each road returns errors as text
 * instead of throwing and releases its statement, so the session stays usable for the next call.
 * PgSessionTest connects a session per test, fills the context, creates ValueRoads, and clears TZ
 * afterwards.
 */
#include "PgValueRoads.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cstring>

#include "PgProtocolKit.h"
#include "PgTestEnv.h"
#include "PgValueKit.h"
#include "Common/RowStore/MemBlob.h"
#include "PostgreSql/Protocol/PgTypeOids.h"
#include "PostgreSql/Values/PgBinaryConverter.h"
#include "PostgreSql/Values/PgLargeObject.h"
#include "PostgreSql/Values/PgTextConverter.h"

using namespace kw;

namespace kwtest {

std::unique_ptr<TPgSQLProtocol30> ConnectPg(const char* user) {
  const auto& env = PgEnv();
  auto p = std::make_unique<TPgSQLProtocol30>();
  // Unlike OracleSession, this sends the kwpass password and its own application name.
  p->Connect(Utf8ToUtf16(env.host), env.port, 10, u"kwtest", Utf8ToUtf16(user), u"kwpass", u"kw-values-test", ivIPv4);
  p->SetTimeout(60);
  return p;
}

namespace {

std::string FirstText(TPgSQLProtocol& p, const UString& sql) {
  TPgSQLResultSet rs(&p);
  rs.Open(sql);
  // Returns an empty string when the query returns no rows.
  return rs.RecordsCount() ? Utf16ToUtf8(rs.GetValue(0, 0)) : std::string();
}

bool IsBlobKind(uint16_t t) { return t == fdtBlob || t == fdtMemo || t == fdtWideMemo; }

std::string ErrorText(const std::exception& e) { return e.what(); }

// Collects the first value of a result as the server's text.
struct RawFirst {
  std::string text = "<none>";
  bool done = false;
  // Every later field is drained from the wire so that the reader stays positioned at the next
  // field; a NULL field (negative size) has nothing to flush.
  void Fetch(TPgSQLNet& src, int32_t size, void*, int32_t, int32_t) {
    if (done) {
      src.FlushReceive(size > 0 ? size : 0);
      return;
    }
    done = true;
    text = size < 0 ? "<null>" : std::string(src.ReadStringView(size));
  }
};

}  // namespace

void FillContext(TPgSQLProtocol30& p, TPgValueContext& c) {
  c.Protocol = &p;
  c.Account = &p.Account();
  c.MajorServerVersion = p.FMajorServerVersion;
  c.MinorServerVersion = p.FMinorServerVersion;
  // Any value other than exactly "off" counts as integer date-times.
  c.IntegerDateTimes = p.GetServerParameter(u"integer_datetimes") != u"off";
  c.UseUnicode = p.GetServerParameter(u"client_encoding") == u"UTF8";
  // bytea_output is fetched with a query rather than read from the server parameters.
  c.ByteaOutputAsHex = FirstText(p, u"SHOW bytea_output") == "hex";
}

// ---- RoadValue

double RoadValue::AsDouble() const {
  double d = 0;
  // A slot shorter than 8 bytes gives 0 instead of a partial read.
  if (slot.size() >= 8) std::memcpy(&d, slot.data(), 8);
  return d;
}

int64_t RoadValue::AsInt64() const {
  switch (type.DataType) {
    case fdtInt16: {
      int16_t v;
      std::memcpy(&v, slot.data(), 2);
      return v;
    }
    case fdtInt32: {
      int32_t v;
      std::memcpy(&v, slot.data(), 4);
      return v;
    }
    // Any other type is read as 8 bytes, or as 0 when the slot is shorter.
    default: {
      int64_t v = 0;
      if (slot.size() >= 8) std::memcpy(&v, slot.data(), 8);
      return v;
    }
  }
}

uint16_t RoadValue::AsWord() const {
  uint16_t v = 0;
  if (slot.size() >= 2) std::memcpy(&v, slot.data(), 2);
  return v;
}

TBcd RoadValue::AsBcd() const {
  TBcd b{};
  if (slot.size() >= sizeof b) std::memcpy(&b, slot.data(), sizeof b);
  return b;
}

std::string RoadValue::AsAnsi() const {
  const char* p = reinterpret_cast<const char*>(slot.data());
  return std::string(p, strnlen(p, slot.size()));
}

std::u16string RoadValue::AsWide() const {
  std::u16string s;
  for (size_t i = 0; i + 1 < slot.size(); i += 2) {
    char16_t c;
    std::memcpy(&c, slot.data() + i, 2);
    if (!c) break;
    s += c;
  }
  return s;
}

// Heap strings are read from the slot like flat ones, while the memo and BLOB kinds come from
// blob.
std::string RoadValue::AsUtf8() const {
  switch (type.DataType) {
    case fdtWideString:
    case fdtHeapWideString: return Utf16ToUtf8(AsWide());
    case fdtWideMemo: {
      // The byte count is halved, so an odd trailing byte is dropped.
      std::u16string s(blob.size() / 2, u'\0');
      std::memcpy(s.data(), blob.data(), s.size() * 2);
      return Utf16ToUtf8(s);
    }
    case fdtMemo:
    case fdtBlob: return blob;
    default: return AsAnsi();
  }
}

std::string RoadValue::Describe() const {
  std::string s = "type " + std::to_string(type.DataType) + "/" + std::to_string(type.SubDataType);
  if (isNull) return s + " null";
  if (!error.empty()) return s + " error '" + error + "'";
  if (IsBlobKind(type.DataType)) return s + " blob " + Hex(blob);
  if (type.DataType == fdtPgLargeObject) return s + " oid " + std::to_string(largeObjectOid);
  // Guard damage is reported only for values kept in a slot.
  return s + " slot " + Hex(slot) + (guardsIntact ? "" : " (guard bytes overwritten)");
}

bool SameOutcome(const RoadValue& a, const RoadValue& b) {
  // The null flag, the error text and the data type must match first.
  if (a.isNull != b.isNull || a.error != b.error || a.type.DataType != b.type.DataType) return false;
  // Two nulls, or two equal errors, count as the same without comparing any value.
  if (a.isNull || !a.error.empty()) return true;
  // A slot with damaged guards never matches, not even an identical one.
  if (!a.guardsIntact || !b.guardsIntact) return false;
  switch (a.type.DataType) {
    case fdtBlob:
    case fdtMemo:
    case fdtWideMemo: return a.blob == b.blob;
    case fdtPgLargeObject: return a.largeObjectOid == b.largeObjectOid;
    case fdtFloat:
    case fdtCurrency:
    case fdtDate:
    case fdtTime:
    case fdtDateTime: {
      double x = a.AsDouble(), y = b.AsDouble();
      // Bitwise comparison, so 0.0 and -0.0 differ, while any two NaNs match whatever their bits.
      return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, 8) == 0;
    }
    case fdtString:
    // Text is compared up to its terminator, so bytes after the terminator in the slot do not
    // matter.
    case fdtHeapString: return a.AsAnsi() == b.AsAnsi();
    case fdtWideString:
    case fdtHeapWideString: return a.AsWide() == b.AsWide();
    // Other kinds compare the whole slot byte for byte.
    default: return a.slot == b.slot;
  }
}

// ---- ValueRoads

ValueRoads::ValueRoads(TPgSQLProtocol30& protocol, TPgValueContext& context) : FProtocol(protocol), FContext(context) {}

// Returns 0 for text and 1 for binary. Text-only kinds are always text. Intervals go binary only
// as columns with IntervalAsString off, so an interval parameter always gets 0. Geometric types go
// binary only when EnableGeometrics is set.
int16_t ValueRoads::FormatCode(int32_t oid, bool isColumn) const {
  switch (TPgSQLTypes::GetInternalType(oid)) {
    case fdtUnknown:
    case fdtString:
    case fdtGuid:
    case fdtPgVoid:
    case fdtPgName:
    case fdtPgChar:
    case fdtPgBit:
    case fdtPgVarBit: return 0;
    case fdtPgInterval: return !isColumn || FContext.IntervalAsString ? 0 : 1;  // a parameter as text
    case fdtPgPoint:
    case fdtPgLSeg:
    case fdtPgBox:
    case fdtPgPath:
    case fdtPgPolygon:
    case fdtPgCircle: return FContext.EnableGeometrics ? 1 : 0;
    default: return 1;
  }
}

namespace {

// A fetch callback that converts only field 0 of the first row and drains everything else; stmt
// must already be described, so that FFields[0] holds the column's type.
struct ValueReader {
  TPgValueContext* ctx;
  const TPgDetectFlags* flags;
  TPgSQLStatement* stmt;
  bool binary;
  bool trim;
  RoadValue result;
  bool done = false;

  void Fetch(TPgSQLNet& src, int32_t size, void*, int32_t, int32_t field) {
    // Later rows and other columns are skipped by flushing their bytes.
    if (done || field != 0) {
      src.FlushReceive(size > 0 ? size : 0);
      return;
    }
    done = true;
    const TPgSQLItemDesc& d = stmt->FFields[0];
    TPgSQLTypes types(ctx);
    // Detection uses the column's OID and type modifier with the road's flags, so result.type is
    // set even for NULL.
    TPgDetectedType t = types.Detect(d.TypeOid, d.TypeModifier, *flags);
    result.type = t;
    result.typeOid = d.TypeOid;
    if (size < 0) {
      result.isNull = true;
      return;
    }
    // Trimming applies only when the detected type is fixed and trimFixedChar was set.
    const bool fixed = t.Fixed && trim;
    if (IsBlobKind(t.DataType) || t.DataType == fdtPgLargeObject) {
      TBlob* blob =
          t.DataType == fdtPgLargeObject ? new TPgSQLLargeObject(ctx) : new TCompressedBlob(t.DataType == fdtWideMemo);
      // BlobSlot frees the blob at the end of this block, after its bytes or its OID have been
      // copied out.
      BlobSlot slot(blob);
      Read(src, size, slot.Data(), int32_t(sizeof(void*)), t, fixed);
      if (t.DataType == fdtPgLargeObject)
        result.largeObjectOid = static_cast<TPgSQLLargeObject*>(blob)->OID();
      else
        result.blob = slot.Bytes();
      return;
    }
    // Heap strings get room for a terminator: a size of 5 gives 6 bytes, or 12 for wide strings at
    // two bytes per unit. Other kinds use the detected size.
    int32_t slotSize = t.DataType == fdtHeapString ? size + 1 : t.DataType == fdtHeapWideString ? 2 * size + 2 : t.Size;
    // The odd placement exposes converters that assume aligned access.
    GuardedSlot slot(slotSize, /*odd=*/true);
    Read(src, size, slot.Data(), slotSize, t, fixed);
    const auto* p = static_cast<const uint8_t*>(slot.Data());
    result.slot.assign(p, p + slotSize);
    result.guardsIntact = slot.GuardsIntact();
  }

  void Read(TPgSQLNet& src, int32_t size, void* dest, int32_t destSize, const TPgDetectedType& t, bool fixed) {
    // A column asked in text form is read by the text converter on either road.
    if (binary && stmt->FFields[0].FormatCode == 1)
      TPgBinaryConverter::ReadValue(src, size, dest, destSize, t.DataType, t.SubDataType, fixed, *ctx);
    else
      TPgTextConverter::ReadValue(src, size, dest, destSize, t.DataType, t.SubDataType, fixed, *ctx);
  }
};

}  // namespace

// The binary road prepares the statement, describes its fields and sets each field's format, then
// binds and executes. The text road runs a simple query instead. On both roads, fetching stops as
// soon as the reader has its value.
RoadValue ValueRoads::Fetch(const UString& sql, bool binary) {
  TPgSQLStatement stmt;
  ValueReader reader{&FContext, &flags, &stmt, binary, trimFixedChar, {}};
  auto proc = TFetchFieldProc::Of<&ValueReader::Fetch>(&reader);
  try {
    if (binary) {
      FProtocol.PrepareStmt(&stmt, sql, qtSelect, {});
      for (TPgSQLItemDesc& f : FProtocol.DescribeFields(&stmt))
        f.FormatCode = allBinary ? 1 : flags.FieldsAsText ? 0 : FormatCode(f.TypeOid, true);
      FProtocol.BindExecutePreparedStmt(&stmt, {});
    } else {
      FProtocol.ExecuteStmt(&stmt, sql, qtSelect);
    }
    while (!stmt.FNoData && !reader.done) FProtocol.FetchStmt(&stmt, 25, nullptr, proc);
  } catch (const std::exception& e) {
    // Any failure becomes error text, and result keeps whatever type the reader had set before the
    // failure.
    reader.result.error = ErrorText(e);
  }
  // Runs after success and failure alike, before the prepared statement is dropped.
  FProtocol.DetachStmt(&stmt);
  // The statement is unprepared only on a live connection, and failures of that step are swallowed
  // so they cannot replace the result already captured.
  if (binary && FProtocol.Connected()) {
    try {
      FProtocol.UnPrepareStmt(&stmt);
    } catch (const std::exception&) {}
  }
  return reader.result;
}

RoadValue ValueRoads::Text(const UString& sql) { return Fetch(sql, false); }
RoadValue ValueRoads::Binary(const UString& sql) { return Fetch(sql, true); }

std::string ValueRoads::LiteralText(const Variant& value, uint16_t dataType, uint16_t subDataType) {
  try {
    return Utf16ToUtf8(TPgTextConverter::ValueToText(value, dataType, subDataType, FContext.UseUnicode, true,
                                                     FContext.VersionIsEqualOrHigher(8, 2), true, &FContext));
  } catch (const std::exception& e) {
    return "error: " + ErrorText(e);
  }
}

std::string ValueRoads::Literal(const Variant& value, uint16_t dataType, uint16_t subDataType, const UString& sql) {
  std::string literal = LiteralText(value, dataType, subDataType);
  // A converter refusal returns at once, without sending anything to the server.
  if (literal.rfind("error: ", 0) == 0) return literal;
  UString text = sql;
  // Only the first $1 is replaced; without one, the SQL runs unchanged.
  size_t at = text.find(u"$1");
  if (at != UString::npos) text.replace(at, 2, Utf8ToUtf16(literal));
  TPgSQLStatement stmt;
  RawFirst raw;
  try {
    FProtocol.ExecuteStmt(&stmt, text, qtSelect);
    while (!stmt.FNoData && !raw.done)
      FProtocol.FetchStmt(&stmt, 25, nullptr, TFetchFieldProc::Of<&RawFirst::Fetch>(&raw));
  } catch (const std::exception& e) {
    raw.text = "error: " + ErrorText(e);
  }
  FProtocol.DetachStmt(&stmt);
  return raw.text;
}

namespace {

struct Binder {
  const Variant* value;
  TPgValueContext* ctx;
  std::vector<TPgDetectedType> types;
  void Bind(TPgSQLNet& dest, int32_t n, TPgSQLItemDesc*) {
    TPgBinaryConverter::WriteValue(*value, dest, types[size_t(n)].DataType, types[size_t(n)].SubDataType, *ctx);
  }
};

}  // namespace

std::string ValueRoads::Bound(const Variant& value, const UString& sql) {
  TPgSQLStatement stmt;
  RawFirst raw;
  // binder.types is filled per parameter below, before BindExecutePreparedStmt calls Bind with
  // each parameter's index.
  Binder binder{&value, &FContext, {}};
  // The command's bind switches.
  TPgDetectFlags bindFlags;
  // These flags are fixed for parameter detection, independent of the road's own flags.
  bindFlags.LongStrings = bindFlags.FlatBuffers = bindFlags.OIDAsInt = true;
  bindFlags.UnknownAsString = true;
  try {
    FProtocol.PrepareStmt(&stmt, sql, qtSelect, {});
    TPgSQLTypes types(&FContext);
    for (TPgSQLItemDesc& par : FProtocol.DescribeParams(&stmt)) {
      binder.types.push_back(types.Detect(par.TypeOid, par.TypeModifier, bindFlags));
      // A date-time text goes in text form, as written.
      par.FormatCode = TPgBufferConverter::GoesAsWritten(value, TPgSQLTypes::GetInternalType(par.TypeOid))
                           ? int16_t(0)
                           : FormatCode(par.TypeOid, false);
    }
    // Result columns are asked in text form so that RawFirst receives the server's text.
    for (TPgSQLItemDesc& f : FProtocol.DescribeFields(&stmt)) f.FormatCode = 0;
    FProtocol.BindExecutePreparedStmt(&stmt, TBindParamProc::Of<&Binder::Bind>(&binder));
    while (!stmt.FNoData && !raw.done)
      FProtocol.FetchStmt(&stmt, 25, nullptr, TFetchFieldProc::Of<&RawFirst::Fetch>(&raw));
  } catch (const std::exception& e) {
    raw.text = "error: " + ErrorText(e);
  }
  FProtocol.DetachStmt(&stmt);
  if (FProtocol.Connected()) {
    try {
      FProtocol.UnPrepareStmt(&stmt);
    } catch (const std::exception&) {}
  }
  return raw.text;
}

void PgSessionTest::SetUp() {
  // A skipped test never connects, so p and roads stay null.
  if (!HavePgCluster()) GTEST_SKIP() << "no test cluster";
  p = ConnectPg();
  FillContext(*p, ctx);
  roads = std::make_unique<ValueRoads>(*p, ctx);
}

void PgSessionTest::TearDown() {
  // TZ is removed rather than restored, and tzset makes the C library drop the zone the test set.
  unsetenv("TZ");
  tzset();
}

std::string PgSessionTest::Server(const std::string& sql) { return Scalar(*p, Utf8ToUtf16(sql)); }

void PgSessionTest::SetClientTimeZone(const char* zone) {
  // tzset applies the new zone immediately; TearDown clears it after the test.
  setenv("TZ", zone, 1);
  tzset();
}

}  // namespace kwtest
