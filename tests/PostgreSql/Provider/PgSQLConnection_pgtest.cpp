// The provider connection and its session set-up against the test cluster;
// a second session of the bare protocol client is the oracle.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "PostgreSql/Provider/PgConsts.h"
#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLConnection.h"
#include "PostgreSql/Provider/PgSQLMetaData.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "PostgreSql/Values/PgValueContext.h"
#include "support/PgProtocolKit.h"
#include "support/PgProviderKit.h"
#include "support/PgTestEnv.h"

using namespace kw;
using namespace kwtest;

namespace {

// Q runs one query on the provider connection and returns its single value as UTF-8 text.
std::string Q(TPgSQLConnection& c, const char* sql) { return Utf16ToUtf8(c.QueryValue(Utf8ToUtf16(sql))); }

// Backends of an application name, as the server lists them.
int Backends(const std::string& app) {
  // The count comes from the oracle session, not the connection under test; the name is put into
  // the query text as it is given.
  return std::stoi(OracleScalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'"));
}

// Polls up to 200 times at 25 ms, about five seconds, because a backend can stay listed for a
// while after its client has gone.
bool WaitForBackends(const std::string& app, int count) {
  for (int i = 0; i < 200; ++i) {
    if (Backends(app) == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace

// The default user and a role whose stored settings differ from what the set-up sends must both
// end with UTF8, ISO dates and postgres intervals; bytea output is not overridden but read and
// recorded, hex only for kw_trust.
TEST(PgSQLConnection, SessionSetUpGivesTheFormsTheReadersKnow) {
  REQUIRE_PG_CLUSTER();
  // A role whose defaults are everything the readers do not read.
  OracleExec(
      "DO $$BEGIN CREATE ROLE kw_prov_styles LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END$$;"
      "ALTER ROLE kw_prov_styles SET DateStyle = 'SQL, DMY';"
      "ALTER ROLE kw_prov_styles SET IntervalStyle = 'sql_standard';"
      "ALTER ROLE kw_prov_styles SET client_encoding = 'LATIN1';"
      "ALTER ROLE kw_prov_styles SET bytea_output = 'escape'");
  for (const char* user : {"kw_trust", "kw_prov_styles"}) {
    ProviderOptions o;
    o.user = user;
    auto c = ConnectProvider(o);
    EXPECT_EQ(Q(*c, "SHOW client_encoding"), "UTF8") << user;
    EXPECT_EQ(Q(*c, "SHOW search_path"), "public") << user;
    // Only the output format is checked, not the day/month order that follows the comma.
    EXPECT_EQ(Q(*c, "SHOW DateStyle").substr(0, 4), "ISO,") << user;
    EXPECT_EQ(Q(*c, "SHOW IntervalStyle"), "postgres") << user;
    EXPECT_TRUE(c->GetIntegerDateTimes());
    EXPECT_EQ(c->GetByteaOutputAsHex(), std::string(user) == "kw_trust");
    // The value context carries the same bytea flag the connection reports.
    EXPECT_EQ(c->GetValueContext()->ByteaOutputAsHex, c->GetByteaOutputAsHex());
    EXPECT_EQ(c->GetMajorServerVersion(), 15);
    EXPECT_TRUE(c->VersionIsEqualOrHigher(15, 0));
    EXPECT_FALSE(c->VersionIsEqualOrHigher(15, 999));
    EXPECT_EQ(int64_t(c->GetProcessID()), std::stoll(Q(*c, "SELECT pg_backend_pid()")));
    EXPECT_EQ(c->GetClientVersion(), u"8.0 Direct");
    EXPECT_FALSE(c->CanChangeDatabase());
    c->Disconnect();
    EXPECT_FALSE(c->GetConnected());
    // Disconnect clears the server version to 0.
    EXPECT_EQ(c->GetMajorServerVersion(), 0);
  }
}

TEST(PgSQLConnection, SearchPathNamesAreQuotedIdentifiers) {
  REQUIRE_PG_CLUSTER();
  // kw_probe_t gets exactly one row; if any schema option below were run as SQL, the truncate in
  // it would empty the table, which is checked after the loop.
  OracleExec(
      "CREATE TABLE IF NOT EXISTS kw_probe_t(a int); TRUNCATE kw_probe_t; INSERT INTO kw_probe_t VALUES (1);"
      "CREATE SCHEMA IF NOT EXISTS kw_s1; CREATE SCHEMA IF NOT EXISTS kw_s2; CREATE SCHEMA IF NOT EXISTS \"Kw Mixed\"");
  struct Case {
    const char* option;
    const char* searchPath;  // SHOW search_path
    std::vector<std::string> schemas;
  } cases[] = {
      {"x\";truncate kw_probe_t;--", "\"x\"\";truncate kw_probe_t;--\"", {"x\";truncate kw_probe_t;--"}},
      {"kw_s1, kw_s2", "kw_s1, kw_s2", {"kw_s1", "kw_s2"}},
      {"\"Kw Mixed\",public", "\"Kw Mixed\", public", {"Kw Mixed", "public"}},
      {"Kw_S1", "\"Kw_S1\"", {"Kw_S1"}},  // an unquoted name keeps its letters
      {"a'b", "\"a'b\"", {"a'b"}},
      {" , ,", "public", {"public"}},
  };
  for (const Case& k : cases) {
    ProviderOptions o;
    o.schema = k.option;
    auto c = ConnectProvider(o);
    EXPECT_EQ(Q(*c, "SHOW search_path"), k.searchPath) << k.option;
    std::vector<std::string> got;
    for (const UString& s : c->GetSchemas()) got.push_back(Utf16ToUtf8(s));
    EXPECT_EQ(got, k.schemas) << k.option;
    // Multiple schema is reported only for more than one name.
    EXPECT_EQ(c->GetMultipleSchema(), k.schemas.size() > 1) << k.option;
  }
  EXPECT_EQ(OracleScalar("SELECT count(*) FROM kw_probe_t"), "1");

  ProviderOptions o;
  o.schema = "kw_s1, kw_s2";
  auto c = ConnectProvider(o);
  // Mode 0 gives the names as a quoted literal list, mode 1 as CASE branches numbered by their
  // place in the list.
  EXPECT_EQ(c->BuildSchemaOrderCase(0), u"'kw_s1','kw_s2'");
  EXPECT_EQ(c->BuildSchemaOrderCase(1), u"WHEN 'kw_s1' THEN 0 WHEN 'kw_s2' THEN 1");
  c->SetCurrentSchema(u"a'b");
  // The single quote in a'b is doubled inside the literal.
  EXPECT_EQ(c->BuildSchemaOrderCase(0), u"'a''b'");
  // An empty schema sets the search path back to public.
  c->SetCurrentSchema(u"");
  EXPECT_EQ(Q(*c, "SHOW search_path"), "public");
  EXPECT_EQ(c->BuildSchemaOrderCase(1), u"WHEN 'public' THEN 0");
  EXPECT_EQ(c->GetCachedSchema(), u"public");
  // The property on an open connection changes the session at once.
  c->SetProp(propSchema, Variant(UString(u"kw_s2")));
  EXPECT_EQ(Q(*c, "SHOW search_path"), "kw_s2");
  EXPECT_EQ(c->GetCurrentSchema(), u"kw_s2");
  c->Disconnect();
  // With no session, reading or setting the schema throws.
  EXPECT_THROW(c->GetCurrentSchema(), Exception);
  EXPECT_THROW(c->SetCurrentSchema(u"public"), Exception);
}

// The schema set on an open connection is the one the provider then looks
// in (catalog scope, function lookup), as when it is set before connecting.
TEST(PgSQLConnection, SchemaSetWhileOpenActsAsAtConnect) {
  REQUIRE_PG_CLUSTER();
  OracleExec(
      "CREATE SCHEMA IF NOT EXISTS \"Kw_S1\"; CREATE TABLE IF NOT EXISTS \"Kw_S1\".kw_in_mixed(a int);"
      "CREATE OR REPLACE FUNCTION \"Kw_S1\".kw_mixed_fn(x int) RETURNS int AS 'SELECT x + 1' LANGUAGE sql");
  // The same checks run with the schema set before Connect and after it; both must give the same
  // search path, catalog scope and function lookup.
  for (bool whileOpen : {false, true}) {
    ProviderOptions o;
    o.schema = "";
    // An unconnected object, so the property can be set before Connect.
    auto c = NewProviderConnection(o);
    if (!whileOpen) c->SetProp(propSchema, Variant(UString(u"Kw_S1")));
    c->Connect(UString());
    if (whileOpen) c->SetProp(propSchema, Variant(UString(u"Kw_S1")));
    EXPECT_EQ(Q(*c, "SHOW search_path"), "\"Kw_S1\"") << whileOpen;
    auto md = CRCreate<TPgSQLMetaData>();
    TRestrictions r;
    // A local scope must list only the table in the schema just set, not tables from other
    // schemas.
    r.SetName(u"SCOPE", u"LOCAL");
    TData* d = md->GetMetaData(c.get(), nullptr, u"tables", r);
    void* buf = nullptr;
    d->AllocRecBuf(buf);
    d->SetToBegin();
    std::vector<std::string> names;
    for (;;) {
      // The record is fetched first and EOF tested after, so the last real row is kept and the end
      // stops the loop.
      d->GetNextRecord(buf);
      if (d->GetEOF()) break;
      Variant v;
      d->GetFieldAsVariant(d->FieldByName(u"TABLE_NAME"), buf, v);
      names.push_back(VariantText(v));
    }
    d->FreeRecBuf(buf);
    EXPECT_EQ(names, std::vector<std::string>{"kw_in_mixed"}) << whileOpen;
    auto cmd = CRCreate<TPgSQLCommand>();
    cmd->SetConnection(c.get());
    // The function name is given unqualified, so it must be found through the schema that was set.
    cmd->CreateProcCall(u"kw_mixed_fn", true, false);
    cmd->GetParams()->FindParam(u"x")->SetValue(Variant(int32_t(41)));
    cmd->Execute();
    EXPECT_EQ(cmd->GetParams()->FindParam(u"result")->GetValue().AsInteger(), 42) << whileOpen;
  }
}

// Even with Unicode off the client encoding is UTF8, code page 65001, up to four bytes a
// character.
TEST(PgSQLConnection, ClientCharacterSetWithoutUnicode) {
  REQUIRE_PG_CLUSTER();
  ProviderOptions o;
  o.useUnicode = false;
  auto c = ConnectProvider(o);
  EXPECT_EQ(c->GetCharsetID(), 65001);
  EXPECT_EQ(c->GetCharLength(), 4);
  EXPECT_EQ(Q(*c, "SHOW client_encoding"), "UTF8");
  // A non-ASCII character sent and read back keeps its UTF-8 bytes.
  EXPECT_EQ(Q(*c, "SELECT 'caf\xc3\xa9'"), "caf\xc3\xa9");
  c->Disconnect();
  // UNICODE, the older name of UTF8: the same four bytes a character, so a
  // varchar(1) holds any character it takes.
  auto u = NewProviderConnection(o);
  u->SetProp(propCharset, Variant(UString(u"UNICODE")));
  u->Connect(UString());
  EXPECT_EQ(u->GetCharLength(), 4);
  EXPECT_EQ(ProviderFirstValue(*u, u"SELECT '\U0001F600'::varchar(1)", false), "\U0001F600");
  u->Disconnect();

  // A set that would store text nobody reads back, and a name that is no
  // plain word, are refused before anything is sent; the connection stays closed.
  for (const char* charset : {"LATIN1", "WIN1251", "NOPE", "UTF8'; DROP TABLE kw_probe_t; --", "utf-8"}) {
    const std::string app = std::string("kw-charset-") + std::to_string(std::hash<std::string>()(charset) % 100000);
    ProviderOptions bad = o;
    bad.applicationName = app;
    auto b = NewProviderConnection(bad);
    b->SetProp(propCharset, Variant(Utf8ToUtf16(charset)));
    try {
      b->Connect(UString());
      ADD_FAILURE() << charset;
    } catch (const Exception& e) {
      // The error message must name the refused character set.
      EXPECT_NE(Utf16ToUtf8(e.Message()).find(charset), std::string::npos) << Utf16ToUtf8(e.Message());
    }
    EXPECT_FALSE(b->GetConnected());
    EXPECT_EQ(b->GetProtocol(), nullptr);
    // The session was ended with a Terminate, not left behind.
    EXPECT_TRUE(WaitForBackends(app, 0)) << charset;
  }
}

TEST(PgSQLConnection, UnicodeSwitchOnAnOpenConnection) {
  REQUIRE_PG_CLUSTER();
  ProviderOptions o;
  o.useUnicode = false;
  auto c = ConnectProvider(o);
  // Turning Unicode on for an open session sets the character length to 1, in the value context
  // too, and keeps UTF8 as the client encoding.
  c->SetProp(propUseUnicode, Variant(true));
  EXPECT_TRUE(c->GetUseUnicode());
  EXPECT_EQ(c->GetCharLength(), 1);
  EXPECT_EQ(c->GetValueContext()->CharLength, 1);
  EXPECT_EQ(Q(*c, "SHOW client_encoding"), "UTF8");
}

// A wrong password must fail with 28P01, keep the password out of the message and leave no
// protocol object, so the same object can connect afterwards.
TEST(PgSQLConnection, ConnectFailureLeavesNothingOpen) {
  REQUIRE_PG_CLUSTER();
  ProviderOptions o;
  o.user = "kw_scram";
  o.password = "wrong-Secret-42";
  auto c = NewProviderConnection(o);
  try {
    c->Connect(UString());
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.SqlState(), u"28P01");
    EXPECT_EQ(Utf16ToUtf8(e.Message()).find("wrong-Secret-42"), std::string::npos);
  }
  EXPECT_FALSE(c->GetConnected());
  EXPECT_EQ(c->GetProtocol(), nullptr);
  // The right password then connects the same object.
  c->SetPassword(u"kwpass");
  c->Connect(UString());
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(Q(*c, "SELECT current_user"), "kw_scram");
}

TEST(PgSQLConnection, NoticesReachTheOwner) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectProvider();
  std::vector<std::string> notices;
  // The handler gets a list of notices; each message is stored so the count and text can be
  // checked.
  c->FOnNotice = [&](TPgErrors& list) {
    for (int32_t i = 0; i < list.Count(); ++i) notices.push_back(Utf16ToUtf8(list.GetError(i)->Message()));
  };
  c->ExecuteSQL(u"DO $$BEGIN RAISE NOTICE 'hello %', 42; END$$");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "hello 42");
}

TEST(PgSQLConnection, PingAndValidity) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectProvider();
  c->Ping();
  c->CheckIsValid();
  EXPECT_TRUE(c->FIsValid);
  // The backend is ended from the oracle session, outside the connection under test.
  OracleExec("SELECT pg_terminate_backend(" + std::to_string(c->GetProcessID()) + ")");
  // The server closes the session; the check notices.
  for (int i = 0; i < 100 && c->FIsValid; ++i) {
    c->CheckIsValid();
    if (c->FIsValid) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(c->FIsValid);
}

// Precision alone gives scale 0, empty text gives 0 and 0, and blanks around numbers are dropped.
TEST(PgSQLConnectionUnit, PrecisionAndScaleText) {
  struct Case {
    const char16_t* text;
    int32_t precision, scale;
  } cases[] = {{u"18,4", 18, 4}, {u"10", 10, 0}, {u"", 0, 0}, {u" 12 , 3 ", 12, 3}, {u"0,0", 0, 0}};
  for (const Case& k : cases) {
    int32_t p = -1, s = -1;
    ParsePrecisionScale(k.text, p, s);
    EXPECT_EQ(p, k.precision);
    EXPECT_EQ(s, k.scale);
  }
  // A missing scale, a decimal point or a non-digit throws EConvertError with the integer message.
  for (const char16_t* bad : {u"x", u"18,", u"1.5", u"18,y"}) {
    int32_t p, s;
    try {
      ParsePrecisionScale(bad, p, s);
      ADD_FAILURE();
    } catch (const EConvertError& e) {
      EXPECT_NE(e.Message().find(u"is not a valid integer value"), UString::npos);
    }
  }
}

// Names are matched exactly: "utf8" in lower case is unknown, gives code page 0 and size 1;
// UNICODE matches UTF8; with the second argument true every size is 1.
TEST(PgSQLConnectionUnit, CharacterSetTables) {
  struct Case {
    const char16_t* name;
    int32_t codePage, size;
  } cases[] = {{u"UTF8", 65001, 4},   {u"WIN1251", 1251, 1},  {u"ISO_8859_8", 38598, 1}, {u"SJIS", 932, 2},
               {u"EUC_JP", 51932, 3}, {u"GB18030", 54936, 4}, {u"LATIN9", 28605, 1},     {u"NOPE", 0, 1},
               {u"utf8", 0, 1},       {u"UNICODE", 65001, 4}};
  for (const Case& k : cases) {
    EXPECT_EQ(CharsetToCodePage(k.name), k.codePage) << Utf16ToUtf8(k.name);
    EXPECT_EQ(CharsetMaxCharSize(k.codePage, false), k.size) << Utf16ToUtf8(k.name);
    EXPECT_EQ(CharsetMaxCharSize(k.codePage, true), 1);
  }
}

// On an object that never connected, the version compares as 0.0 and the defaults, parsing and
// refusals are checked.
TEST(PgSQLConnectionUnit, PropertiesAndClosedConnection) {
  auto c = CRCreate<TPgSQLConnection>();
  EXPECT_FALSE(c->VersionIsEqualOrHigher(0, 1));
  EXPECT_TRUE(c->VersionIsEqualOrHigher(0, 0));
  Variant v;
  c->GetProp(propUuidWithBraces, v);
  EXPECT_TRUE(v.AsBoolean());
  c->GetProp(propProtocolVersion, v);
  EXPECT_EQ(v.AsInteger(), pvAuto);
  c->SetProp(propBCDPrecision, Variant(UString(u"18,4")));
  EXPECT_EQ(c->GetBCDPrecision(), 18);
  EXPECT_EQ(c->GetBCDScale(), 4);
  EXPECT_THROW(c->SetProp(propSSLMode, Variant(int32_t(9))), Exception);
  EXPECT_THROW(c->SetProp(propProtocolVersion, Variant(int32_t(7))), Exception);
  // The server name must be set before verify-full, which takes it as the DNS name to check and
  // forces the certificate check.
  c->SetServer(u"db.example");
  c->SetProp(propSSLMode, Variant(int32_t(smVerifyFull)));
  EXPECT_EQ(c->GetSSLOptions().FIdentityDNSName, u"db.example");
  EXPECT_TRUE(c->GetSSLOptions().FForceUseTrustServerCertificate);
  // With Redshift set, asking for pv20 still reports pv30.
  c->SetProp(propRedshiftConnection, Variant(true));
  c->SetProp(propProtocolVersion, Variant(int32_t(pv20)));
  c->GetProp(propProtocolVersion, v);
  EXPECT_EQ(v.AsInteger(), pv30);
  EXPECT_THROW(c->SetCurrentSchema(u"public"), Exception);
  EXPECT_THROW(c->Ping(), Exception);
  c->Disconnect();  // nothing open: nothing happens
}

TEST(PgSQLConnection, AssignConnectSharesTheSession) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectProvider();
  auto shared = CRCreate<TPgSQLConnection>();
  // AssignConnect shares the other connection's protocol object, so both talk to the same backend.
  shared->AssignConnect(c.get());
  EXPECT_TRUE(shared->GetConnected());
  EXPECT_EQ(shared->GetProtocol(), c->GetProtocol());
  EXPECT_EQ(Q(*shared, "SELECT pg_backend_pid()"), std::to_string(c->GetProcessID()));
  // The sharer does not close what it does not own.
  shared->Disconnect();
  EXPECT_EQ(Q(*c, "SELECT 1"), "1");
}

TEST(PgSQLConnection, FieldsAsTextOnTheExtendedRoad) {
  REQUIRE_PG_CLUSTER();
  ProviderOptions o;
  // pv30 sends the query on the extended protocol, where fields can come back in binary or text
  // form.
  o.protocol = pv30;
  auto c = ConnectProvider(o);
  for (bool asText : {false, true}) {
    auto rs = CRCreate<TPgSQLRecordSet>();
    rs->SetConnection(c.get());
    rs->SetProp(propFieldsAsText, Variant(asText));
    rs->SetSQL(u"SELECT 42::int4, 1.5::float8, '2024-01-02'::date");
    rs->Prepare();
    rs->Open();
    auto* f = static_cast<TPgSQLFieldDesc*>(rs->FFields[0]);
    // The text-mode flag of the first field follows the property, and values must read the same
    // either way.
    EXPECT_EQ(f->FIsTextMode, asText);
    void* buf = nullptr;
    rs->AllocRecBuf(buf);
    rs->GetNextRecord(buf);
    Variant v;
    rs->GetFieldAsVariant(rs->FFields[0], buf, v);
    EXPECT_EQ(VariantText(v), "42");
    rs->GetFieldAsVariant(rs->FFields[1], buf, v);
    EXPECT_EQ(VariantText(v), "1.5");
    rs->FreeRecBuf(buf);
    rs->Close();
  }
}
