// Protocol 2.0 against a scripted server (a modern server only refuses it).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "PostgreSql/Protocol/PgCrypt.h"
#include "PostgreSql/Protocol/PgSQLProtocol20.h"
#include "support/AllocationTracker.h"
#include "support/FakePgServer.h"
#include "support/PgProtocolKit.h"
#include "support/PgTestEnv.h"

using namespace kw;
using namespace kwtest;
namespace m = kwtest::pgmsg;

namespace {

// 2.0 backend messages carry no length.
std::string Row(const std::vector<const char*>& values) {
  // Builds a 2.0 DataRow: a bitmap with one bit per column, most significant bit first, where a
  // set bit marks a present value, then each present value as a four-byte length and its bytes;
  // nine columns need (9 + 7) / 8 = 2 bitmap bytes.
  std::string bitmap((values.size() + 7) / 8, '\0');
  std::string data;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    // Column i sets bit 0x80 >> (i % 8) of byte i / 8; column 8, for example, sets 0x80 in the
    // second byte.
    bitmap[i / 8] = char(uint8_t(bitmap[i / 8]) | (0x80 >> (i % 8)));
    // The length counts its own four bytes, so "nine" is sent with 8 and the empty string with 4,
    // which keeps it apart from a null.
    data += m::Int32(int32_t(std::strlen(values[i]) + 4)) + values[i];
  }
  return "D" + bitmap + data;
}

std::string Desc(const std::vector<std::string>& names) {
  // Builds a RowDescription: a 16-bit column count, then for each column its zero-terminated name
  // and the same fixed type, size and modifier fields.
  std::string s = "T" + m::Int16(int(names.size()));
  for (const auto& n : names) s += m::Str(n) + m::Int32(25) + m::Int16(-1) + m::Int32(-1);
  return s;
}

const std::string kReady = "Z";
// Login success with code 0, then the backend key message carrying 99 as the process id and 5 as
// the key, then ReadyForQuery; the tests check GetBackendPID() against 99.
const std::string kStartupDone = "R" + m::Int32(0) + "K" + m::Int32(99) + m::Int32(5) + kReady;

// Reads one simple query: a 'Q' byte, then text up to its zero byte, which is dropped. Anything
// other than 'Q' throws inside the script.
std::string ReadQuery(FakePgConn& c) {
  if (c.ReadBytes(1) != "Q") throw std::runtime_error("expected a query");
  std::string q;
  for (std::string ch; (ch = c.ReadBytes(1)) != std::string(1, '\0');) q += ch;
  return q;
}

// Completes a whole 2.0 login and answers the client's first query, the version query, with a
// portal name, a one-column description, one row and a completion. The client takes 7.2 as its
// server version from that row.
void Accept20(FakePgConn& c, std::string* startup = nullptr) {
  // The 2.0 start-up packet has a fixed size of 296 bytes, so the fake server reads it without
  // parsing a length.
  std::string s = c.ReadBytes(296);
  if (startup) *startup = s;
  c.Send(kStartupDone);
  ReadQuery(c);
  c.Send("Pblank" + std::string(1, '\0') + Desc({"version"}) + Row({"PostgreSQL 7.2.8 on i686"}) + "C" +
         m::Str("SELECT") + kReady);
}

std::unique_ptr<TPgSQLProtocol20> Connect20(FakePgServer& s, const UString& db = u"db", const UString& pw = u"") {
  auto p = std::make_unique<TPgSQLProtocol20>();
  p->Connect(u"127.0.0.1", s.Port(), 5, db, u"alice", pw, u"ignored", ivIPv4);
  p->SetTimeout(5);
  return p;
}

}  // namespace

TEST(PgSQLProtocol20, StartupPacketAndNullBitmap) {
  std::string startup;
  FakePgServer server([&](FakePgConn& c) {
    Accept20(c, &startup);
    ReadQuery(c);
    c.Send(Desc({"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"}) +
           Row({"1", "2", nullptr, "4", "", "6", "7", "8", nullptr}) +
           Row({"a", "b", "c", "d", "e", "f", "g", "h", "nine"}) + "C" + m::Str("SELECT") + kReady);
  });
  // 70 bytes of database name (with a two-byte character across byte 64).
  UString db = Utf8ToUtf16(std::string(63, 'd') + "\xc3\xa9" + std::string(5, 'e'));
  // The database field is 64 bytes with a closing zero. The é takes the 64th and 65th bytes, so it
  // cannot fit whole and is dropped together with everything after it.
  auto p = Connect20(server, db);
  EXPECT_EQ(p->FMajorServerVersion, 7);
  EXPECT_EQ(p->FMinorServerVersion, 2);
  EXPECT_EQ(p->GetBackendPID(), 99);
  auto v = RunQuery(*p, u"select");
  // The first row's bitmap is 0xDF then 0x00, with columns 3 and 9 absent. RunQuery shows them as
  // "<null>", while the empty fifth value stays "".
  EXPECT_EQ(v, (std::vector<std::string>{"1", "2", "<null>", "4", "", "6", "7", "8", "<null>", "a", "b", "c", "d", "e",
                                         "f", "g", "h", "nine"}));
  server.Join();
  ASSERT_EQ(startup.size(), 296u);
  // The packet begins with its length, 296, then 131072, which is 2 << 16.
  EXPECT_EQ(startup.substr(0, 8), m::Int32(296) + m::Int32(131072));
  // Cut at 64 bytes without splitting the character: 63 'd' and a zero byte.
  EXPECT_EQ(startup.substr(8, 64), std::string(63, 'd') + '\0');
  // The user field starts at 8 + 64 = 72 and holds "alice" with its zero byte.
  EXPECT_EQ(startup.substr(72, 6), std::string("alice\0", 6));
  EXPECT_EQ(startup.find("ignored"), std::string::npos);
}

TEST(PgSQLProtocol20, ErrorsPingAndNotifications) {
  FakePgServer server([](FakePgConn& c) {
    Accept20(c);
    ReadQuery(c);
    // In 2.0, notices and errors are plain text. The client removes the severity prefix and the
    // trailing newline, and the notice reaches FOnNotice before the error is raised.
    c.Send("N" + m::Str("NOTICE:  careful\n") + "E" + m::Str("ERROR:  no such thing\n") + kReady);
    if (!ReadQuery(c).empty()) throw std::runtime_error("ping is an empty query");
    c.Send("I" + std::string(1, '\0') + kReady);
    ReadQuery(c);
    // A 2.0 notification carries a process id and a channel but no payload. The payload is preset
    // to "x" so the test can see it replaced by an empty string.
    c.Send("A" + m::Int32(77) + m::Str("chan") + "C" + m::Str("NOTIFY") + kReady);
    ReadQuery(c);
    // A FATAL text followed by the peer closing must raise a fatal error and leave the client
    // disconnected.
    c.Send("E" + m::Str("FATAL:  terminating connection\n"));
    c.PeerClosed();
  });
  auto p = Connect20(server);
  std::vector<std::string> notices;
  p->FOnNotice = [&](TPgErrors& l) {
    for (int32_t i = 0; i < l.Count(); ++i) notices.push_back(Utf16ToUtf8(l.GetError(i)->Message()));
  };
  EPgError e = Raised([&] { RunQuery(*p, u"bad"); });
  EXPECT_EQ(e.Severity(), TPgSeverity::sError);
  EXPECT_EQ(e.Message(), u"no such thing");
  EXPECT_EQ(notices, std::vector<std::string>{"careful"});
  p->Ping(true);
  EXPECT_EQ(p->ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(p->Net().GetReadBufferAvailable(), 0);
  UString payload = u"x";
  int32_t pid = 0;
  p->FOnNotification = [&](const UString&, int32_t from, const UString& pl) {
    payload = pl;
    pid = from;
  };
  RunQuery(*p, u"notify");
  EXPECT_EQ(pid, 77);
  EXPECT_EQ(payload, u"");
  EPgError fatal = Raised([&] { RunQuery(*p, u"x"); });
  EXPECT_TRUE(fatal.IsFatalError());
  EXPECT_FALSE(p->Connected());
  EXPECT_EQ(server.Join(), "");
}

TEST(PgSQLProtocol20, PasswordPackets) {
  uint8_t salt[4] = {9, 8, 7, 6};
  // Each script asks for one password method and checks the packet that comes back. Code 3 has no
  // salt, code 4 carries a two-byte salt and code 5 a four-byte salt.
  auto script = [](int32_t code, std::string saltBytes, std::string expected) {
    return [=](FakePgConn& c) {
      c.ReadBytes(296);
      c.Send("R" + m::Int32(code) + saltBytes);
      std::string len = c.ReadBytes(4);
      // Only the low length byte is used, which holds because these packets are shorter than 256
      // bytes.
      std::string body = c.ReadBytes(size_t(uint8_t(len[3])) - 4);
      // The length counts itself, the text and a zero byte; "password" gives 4 + 8 + 1 = 13.
      if (len != m::Int32(int32_t(expected.size() + 5)) || body != expected + '\0')
        throw std::runtime_error("bad password packet: " + body);
      c.Send(kStartupDone);
      ReadQuery(c);
      c.Send(Desc({"v"}) + Row({"PostgreSQL 7.3"}) + "C" + m::Str("SELECT") + kReady);
    };
  };
  FakePgServer server(std::vector<FakePgServer::Script>{
      script(3, "", "password"), script(4, "ab", "abJnggxhB/yWI"),
      script(5, std::string(reinterpret_cast<char*>(salt), 4), PgMD5PasswordText("alice", "password", salt))});
  // The three connections meet the three scripts in turn, all with the same password.
  for (int i = 0; i < 3; ++i) Connect20(server, u"db", u"password");
  EXPECT_EQ(server.Join(), "");
}

TEST(PgSQLProtocol20, FunctionCallAndNoExtendedQueries) {
  FakePgServer server([](FakePgConn& c) {
    Accept20(c);
    // 1 + 2 + 4 + 4 + 8 + 4 bytes: 'F' and " " with its zero, the function id, an argument count
    // of 2, the value 5 as length 4 plus data, and the null as length -1.
    std::string call = c.ReadBytes(1 + 2 + 4 + 4 + 8 + 4);
    if (call != "F" + std::string(" \0", 2) + m::Int32(1234) + m::Int32(2) + m::Int32(4) + m::Int32(5) + m::Int32(-1))
      throw std::runtime_error("bad function call");
    // 'V' and 'G' frame a result of length 4 and value 321, and '0' ends the function answer.
    c.Send("VG" + m::Int32(4) + m::Int32(321) + "0" + kReady);
  });
  auto p = Connect20(server);
  int32_t v = 0;
  p->CallServerFuncInt(1234, {5, std::nullopt}, v);
  EXPECT_EQ(v, 321);
  EXPECT_EQ(p->ProtocolState(), psIsReadyForQuery);
  TPgSQLStatement stmt;
  try {
    // Extended-query calls are refused by an assertion before anything is sent.
    p->PrepareStmt(&stmt, u"select 1", qtSelect, {});
    ADD_FAILURE() << "prepared under 2.0";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("Supported in 3.0 protocol only"), std::string::npos);
  }
  EXPECT_EQ(server.Join(), "");
}

// A modern server answers a 2.0 start-up with one old-style FATAL text.
TEST(PgSQLProtocol20, RealServerRefusesTheProtocol) {
  REQUIRE_PG_CLUSTER();
  TPgSQLProtocol20 p;
  EPgError e =
      Raised([&] { p.Connect(Utf8ToUtf16(PgEnv().host), PgEnv().port, 10, u"kwtest", u"kw_trust", u"", u"", ivIPv4); });
  EXPECT_EQ(e.Severity(), TPgSeverity::sFatal);
  EXPECT_EQ(e.Message(), u"unsupported frontend protocol 2.0: server supports 3.0 to 3.0");
}

// A value length below the four bytes it counts is a fatal protocol violation,
// however far below (no arithmetic on it wraps).
TEST(PgSQLProtocol20, ValueLengthBelowItsOwnSize) {
  // Every length here is below the four bytes it counts. Subtracting 4 from INT32_MIN in 32 bits
  // would wrap to a large positive value.
  for (int32_t length : {3, 0, -1, INT32_MIN}) {
    SCOPED_TRACE(length);
    FakePgServer server([&](FakePgConn& c) {
      Accept20(c);
      ReadQuery(c);
      // One present value (bitmap 0x80) with the bad length, then data enough
      // that a wrapped length would not end the row at once.
      c.Send(Desc({"c1"}) + "D" + std::string(1, char(0x80)) + m::Int32(length) + "abcdefgh");
      // The connection closes right after the bad row, so a reader that wrongly waited for more
      // data would fail with a transport error instead of the expected message.
      c.PeerClosed();
    });
    auto p = Connect20(server);
    EPgError e = Raised([&] { RunQuery(*p, u"select"); });
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_NE(Utf16ToUtf8(e.Message()).find("invalid value length"), std::string::npos) << Utf16ToUtf8(e.Message());
    EXPECT_EQ(server.Join(), "");
  }
}

// A value length is only the server's word: a 2 GiB length followed by 40
// bytes allocates nothing near 2 GiB, and an error text without its zero
// byte does not grow without limit.
TEST(PgSQLProtocol20, ServerLengthsAllocateNothingAhead) {
  // Three MiB of error text with no zero byte. It must end as a protocol error while every
  // allocation stays below 4 MiB.
  const std::string endlessError = "E" + std::string(3 << 20, 'x');  // built before the counting starts
  FakePgServer server(std::vector<FakePgServer::Script>{[](FakePgConn& c) {
                                                          Accept20(c);
                                                          ReadQuery(c);
                                                          // The value claims INT32_MAX bytes, but only 40
                                                          // follow before the close. The result has to be a
                                                          // transport error, with every allocation under 1
                                                          // MiB.
                                                          c.Send("P" + m::Str("blank") + Desc({"a"}) + "D\x80" +
                                                                 m::Int32(INT32_MAX) + std::string(40, 'x'));
                                                          c.Close();
                                                        },
                                                        [&](FakePgConn& c) {
                                                          Accept20(c);
                                                          ReadQuery(c);
                                                          c.Send(endlessError);
                                                          c.PeerClosed();
                                                        }});
  auto p = Connect20(server);
  ResetLargestAllocation();
  EPgError lost = Raised([&] { RunQuery(*p, u"big"); });
  EXPECT_EQ(lost.Kind(), TPgErrorKind::ekTransport);
  // Allocation sizes are checked only when tracking is available; the error kinds are checked
  // either way.
  if (AllocationTracking()) {
    EXPECT_LT(LargestAllocation(), size_t(1) << 20);
  }
  auto q = Connect20(server);
  ResetLargestAllocation();
  EPgError endless = Raised([&] { RunQuery(*q, u"text"); });
  EXPECT_EQ(endless.Kind(), TPgErrorKind::ekProtocol);
  if (AllocationTracking()) {
    EXPECT_LT(LargestAllocation(), size_t(4) << 20);
  }
  EXPECT_EQ(server.Join(), "");
}

// A row description announcing 65535 columns that never come allocates for
// the columns that arrived, not for the count.
TEST(PgSQLProtocol20, DescriptionCountIsNotAllocatedAhead) {
  FakePgServer server([](FakePgConn& c) {
    Accept20(c);
    ReadQuery(c);
    // Int16(-1) is sent as 65535 columns, but only one column follows before the connection
    // closes.
    c.Send("T" + m::Int16(-1) + m::Str("a") + m::Int32(25) + m::Int16(-1) + m::Int32(-1));
    c.Close();
  });
  auto p = Connect20(server);
  ResetLargestAllocation();
  EPgError e = Raised([&] { RunQuery(*p, u"q"); });
  EXPECT_EQ(e.Kind(), TPgErrorKind::ekTransport);
  if (AllocationTracking()) {
    EXPECT_LT(LargestAllocation(), size_t(64) << 10);
  }
  EXPECT_EQ(server.Join(), "");
}

// A cursor read a block at a time: once its last block came and it was
// closed, a further fetch asks the server nothing.
TEST(PgSQLProtocol20, AClosedCursorIsNotFetchedAgain) {
  std::vector<std::string> queries;
  FakePgServer server([&](FakePgConn& c) {
    Accept20(c);
    const std::string result = "Pblank" + std::string(1, '\0') + Desc({"a"});
    queries.push_back(ReadQuery(c));
    // The first query both declares the cursor and fetches its first block, so the answer starts
    // with the DECLARE CURSOR completion.
    c.Send("C" + m::Str("DECLARE CURSOR") + result + Row({"1"}) + Row({"2"}) + "C" + m::Str("FETCH") + kReady);
    queries.push_back(ReadQuery(c));
    c.Send(result + Row({"3"}) + "C" + m::Str("FETCH") + kReady);
    queries.push_back(ReadQuery(c));
    c.Send("C" + m::Str("CLOSE CURSOR") + kReady);
    // After CloseStmt, the next thing the server reads must be Disconnect's 'X'. Any further FETCH
    // would break this check.
    if (c.ReadBytes(1) != "X") throw std::runtime_error("expected the connection's end");
  });
  auto p = Connect20(server);
  TPgSQLStatement stmt;
  stmt.FFetchAll = false;
  stmt.FFetchSize = 2;
  p->ExecuteStmt(&stmt, u"SELECT a FROM t", qtSelect);
  Collector c;
  EXPECT_EQ(p->FetchStmt(&stmt, 2, nullptr, c.Proc()), 2);
  // A block of 1 row, fewer than the 2 asked for, marks the cursor exhausted through FNoData.
  EXPECT_EQ(p->FetchStmt(&stmt, 2, nullptr, c.Proc()), 1);
  EXPECT_TRUE(stmt.FNoData);
  p->CloseStmt(&stmt);
  // Once the cursor is closed, a fetch returns 0 without sending anything to the server.
  EXPECT_EQ(p->FetchStmt(&stmt, 2, nullptr, c.Proc()), 0);
  p->Disconnect();
  EXPECT_EQ(server.Join(), "");
  EXPECT_EQ(c.values, (std::vector<std::string>{"1", "2", "3"}));
  // The statement id is always sent wrapped in double quotes as the cursor name.
  const std::string id = "\"" + Utf16ToUtf8(stmt.FStatementID) + "\"";
  // The declare and the first fetch are joined by "\r\n;" into one query string.
  EXPECT_EQ(queries,
            (std::vector<std::string>{"DECLARE " + id + " CURSOR FOR SELECT a FROM t\r\n;FETCH FORWARD 2 FROM " + id,
                                      "FETCH FORWARD 2 FROM " + id, "CLOSE " + id}));
}
