/*
 * Builds provider connections to the test cluster from ProviderOptions, opens independent sessions
 * for checking the server's side, and reads query results through a provider record set as
 * comparable text. NewProviderConnection sets every property, and the ConnectProvider overloads
 * add the connect call on top of it. ReadValues takes a record set through parameter setup,
 * optional prepare, open and record fetching, and turns each top-level field into text with
 * VariantText. ProviderFirstValue and ProviderRows are thin wrappers over ReadValues.
 */
#include "PgProviderKit.h"

#include <cstdio>
#include <cstring>

#include "DbxTestKit.h"
#include "PgTestEnv.h"
#include "Platform/DateUtils.h"
#include "Platform/FMTBcd.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"

using namespace kw;

namespace kwtest {

std::unique_ptr<TPgSQLConnection> NewProviderConnection(const ProviderOptions& o) {
  const auto& env = PgEnv();
  auto c = CRCreate<TPgSQLConnection>();
  // These switches are fixed; only the settings carried in ProviderOptions vary between calls.
  c->SetProp(propEnableFMTBCD, Variant(true));
  c->SetProp(propUseUnicode, Variant(o.useUnicode));
  c->SetProp(propIntervalAsString, Variant(true));
  c->SetServer(Utf8ToUtf16(env.host));
  c->SetUsername(Utf8ToUtf16(o.user));
  c->SetPassword(Utf8ToUtf16(o.password));
  c->SetProp(propDatabase, Variant(UString(u"kwtest")));
  c->SetProp(propPort, Variant(int32_t(env.port)));
  c->SetProp(propSchema, Variant(Utf8ToUtf16(o.schema)));
  c->SetProp(propApplicationName, Variant(Utf8ToUtf16(o.applicationName)));
  c->SetProp(propConnectionTimeout, Variant(int32_t(10)));
  c->SetProp(propProtocolVersion, Variant(int32_t(o.protocol)));
  return c;
}

std::unique_ptr<TPgSQLConnection> ConnectProvider(const ProviderOptions& o) {
  auto c = NewProviderConnection(o);
  // Connect gets an empty string because the connection details were all set as properties
  // beforehand.
  c->Connect(UString());
  return c;
}

std::unique_ptr<TPgSQLConnection> ConnectProvider(TProtocolVersion protocol) {
  ProviderOptions o;
  o.protocol = protocol;
  return ConnectProvider(o);
}

std::unique_ptr<TPgSQLProtocol30> OracleSession(const char* applicationName) {
  const auto& env = PgEnv();
  auto p = std::make_unique<TPgSQLProtocol30>();
  // Always the kw_trust role with an empty password over IPv4, whatever a test's ProviderOptions
  // say.
  p->Connect(Utf8ToUtf16(env.host), env.port, 10, u"kwtest", u"kw_trust", u"", Utf8ToUtf16(applicationName), ivIPv4);
  p->SetTimeout(60);
  return p;
}

void OracleExec(const std::string& sql) {
  // Test processes run side by side: fixtures change the catalog one at a
  // time (the lock holds to the end of the implicit transaction).
  PqOracle().Exec("SELECT pg_advisory_xact_lock(4715);" + sql);
}

std::string OracleScalar(const std::string& sql) {
  const auto rows = PqOracle().Rows(sql);
  if (rows.empty() || rows[0].empty()) return "<none>";
  return rows[0][0];
}

std::string VariantText(const Variant& v) {
  if (v.IsNull()) return "<null>";
  // The FMTBCD variant carries a raw TBcd in its custom data, so it is copied out byte for byte
  // before it is printed as plain decimals.
  if (v.VarType() == varFMTBcd) {
    TBcd b;
    std::memcpy(&b, v.CustomData().data(), sizeof b);
    return BcdToStrAnsi(b);
  }
  if (v.VarType() == varDate) {
    int y, mo, d, h, mi, s, ms;
    DecodeDate(v.AsDateTime(), y, mo, d);
    DecodeTime(v.AsDateTime(), h, mi, s, ms);
    char buf[64];
    // Every field is zero-padded, so a time of 9:05 prints its time part as 09:05:00.000, with
    // milliseconds always three digits.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
    return buf;
  }
  if (v.VarType() == varBoolean) return v.AsBoolean() ? "true" : "false";
  // Every other type goes through the variant's own string conversion.
  return Utf16ToUtf8(v.AsString());
}

namespace {

// The values of sql's result row after row (or its first value alone),
// read through a provider record set.
std::vector<std::string> ReadValues(TPgSQLConnection& c, const UString& sql, bool prepare, const ProviderParam* param,
                                    bool firstOnly) {
  std::vector<std::string> out;
  auto rs = CRCreate<TPgSQLRecordSet>();
  rs->SetConnection(&c);
  rs->SetProp(propFlatBuffers, Variant(false));
  rs->SetSQL(sql);
  if (param) {
    // Only parameter 0 is filled, so when param is given, sql must hold at least one parameter.
    TParamDesc* p = rs->GetCommand()->GetParams()->Items(0);
    p->SetDataType(param->dataType);
    p->SetSubDataType(param->subDataType);
    p->SetParamType(pdInput);
    p->SetValue(param->value);
  }
  // The prepare step runs only when asked; Open follows in either case.
  if (prepare) rs->Prepare();
  rs->Open();
  void* buf = nullptr;
  rs->AllocRecBuf(buf);
  // Frees the record buffer on every exit, including the early return for firstOnly and any
  // exception thrown by Open's successors.
  struct Free {
    TPgSQLRecordSet* rs;
    void*& buf;
    ~Free() { rs->FreeRecBuf(buf); }
  } freeBuf{rs.get(), buf};
  for (;;) {
    rs->GetNextRecord(buf);
    // EOF is checked after each fetch, so an empty result yields an empty vector.
    if (rs->GetEOF()) break;
    for (int32_t i = 0; i < rs->FFields.Count(); ++i) {
      TFieldDesc* f = rs->FFields[i];
      // Fields with a parent are skipped, so only top-level fields produce values.
      if (f->HasParent()) continue;
      if (rs->GetNull(f, buf)) {
        out.push_back("<null>");
      } else {
        Variant v;
        rs->GetFieldAsVariant(f, buf, v);
        out.push_back(VariantText(v));
      }
      // With firstOnly, the first field of the first row ends the read.
      if (firstOnly) return out;
    }
  }
  return out;
}

}  // namespace

std::string ProviderFirstValue(TPgSQLConnection& c, const UString& sql, bool prepare, const ProviderParam* param) {
  std::vector<std::string> v = ReadValues(c, sql, prepare, param, true);
  return v.empty() ? "<no row>" : v.front();
}

std::vector<std::string> ProviderRows(TPgSQLConnection& c, const UString& sql) {
  return ReadValues(c, sql, false, nullptr, false);
}

}  // namespace kwtest
