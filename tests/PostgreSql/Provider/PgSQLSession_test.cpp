// Session set-up against scripted servers: what a modern server no longer
// does (old versions, Redshift, protocol 2.0) and the exact statements sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>

#include "PostgreSql/Provider/PgConsts.h"
#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLConnection.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "support/AllocationTracker.h"
#include "support/FakePgServer.h"
#include "support/PgProviderKit.h"

using namespace kw;
using namespace kwtest;
namespace m = kwtest::pgmsg;

namespace {

// One statement of the client (3.0 'Q') and the simple answer to it.
std::string Query(FakePgConn& c) {
  std::string body = c.Expect('Q');
  return body.substr(0, body.find('\0'));
}

std::string Startup(const std::map<std::string, std::string>& params) {
  std::string s = m::AuthOk();
  for (const auto& [k, v] : params) s += m::ParameterStatus(k, v);
  return s + m::BackendKey(4242, 777) + m::Ready();
}

std::string ShowAnswer(const char* name, const char* value) {
  return m::RowDescription({name}) + m::DataRow({value}) + m::CommandComplete("SHOW") + m::Ready();
}

std::unique_ptr<TPgSQLConnection> Connection(const FakePgServer& s, bool unicode = true) {
  auto c = CRCreate<TPgSQLConnection>();
  c->SetServer(u"127.0.0.1");
  c->SetUsername(u"alice");
  c->SetProp(propPort, Variant(int32_t(s.Port())));
  c->SetProp(propDatabase, Variant(UString(u"db")));
  c->SetProp(propSchema, Variant(UString(u"public")));
  c->SetProp(propUseUnicode, Variant(unicode));
  c->SetProp(propConnectionTimeout, Variant(int32_t(5)));
  return c;
}

const std::map<std::string, std::string> kModern = {{"client_encoding", "UTF8"},           {"DateStyle", "ISO, MDY"},
                                                    {"IntervalStyle", "postgres"},         {"integer_datetimes", "on"},
                                                    {"standard_conforming_strings", "on"}, {"server_version", "15.0"}};

// A server reporting params through the start-up and the version query.
void StartSession(FakePgConn& c, const std::map<std::string, std::string>& params) {
  c.ReadStartup();
  c.Send(Startup(params));
  Query(c);
  c.Send(m::VersionAnswer("PostgreSQL 15.0 on fake"));
}

// A modern server (kModern) through the client's session set-up, up to the
// search path; the statements the client sent after the version query go to
// statements.
void ModernSetUp(FakePgConn& c, std::vector<std::string>* statements = nullptr) {
  StartSession(c, kModern);
  for (;;) {
    std::string q = Query(c);
    if (statements) statements->push_back(q);
    c.Send(q == "show bytea_output" ? ShowAnswer("bytea_output", "hex") : m::CommandComplete("SET") + m::Ready());
    if (q.rfind("SET search_path", 0) == 0) return;
  }
}

}  // namespace

TEST(PgSQLSession, NothingIsSetThatTheServerAlreadyHas) {
  std::vector<std::string> statements;
  FakePgServer server([&](FakePgConn& c) {
    ModernSetUp(c, &statements);
    c.Expect('X');
  });
  auto c = Connection(server);
  c->Connect(UString());
  EXPECT_TRUE(c->GetIntegerDateTimes());
  EXPECT_TRUE(c->GetByteaOutputAsHex());
  c->Disconnect();
  EXPECT_EQ(server.Join(), "");
  EXPECT_EQ(statements, (std::vector<std::string>{"show bytea_output", "SET search_path TO public"}));
}

// A set-up query of one value keeps its first row: a server that answers
// "show bytea_output" with many rows gives its first value, and the rest
// are read away without a row being kept (no allocation per row).
TEST(PgSQLSession, AOneValueQueryKeepsItsFirstRowOnly) {
  constexpr int kRows = 100000;
  const std::string many = m::ManyRowsAnswer("bytea_output", "hex", "escape", kRows);
  FakePgServer server([&](FakePgConn& c) {
    StartSession(c, kModern);
    for (std::string q; q.rfind("SET search_path", 0) != 0;) {
      q = Query(c);
      c.Send(q == "show bytea_output" ? many : m::CommandComplete("SET") + m::Ready());
    }
    c.Expect('X');
  });
  auto c = Connection(server);
  ResetLargestAllocation();
  c->Connect(UString());
  const size_t allocations = AllocationCount();
  EXPECT_TRUE(c->GetByteaOutputAsHex());
  if (AllocationTracking()) {
    EXPECT_LT(allocations, size_t{kRows / 100});
  }
  c->Disconnect();
  EXPECT_EQ(server.Join(), "");
}

TEST(PgSQLSession, OtherSettingsAreChangedAtConnect) {
  std::vector<std::string> statements;
  auto params = kModern;
  params["client_encoding"] = "LATIN1";
  params["DateStyle"] = "German, DMY";
  params["IntervalStyle"] = "sql_standard";
  FakePgServer server([&](FakePgConn& c) {
    StartSession(c, params);
    for (;;) {
      std::string q = Query(c);
      statements.push_back(q);
      c.Send(q == "show bytea_output" ? ShowAnswer("bytea_output", "escape") : m::CommandComplete("SET") + m::Ready());
      if (q.rfind("SET search_path", 0) == 0) break;
    }
    c.Expect('X');
  });
  auto c = Connection(server);
  c->Connect(UString());
  EXPECT_FALSE(c->GetByteaOutputAsHex());
  c->Disconnect();
  EXPECT_EQ(server.Join(), "");
  EXPECT_EQ(statements, (std::vector<std::string>{"SET client_encoding='UTF8'",
                                                  "SET DateStyle TO 'ISO';SET IntervalStyle TO 'postgres'",
                                                  "show bytea_output", "SET search_path TO public"}));
}

// The session's set-up after the version query is part of the connect:
// a server that answers a set-up statement a byte now and then fails the
// connect within its timeout, naming the set-up. Once connected, statements
// are not bound by it.
TEST(PgSQLSession, ConnectionTimeoutBoundsTheSessionSetUp) {
  const std::string text(100, 'x');  // 10 s at the trickle's pace
  auto params = kModern;
  params["client_encoding"] = "LATIN1";
  params["DateStyle"] = "German, DMY";
  const char* const kSlow[] = {"SET client_encoding", "SET DateStyle", "show bytea_output", "SET search_path", nullptr};
  for (const char* slow : kSlow) {
    SCOPED_TRACE(slow ? slow : "none");
    FakePgServer server([&](FakePgConn& c) {
      StartSession(c, params);
      for (;;) {
        const std::string q = Query(c);
        if (slow && q.rfind(slow, 0) == 0) return c.Trickle(m::Error({{'S', "NOTICE"}, {'M', text}}, 'N'));
        if (q == "SELECT 1") {
          // Longer than the connection timeout.
          c.PeerClosed(1500);
          c.Send(m::RowDescription({"x"}) + m::DataRow({"1"}) + m::CommandComplete("SELECT 1") + m::Ready());
          c.Expect('X');
          return;
        }
        c.Send(q == "show bytea_output" ? ShowAnswer("bytea_output", "hex") : m::CommandComplete("SET") + m::Ready());
      }
    });
    auto c = Connection(server);
    c->SetProp(propConnectionTimeout, Variant(int32_t(1)));
    const auto start = std::chrono::steady_clock::now();
    std::string failure;
    try {
      c->Connect(UString());
    } catch (const Exception& e) {
      failure = Utf16ToUtf8(e.Message());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    if (slow) {
      EXPECT_EQ(failure, "Connection timed out after 1 s while the server was answering the session's set-up queries");
      EXPECT_FALSE(c->GetConnected());
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(ProviderRows(*c, u"SELECT 1"), (std::vector<std::string>{"1"}));
      c->Disconnect();
    }
    EXPECT_EQ(server.Join(), "");
  }
}

TEST(PgSQLSession, OldServerBranches) {
  // 8.0: UNICODE is the name of the encoding, integer_datetimes may need a
  // question, bytea_output and IntervalStyle do not exist yet.
  std::vector<std::string> statements;
  FakePgServer server([&](FakePgConn& c) {
    c.ReadStartup();
    c.Send(Startup({{"client_encoding", "SQL_ASCII"}, {"DateStyle", "ISO, MDY"}}));
    Query(c);
    c.Send(m::VersionAnswer("PostgreSQL 8.0.26 on x86_64-pc-linux-gnu"));
    for (;;) {
      std::string q = Query(c);
      statements.push_back(q);
      c.Send(q == "show integer_datetimes" ? ShowAnswer("integer_datetimes", "off")
                                           : m::CommandComplete("SET") + m::Ready());
      if (q.rfind("SET search_path", 0) == 0) break;
    }
    c.Expect('X');
  });
  auto c = Connection(server);
  c->Connect(UString());
  EXPECT_EQ(c->GetMajorServerVersion(), 8);
  EXPECT_FALSE(c->GetIntegerDateTimes());
  EXPECT_FALSE(c->GetByteaOutputAsHex());
  c->Disconnect();
  EXPECT_EQ(server.Join(), "");
  EXPECT_EQ(statements, (std::vector<std::string>{"SET client_encoding='UNICODE'", "show integer_datetimes",
                                                  "SET search_path TO public"}));
}

TEST(PgSQLSession, RedshiftIsRefused) {
  FakePgServer server([&](FakePgConn& c) {
    c.ReadStartup();
    c.Send(Startup(kModern));
    Query(c);
    c.Send(m::VersionAnswer("PostgreSQL 8.0.2 on i686-pc-linux-gnu, compiled by GCC gcc (GCC) 3.4.2, Redshift 1.0.1"));
    if (!c.PeerClosed()) throw std::runtime_error("the session was not closed");
  });
  auto c = Connection(server);
  try {
    c->Connect(UString());
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Redshift servers are not supported");
  }
  EXPECT_FALSE(c->GetConnected());
  EXPECT_EQ(server.Join(), "");
  EXPECT_NE(server.Received()[0].find('X'), std::string::npos);  // a Terminate before the close
}

namespace {

// Protocol 2.0 messages carry no length.
std::string Row20(const std::vector<const char*>& values) {
  std::string bitmap((values.size() + 7) / 8, '\0');
  std::string data;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    bitmap[i / 8] = char(uint8_t(bitmap[i / 8]) | (0x80 >> (i % 8)));
    data += m::Int32(int32_t(std::strlen(values[i]) + 4)) + values[i];
  }
  return "D" + bitmap + data;
}

// Columns of the given type OIDs (text when none are given).
std::string Desc20(const std::vector<std::string>& names, const std::vector<int32_t>& oids = {}) {
  std::string s = "T" + m::Int16(int(names.size()));
  for (size_t i = 0; i < names.size(); ++i)
    s += m::Str(names[i]) + m::Int32(oids.empty() ? 25 : oids[i]) + m::Int16(-1) + m::Int32(-1);
  return s;
}

// A string up to its NUL, as a 2.0 query carries its text.
std::string CString20(FakePgConn& c) {
  std::string q;
  for (std::string ch; (ch = c.ReadBytes(1)) != std::string(1, '\0');) q += ch;
  return q;
}

std::string Query20(FakePgConn& c) {
  if (c.ReadBytes(1) != "Q") throw std::runtime_error("expected a query");
  return CString20(c);
}

std::string Select20(const std::vector<std::string>& names, const std::vector<std::vector<const char*>>& rows,
                     const std::vector<int32_t>& oids = {}) {
  std::string s = "Pblank" + std::string(1, '\0') + Desc20(names, oids);
  for (const auto& r : rows) s += Row20(r);
  return s + "C" + m::Str("SELECT") + "Z";
}

// A protocol 2.0 server (of version 7.4 unless told): the start-up, then
// each statement up to the client's Terminate answered by answer(statement),
// an empty answer meaning a command that returns no rows.
void Serve20(FakePgConn& c, const std::function<std::string(const std::string&)>& answer,
             const std::string& version = "7.4.30") {
  c.ReadBytes(296);
  c.Send("R" + m::Int32(0) + "K" + m::Int32(99) + m::Int32(5) + "Z");
  bool versionAsked = false;
  for (;;) {
    const std::string type = c.ReadBytes(1);
    if (type == "X") return;
    if (type != "Q") throw std::runtime_error("expected a query");
    const std::string q = CString20(c);
    if (!versionAsked) {
      versionAsked = true;
      c.Send(Select20({"version"}, {{("PostgreSQL " + version + " on i686").c_str()}}));
      continue;
    }
    const std::string a = answer(q);
    c.Send(a.empty() ? "C" + m::Str("SET") + "Z" : a);
  }
}

}  // namespace

TEST(PgSQLSession, Protocol20Session) {
  std::vector<std::string> statements;
  FakePgServer server([&](FakePgConn& c) {
    Serve20(c, [&](const std::string& q) {
      statements.push_back(q);
      return q.rfind("SELECT", 0) == 0 ? Select20({"a", "b"}, {{"1", "x"}, {"2", nullptr}}) : std::string();
    });
  });
  auto c = Connection(server);
  c->SetProp(propProtocolVersion, Variant(int32_t(pv20)));
  c->Connect(UString());
  EXPECT_EQ(ProviderRows(*c, u"SELECT a, b FROM t"), (std::vector<std::string>{"1", "x", "2", "<null>"}));
  TCRTransaction* t = c->GetInternalTransaction();
  t->StartTransaction();
  EXPECT_TRUE(c->GetInTransaction());
  t->Commit();
  EXPECT_FALSE(c->GetInTransaction());
  c->Disconnect();
  EXPECT_EQ(server.Join(), "");
  EXPECT_EQ(statements, (std::vector<std::string>{"SET client_encoding='UNICODE'", "SET DateStyle TO 'ISO'",
                                                  "SET search_path TO public", "SELECT a, b FROM t",
                                                  "BEGIN; SET TRANSACTION ISOLATION LEVEL READ COMMITTED", "COMMIT"}));
}

// Protocol 2.0 reports no transaction status: the transaction object's own
// record decides. A COMMIT the server answers with ROLLBACK fails and ends
// the transaction; a session lost inside a transaction leaves it lost, so
// nothing runs or connects until Rollback, which sends nothing.
TEST(PgSQLSession, Protocol20TransactionEndsAndLoss) {
  std::vector<std::string> statements;
  auto startup = [](FakePgConn& c) {
    c.ReadBytes(296);
    c.Send("R" + m::Int32(0) + "K" + m::Int32(99) + m::Int32(5) + "Z");
    Query20(c);
    c.Send(Select20({"version"}, {{"PostgreSQL 7.4.30 on i686"}}));
  };
  FakePgServer server({[&](FakePgConn& c) {
                         startup(c);
                         for (;;) {
                           const std::string q = Query20(c);
                           statements.push_back(q);
                           if (q.rfind("INSERT", 0) == 0) break;
                           c.Send("C" + m::Str(q == "COMMIT" ? "ROLLBACK" : "SET") + "Z");
                         }
                         c.Close();  // the session dies inside the transaction
                       },
                       [&](FakePgConn& c) {
                         startup(c);
                         for (;;) {
                           const std::string q = Query20(c);
                           statements.push_back(q);
                           const bool insert = q.rfind("INSERT", 0) == 0;
                           c.Send("C" + m::Str(insert ? "INSERT 0 1" : "SET") + "Z");
                           if (insert) break;
                         }
                         c.ReadBytes(1);  // Terminate
                       }});
  auto c = Connection(server);
  c->SetProp(propProtocolVersion, Variant(int32_t(pv20)));
  c->Connect(UString());
  TCRTransaction* t = c->GetInternalTransaction();
  t->StartTransaction();
  try {
    t->Commit();
    ADD_FAILURE() << "the commit succeeded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), SCommitRolledBack);
  }
  EXPECT_FALSE(t->GetInTransaction());
  EXPECT_FALSE(c->GetInTransaction());

  t->StartTransaction();
  EXPECT_THROW(c->ExecuteSQL(u"INSERT INTO t VALUES (1)"), EPgError);
  EXPECT_FALSE(c->GetConnected());
  EXPECT_TRUE(t->GetLost());
  EXPECT_TRUE(t->GetInTransaction());
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"connect", [&] { c->Connect(UString()); }},
      {"statement", [&] { c->ExecuteSQL(u"INSERT INTO t VALUES (2)"); }},
      {"savepoint", [&] { t->Savepoint(u"s"); }},
      {"begin", [&] { t->StartTransaction(); }},
      {"commit", [&] { t->Commit(); }},
  };
  for (const auto& [what, call] : refused) {
    try {
      call();
      ADD_FAILURE() << what << " went through";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), SLostTransaction) << what;
    }
  }
  t->Rollback();
  EXPECT_FALSE(t->GetInTransaction());
  c->Connect(UString());
  c->ExecuteSQL(u"INSERT INTO t VALUES (3)");
  c->Disconnect();
  EXPECT_EQ(server.Join(), "");
  const std::vector<std::string> setup = {"SET client_encoding='UNICODE'", "SET DateStyle TO 'ISO'",
                                          "SET search_path TO public"};
  std::vector<std::string> want = setup;
  for (const char* s : {"BEGIN; SET TRANSACTION ISOLATION LEVEL READ COMMITTED", "COMMIT",
                        "BEGIN; SET TRANSACTION ISOLATION LEVEL READ COMMITTED", "INSERT INTO t VALUES (1)"})
    want.push_back(s);
  want.insert(want.end(), setup.begin(), setup.end());
  want.push_back("INSERT INTO t VALUES (3)");
  EXPECT_EQ(statements, want);
}

// Values under protocol 2.0 are text: the infinities, the last
// microseconds of 9999 and the end of the day (24:00:00) read as the
// record's limits there too, and other values' microseconds are cut to the
// millisecond as well.
TEST(PgSQLSession, Protocol20DateTimeLimits) {
  setenv("TZ", "UTC", 1);
  tzset();
  FakePgServer server([&](FakePgConn& c) {
    Serve20(c, [&](const std::string& q) {
      if (q.rfind("SELECT", 0) != 0) return std::string();
      return Select20({"d", "nd", "ts", "nts", "last", "lasttz", "leap", "t", "end", "endtz"},
                      {{"infinity", "-infinity", "infinity", "-infinity", "9999-12-31 23:59:59.9996",
                        "9999-12-31 23:59:59.999999+00", "2024-02-29 23:59:59.9995+00", "23:59:59.9995", "24:00:00",
                        "24:00:00+05:30"}},
                      {1082, 1082, 1114, 1114, 1114, 1184, 1184, 1083, 1083, 1266});
    });
  });
  auto c = Connection(server);
  c->SetProp(propProtocolVersion, Variant(int32_t(pv20)));
  c->Connect(UString());
  EXPECT_EQ(ProviderRows(*c, u"SELECT d, nd, ts, nts, last, lasttz, leap, t, end, endtz FROM t"),
            (std::vector<std::string>{"9999-12-31 00:00:00.000", "0001-01-01 00:00:00.000", "9999-12-31 23:59:59.999",
                                      "0001-01-01 00:00:00.000", "9999-12-31 23:59:59.999", "9999-12-31 23:59:59.999",
                                      "2024-02-29 23:59:59.999", "1899-12-30 23:59:59.999", "1899-12-30 23:59:59.999",
                                      "1899-12-30 23:59:59.999"}));
  c->Disconnect();
  EXPECT_EQ(server.Join(), "");
  unsetenv("TZ");
  tzset();
}

// A value the record cannot hold fails its statement with the converter's
// message under protocol 2.0 as under 3.0, and the rest of the result is read
// away (a row has no length, but its values do): the connection stays
// usable, wherever in the row and the result the value stands.
TEST(PgSQLSession, Protocol20RefusedValueLeavesTheConnectionUsable) {
  setenv("TZ", "UTC", 1);
  tzset();
  const char* beyond = "9999-12-31 23:00:00-05";  // 10000-01-01 in UTC
  const struct {
    const char* Name;
    std::vector<std::string> Columns;
    std::vector<int32_t> Oids;
    std::vector<std::vector<const char*>> Rows;
  } cases[] = {
      {"alone, in the middle row", {"t"}, {1184}, {{"2000-01-01 00:00:00+00"}, {beyond}, {"2000-01-01 00:00:00+00"}}},
      {"before other values",
       {"t", "s", "n", "i"},
       {1184, 25, 25, 23},
       {{beyond, "after it", nullptr, "7"}, {"2000-01-01 00:00:00+00", "x", "y", "8"}}},
      {"between values, in the last row",
       {"i", "t", "s"},
       {23, 1184, 25},
       {{"1", "2000-01-01 00:00:00+00", "a"}, {"2", beyond, "b"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    std::vector<std::string> statements;
    FakePgServer server([&](FakePgConn& c) {
      Serve20(c, [&](const std::string& q) {
        statements.push_back(q);
        if (q == "SELECT refused") return Select20(k.Columns, k.Rows, k.Oids);
        if (q == "SELECT 42") return Select20({"x"}, {{"42"}}, {23});
        return std::string();
      });
    });
    auto c = Connection(server);
    c->SetProp(propProtocolVersion, Variant(int32_t(pv20)));
    c->Connect(UString());
    try {
      ProviderRows(*c, u"SELECT refused");
      ADD_FAILURE() << "the value was read";
    } catch (const Exception& e) {
      EXPECT_EQ(Utf16ToUtf8(e.Message()).rfind("Value 10000-01-01 04:00:00", 0), 0u) << Utf16ToUtf8(e.Message());
    }
    EXPECT_TRUE(c->GetConnected());
    EXPECT_EQ(ProviderRows(*c, u"SELECT 42"), std::vector<std::string>{"42"});
    c->Disconnect();
    EXPECT_EQ(server.Join(), "");
    ASSERT_GE(statements.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(statements.end() - 2, statements.end()),
              (std::vector<std::string>{"SELECT refused", "SELECT 42"}));
  }
  unsetenv("TZ");
  tzset();
}

// A result may have no columns (SELECT FROM t gives rows of none); a row that
// brings values to such a result breaks the wire format, as any other count
// that differs from the description does, whether its values are read or not.
TEST(PgSQLSession, RowsWithValuesInAResultWithoutColumnsAreAViolation) {
  FakePgServer server([&](FakePgConn& c) {
    ModernSetUp(c);
    if (Query(c) != "SELECT FROM t") throw std::runtime_error("expected the statement without columns");
    c.Send(m::RowDescription({}) + m::DataRow({}) + m::DataRow({}) + m::CommandComplete("SELECT 2") + m::Ready());
    if (Query(c) != "SELECT x") throw std::runtime_error("expected the second statement");
    c.Send(m::RowDescription({}) + m::DataRow({"x"}) + m::CommandComplete("SELECT 1") + m::Ready());
    if (!c.PeerClosed()) throw std::runtime_error("client kept the socket open");
  });
  auto c = Connection(server);
  c->Connect(UString());
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(c.get());
  cmd->SetSQL(u"SELECT FROM t");
  cmd->Execute();
  cmd->SetSQL(u"SELECT x");
  try {
    cmd->Execute();
    ADD_FAILURE() << "a row of one value in a result of none was taken";
  } catch (const EPgError& e) {
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_EQ(e.Kind(), TPgErrorKind::ekProtocol);
    EXPECT_NE(e.Message().find(u"column count differs"), UString::npos) << Utf16ToUtf8(e.Message());
  }
  EXPECT_FALSE(c->GetConnected());
  EXPECT_EQ(server.Join(), "");
}

namespace {

// A record set read block by block (FetchAll off, forward only), as the
// driver reads one.
struct BlockReader {
  std::unique_ptr<TPgSQLRecordSet> rs = CRCreate<TPgSQLRecordSet>();
  void* buf = nullptr;
  BlockReader(TPgSQLConnection& c, const UString& sql) {
    rs->SetConnection(&c);
    rs->SetProp(propFlatBuffers, Variant(false));
    rs->SetProp(propFetchAll, Variant(false));
    rs->SetProp(propUniDirectional, Variant(true));
    rs->SetProp(propFetchRows, Variant(int32_t(25)));
    rs->SetSQL(sql);
    rs->Open();
    rs->AllocRecBuf(buf);
  }
  ~BlockReader() { rs->FreeRecBuf(buf); }
  // The next row's values joined by blanks; nullopt past the last row.
  std::optional<std::string> Next() {
    rs->GetNextRecord(buf);
    if (rs->GetEOF()) return std::nullopt;
    std::string row;
    for (int32_t i = 0; i < rs->FFields.Count(); ++i) {
      Variant v;
      rs->GetFieldAsVariant(rs->FFields[i], buf, v);
      row += (i ? " " : "") + VariantText(v);
    }
    return row;
  }
};

// A protocol 2.0 connection to the server, connected.
std::unique_ptr<TPgSQLConnection> Connected20(const FakePgServer& s) {
  auto c = Connection(s);
  c->SetProp(propProtocolVersion, Variant(int32_t(pv20)));
  c->Connect(UString());
  return c;
}

// Runs body outside a transaction, then inside one (committed after it).
void OutsideAndInsideATransaction(TPgSQLConnection& c, const std::function<void()>& body) {
  for (bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "outside a transaction");
    if (inTransaction) c.GetInternalTransaction()->StartTransaction();
    body();
    if (inTransaction) c.GetInternalTransaction()->Commit();
  }
}

}  // namespace

// Protocol 2.0 reports no transaction status: SQL text the caller runs
// inside the transaction ends it here too when the server reported an end
// and the text leaves no transaction open, as 3.0's status would say.
TEST(PgSQLSession, Protocol20SqlTextEndsTheTransaction) {
  const struct {
    const char* Text;
    std::vector<const char*> Tags;  // the server's answer, statement by statement
    bool Ends;
  } cases[] = {
      {"COMMIT", {"COMMIT"}, true},
      {"end work", {"COMMIT"}, true},
      {"ROLLBACK", {"ROLLBACK"}, true},
      {" Abort Transaction; ", {"ROLLBACK"}, true},
      {"INSERT INTO t VALUES (1); COMMIT", {"INSERT 0 1", "COMMIT"}, true},
      {"ROLLBACK AND NO CHAIN", {"ROLLBACK"}, true},
      {"PREPARE TRANSACTION 'p'", {"PREPARE TRANSACTION"}, true},
      {"COMMIT AND CHAIN", {"COMMIT"}, false},
      {"ROLLBACK TO SAVEPOINT s", {"ROLLBACK"}, false},
      {"ROLLBACK WORK TO SAVEPOINT s", {"ROLLBACK"}, false},
      {"rollback transaction to s", {"ROLLBACK"}, false},
      {"COMMIT WORK AND CHAIN", {"COMMIT"}, false},
      {"COMMIT; BEGIN", {"COMMIT", "BEGIN"}, false},
      {"SELECT 'COMMIT'", {"SELECT"}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Text);
    FakePgServer server([&](FakePgConn& c) {
      Serve20(c, [&](const std::string& q) {
        std::string answer;
        if (q == k.Text)
          for (const char* tag : k.Tags) answer += "C" + m::Str(tag);
        return answer.empty() ? answer : answer + "Z";
      });
    });
    auto c = Connected20(server);
    TCRTransaction* t = c->GetInternalTransaction();
    t->StartTransaction();
    auto cmd = CRCreate<TPgSQLCommand>();
    cmd->SetConnection(c.get());
    cmd->SetSQL(Utf8ToUtf16(k.Text));
    cmd->Execute();
    EXPECT_EQ(t->GetInTransaction(), !k.Ends);
    EXPECT_EQ(c->GetInTransaction(), !k.Ends);
    // A transaction still open commits; an ended one can begin again.
    if (k.Ends) t->StartTransaction();
    t->Commit();
    cmd.reset();
    c->Disconnect();
    EXPECT_EQ(server.Join(), "");
  }
}

// Protocol 2.0 sends a result whole. Read in blocks, the rows still arriving
// when another statement needs the session go into the reader's store: the
// reader gets every row, inside a transaction and outside one.
TEST(PgSQLSession, Protocol20BlockReaderKeepsItsRowsWhileAnotherStatementRuns) {
  std::vector<std::string> texts;
  for (int i = 1; i <= 60; ++i) texts.push_back(std::to_string(i));
  std::vector<std::vector<const char*>> rows;
  for (const std::string& t : texts) rows.push_back({t.c_str()});
  std::vector<std::string> statements;
  FakePgServer server([&](FakePgConn& c) {
    Serve20(c, [&](const std::string& q) {
      statements.push_back(q);
      if (q.rfind("VALUES", 0) == 0) return Select20({"column1"}, rows, {23});
      if (q == "SELECT 1") return Select20({"one"}, {{"1"}}, {23});
      return std::string();
    });
  });
  auto c = Connected20(server);
  OutsideAndInsideATransaction(*c, [&] {
    BlockReader r(*c, u"VALUES (1), (2)");
    int64_t count = 0, sum = 0;
    while (std::optional<std::string> row = r.Next()) {
      ++count;
      sum += std::stoll(*row);
      if (count == 10) {
        EXPECT_EQ(c->QueryValue(u"SELECT 1"), u"1");
      }
    }
    EXPECT_EQ(count, 60);
    EXPECT_EQ(sum, 1830);
  });
  c->Disconnect();
  EXPECT_EQ(server.Join(), "");
  const std::vector<std::string> asked(statements.end() - 6, statements.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"VALUES (1), (2)", "SELECT 1",
                                             "BEGIN; SET TRANSACTION ISOLATION LEVEL READ COMMITTED", "VALUES (1), (2)",
                                             "SELECT 1", "COMMIT"}));
}

// Read with FetchAll off, a text of several statements shows its last
// result, as with FetchAll on: it is read whole on the connection's own
// session, never declared as one cursor (protocol 2.0, which sends the
// results one after the other, inside a transaction and outside one).
TEST(PgSQLSession, Protocol20TextOfSeveralStatementsShowsItsLastResult) {
  const std::string text = "select 1, 2; select 3";
  FakePgServer server([&](FakePgConn& c) {
    Serve20(c, [&](const std::string& q) {
      if (q != text) return std::string();
      const std::string first = Select20({"a", "b"}, {{"1", "2"}}, {23, 23});
      return first.substr(0, first.size() - 1) + Select20({"c"}, {{"3"}}, {23});
    });
  });
  auto c = Connected20(server);
  OutsideAndInsideATransaction(*c, [&] {
    BlockReader r(*c, Utf8ToUtf16(text));
    std::vector<std::string> rows;
    while (std::optional<std::string> row = r.Next()) rows.push_back(*row);
    EXPECT_EQ(rows, std::vector<std::string>{"3"});
  });
  c->Disconnect();
  EXPECT_EQ(server.Join(), "");
}

// A further result the text did not show (the server's answer has two where
// the text reads as one statement) is never read into the columns of the
// first: the reader fails after the first result's rows.
TEST(PgSQLSession, ABlockReaderRefusesAResultAfterItsOwn) {
  FakePgServer server([&](FakePgConn& c) {
    ModernSetUp(c);
    if (Query(c) != "VALUES (1, 2)") throw std::runtime_error("expected the statement");
    c.Send(m::RowDescription({"a", "b"}, 23) + m::DataRow({"1", "2"}) + m::CommandComplete("SELECT 1") +
           m::RowDescription({"c"}, 23) + m::DataRow({"3"}) + m::CommandComplete("SELECT 1") + m::Ready());
    c.Expect('X');
  });
  auto c = Connection(server);
  c->Connect(UString());
  {
    BlockReader r(*c, u"VALUES (1, 2)");
    EXPECT_EQ(r.Next(), std::optional<std::string>("1 2"));
    try {
      const std::optional<std::string> row = r.Next();
      ADD_FAILURE() << "read on: " << row.value_or("the end");
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), SSeveralResults);
    }
  }
  c->Disconnect();
  EXPECT_EQ(server.Join(), "");
}

// Protocol 2.0 reports no transaction status, so a transaction that SQL
// text ended and began again ("COMMIT; BEGIN", ROLLBACK TO SAVEPOINT) shows
// only in the command tags. A cursor's reader then asks the server whether
// its cursor is still open (pg_cursors, from 8.2) before it fetches again;
// before 8.2 such an end is the cursor's end. A cursor that is gone fails
// its reader without a FETCH that would abort the transaction now open.
TEST(PgSQLSession, Protocol20ACursorOfATransactionEndedByText) {
  const struct {
    const char* Version;
    const char* End;
    const char* Open;  // pg_cursors' answer; none before 8.2
    bool ReadsOn;
  } cases[] = {
      {"7.4.30", "COMMIT; BEGIN", nullptr, false},
      {"8.4.22", "COMMIT; BEGIN", "0", false},
      {"8.4.22", "ROLLBACK TO SAVEPOINT s", "1", true},
      {"8.4.22", "SELECT 1", nullptr, true},
  };
  std::vector<std::string> texts;
  for (int i = 1; i <= 30; ++i) texts.push_back(std::to_string(i));
  const auto rows = [&](int from, int to) {
    std::vector<std::vector<const char*>> r;
    for (int i = from; i < to; ++i) r.push_back({texts[size_t(i)].c_str()});
    return r;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Version) + ", " + k.End);
    std::vector<std::string> statements;
    FakePgServer server([&](FakePgConn& c) {
      Serve20(
          c,
          [&](const std::string& q) -> std::string {
            statements.push_back(q);
            const std::string declared = "Pblank" + std::string(1, '\0') + "C" + m::Str("DECLARE CURSOR");
            if (q.rfind("DECLARE", 0) == 0) return declared + Select20({"g"}, rows(0, 25), {23});
            if (q.rfind("FETCH", 0) == 0) return Select20({"g"}, rows(25, 30), {23});
            if (q.find("pg_cursors") != std::string::npos) return Select20({"count"}, {{k.Open}}, {20});
            if (q == "SELECT 1") return Select20({"one"}, {{"1"}}, {23});
            if (q == k.End) {
              std::string tags;
              for (const char* tag : {"COMMIT", "BEGIN", "ROLLBACK"})
                if (q.find(tag) != std::string::npos) tags += "C" + m::Str(tag);
              return tags + "Z";
            }
            return std::string();
          },
          k.Version);
    });
    auto c = Connected20(server);
    TCRTransaction* t = c->GetInternalTransaction();
    t->StartTransaction();
    int count = 0;
    std::string failure;
    {
      BlockReader r(*c, u"SELECT g FROM t");
      try {
        while (r.Next()) {
          if (++count == 1) c->ExecuteSQL(Utf8ToUtf16(k.End));
        }
      } catch (const Exception& e) {
        failure = Utf16ToUtf8(e.Message());
      }
    }
    t->Commit();
    c->Disconnect();
    EXPECT_EQ(server.Join(), "");
    EXPECT_EQ(count, k.ReadsOn ? 30 : 25);
    EXPECT_EQ(failure, k.ReadsOn ? "" : Utf16ToUtf8(SCursorEndedWithTransaction));
    const auto sent = [&](const char* prefix) {
      return std::count_if(statements.begin(), statements.end(),
                           [&](const std::string& q) { return q.find(prefix) != std::string::npos; });
    };
    EXPECT_EQ(sent("FETCH FORWARD"), k.ReadsOn ? 2 : 1);  // the DECLARE's own, then the next block's
    EXPECT_EQ(sent("pg_cursors"), k.Open ? 1 : 0);
  }
}
