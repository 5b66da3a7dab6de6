// Start-up against a scripted server: a failed connect leaves nothing open,
// server messages never raise internal assertions, an error in answer to the
// SSL request is the server's, and notices of the authentication exchange
// reach the handler.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "support/AllocationTracker.h"
#include "support/FakePgServer.h"
#include "support/PgProtocolKit.h"

using namespace kw;
using namespace kwtest;
namespace m = kwtest::pgmsg;

namespace {

std::string Utf8(const UString& s) { return Utf16ToUtf8(s); }

void Connect(TPgSQLProtocol& p, FakePgServer& server, _TSSLMode ssl = _smDisable) {
  static const TSSLOptions kNoFiles;
  p.SetSSLOptions(ssl, &kNoFiles);
  p.Connect(u"127.0.0.1", server.Port(), 5, u"db", u"alice", u"secretpw", u"", ivIPv4);
}

// The client's SASLInitialResponse; returns its nonce.
std::string ScramStart(FakePgConn& c, const std::string& mechanisms) {
  c.ReadStartup();
  c.Send(m::AuthRequest(10, mechanisms + '\0'));
  std::string first = c.Expect('p');
  return first.substr(14 + 4 + 3 + 5);  // "SCRAM-SHA-256\0", length, "n,,", "n=,r="
}

// The script's last step: the client must close the socket by itself, with
// nothing sent after the failure (the test then tries a query).
void ExpectClosedWithoutMore(FakePgConn& c) {
  size_t before = c.Received().size();
  if (!c.PeerClosed()) throw std::runtime_error("client kept the socket open");
  if (c.Received().size() != before) throw std::runtime_error("client sent more after the failure");
}

}  // namespace

// Any failure in Connect closes the socket and leaves the object disconnected:
// later calls say so and send nothing.
TEST(PgStartup, FailedConnectLeavesNothingOpen) {
  struct Case {
    const char* name;
    FakePgServer::Script script;
    const char* message;
    _TSSLMode ssl = _smDisable;
  } const cases[] = {
      {"server signature that does not verify",
       [](FakePgConn& c) {
         std::string nonce = ScramStart(c, m::Str("SCRAM-SHA-256"));
         c.Send(m::AuthRequest(11, "r=" + nonce + "srv,s=QSXCR+Q6sek8bf92,i=16"));
         c.Expect('p');
         c.Send(m::AuthRequest(12, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
         ExpectClosedWithoutMore(c);
       },
       "Authentication failed"},
      {"unknown authentication method",
       [](FakePgConn& c) {
         c.ReadStartup();
         c.Send(m::AuthRequest(7));
         ExpectClosedWithoutMore(c);
       },
       "Unknown auth method"},
      {"SASL without a usable mechanism",
       [](FakePgConn& c) {
         c.ReadStartup();
         c.Send(m::AuthRequest(10, m::Str("SCRAM-SHA-256-PLUS") + '\0'));
         ExpectClosedWithoutMore(c);
       },
       "Unknown auth method"},
      {"no server version",
       [](FakePgConn& c) {
         c.ReadStartup();
         c.Send(m::StartupDone());
         c.Expect('Q');
         c.Send(m::RowDescription({"version"}) + m::CommandComplete("SELECT 0") + m::Ready());
         ExpectClosedWithoutMore(c);
       },
       "Unable to get server version"},
      {"empty server version",
       [](FakePgConn& c) {
         c.ReadStartup();
         c.Send(m::StartupDone());
         c.Expect('Q');
         c.Send(m::VersionAnswer(""));
         ExpectClosedWithoutMore(c);
       },
       "Unable to get server version"},
      {"error in answer to the SSL request",
       [](FakePgConn& c) {
         c.ReadStartup();
         c.Send("E" + m::Error({{'S', "FATAL"}, {'C', "53300"}, {'M', "sorry, too many clients already"}}).substr(1));
         ExpectClosedWithoutMore(c);
       },
       "sorry, too many clients already", _smPrefer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePgServer server(c.script);
    TPgSQLProtocol30 p;
    try {
      Connect(p, server, c.ssl);
      ADD_FAILURE() << "connected";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secretpw"), std::string::npos);
    }
    EXPECT_FALSE(p.Connected());
    EPgError later = Raised([&] { RunQuery(p, u"SELECT 'leak'"); });
    EXPECT_EQ(later.Message(), u"Not connected to the server");
    EXPECT_EQ(server.Join(), "");
  }
}

// A version query answered with several rows (a real server sends one)
// keeps the first row's version, and the session goes on.
TEST(PgStartup, VersionAnswerOfSeveralRowsKeepsTheFirst) {
  FakePgServer server([](FakePgConn& c) {
    c.ReadStartup();
    c.Send(m::StartupDone());
    c.Expect('Q');
    c.Send(m::ManyRowsAnswer("version", "PostgreSQL 14.2 on fake", "PostgreSQL 9.1 later row", 3));
    c.Expect('Q');
    c.Send(m::RowDescription({"v"}) + m::DataRow({"after"}) + m::CommandComplete("SELECT 1") + m::Ready());
    c.Expect('X');
  });
  TPgSQLProtocol30 p;
  Connect(p, server);
  EXPECT_EQ(Utf8(p.FServerVersionFull), "PostgreSQL 14.2 on fake");
  EXPECT_EQ(p.FMajorServerVersion, 14);
  EXPECT_EQ(p.FMinorServerVersion, 2);
  EXPECT_EQ(RunQuery(p, u"SELECT 'after'"), std::vector<std::string>{"after"});
  p.Disconnect();
  EXPECT_EQ(server.Join(), "");
}

// The server's error in answer to the SSL request reaches the caller with its
// SQLSTATE, also under require (not "SSL connection is not allowed"), and in
// the old text form of servers before 7.4.
TEST(PgStartup, ErrorAnswerToSslRequestIsTheServers) {
  FakePgServer server(
      std::vector<FakePgServer::Script>{[](FakePgConn& c) {
                                          c.ReadStartup();
                                          c.Send(m::Error({{'S', "FATAL"}, {'C', "53300"}, {'M', "too many clients"}}));
                                          c.PeerClosed();
                                        },
                                        [](FakePgConn& c) {
                                          c.ReadStartup();
                                          c.Send(std::string("EFATAL:  unsupported frontend protocol\n") + '\0');
                                          c.PeerClosed();
                                        }});
  TPgSQLProtocol30 p;
  EPgError e = Raised([&] { Connect(p, server, _smRequire); });
  EXPECT_EQ(e.SqlState(), u"53300");
  EXPECT_EQ(e.Message(), u"too many clients");
  EXPECT_EQ(e.Kind(), TPgErrorKind::ekServer);
  EPgError old = Raised([&] { Connect(p, server, _smRequire); });
  EXPECT_EQ(old.Message(), u"unsupported frontend protocol");
  EXPECT_TRUE(old.IsFatalError());
  EXPECT_EQ(server.Join(), "");
}

// A failed TLS handshake is an EPgError with the reason, and no byte follows
// it in clear text on that socket.
TEST(PgStartup, FailedHandshakeSendsNothingInClear) {
  FakePgServer server([](FakePgConn& c) {
    c.ReadStartup();
    c.Send("S");
    c.ReadBytes(5);  // the start of the client's hello
    c.Send("HTTP/1.1 400 Bad Request\r\n\r\n");
    if (!c.PeerClosed()) throw std::runtime_error("client kept the socket open");
    if (c.Received().find("leak") != std::string::npos) throw std::runtime_error("clear text after the handshake");
  });
  TPgSQLProtocol30 p;
  EPgError e = Raised([&] { Connect(p, server, _smVerifyFull); });
  EXPECT_EQ(e.Kind(), TPgErrorKind::ekTransport);
  EXPECT_TRUE(e.IsFatalError());
  EXPECT_NE(Utf8(e.Message()).find("SSL handshake failed: "), std::string::npos) << Utf8(e.Message());
  EXPECT_EQ(Utf8(e.Message()).find("SSL_get_error"), std::string::npos) << Utf8(e.Message());
  EXPECT_FALSE(p.Connected());
  EXPECT_THROW(RunQuery(p, u"SELECT 'leak'"), EPgError);
  EXPECT_EQ(server.Join(), "");
}

// What a server sends is a protocol violation (a fatal EPgError), never an
// internal assertion.
TEST(PgStartup, ServerMessagesNeverRaiseAssertions) {
  struct Case {
    const char* name;
    std::string afterAuth;
  } const cases[] = {
      {"row description during start-up", m::AuthOk() + m::RowDescription({"a"})},
      {"parameter description during start-up", m::AuthOk() + m::Msg('t', m::Int16(1) + m::Int32(23))},
      {"data row during start-up", m::AuthOk() + m::DataRow({"x"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePgServer server([&](FakePgConn& conn) {
      conn.ReadStartup();
      conn.Send(c.afterAuth);
      conn.PeerClosed();
    });
    TPgSQLProtocol30 p;
    try {
      Connect(p, server);
      ADD_FAILURE() << "connected";
    } catch (const EPgError& e) {
      EXPECT_TRUE(e.IsFatalError());
      EXPECT_EQ(e.Kind(), TPgErrorKind::ekProtocol);
    }
    EXPECT_FALSE(p.Connected());
    EXPECT_EQ(server.Join(), "");
  }
}

// Notices sent during authentication (SCRAM or otherwise) reach the handler.
TEST(PgStartup, NoticesDuringAuthenticationAreForwarded) {
  FakePgServer server(std::vector<FakePgServer::Script>{
      [](FakePgConn& c) {
        ScramStart(c, m::Str("SCRAM-SHA-256"));
        c.Send(m::Error({{'S', "NOTICE"}, {'C', "00000"}, {'M', "during scram"}}, 'N'));
        c.Send(m::Error({{'S', "FATAL"}, {'C', "28P01"}, {'M', "password authentication failed"}}));
        c.PeerClosed();
      },
      [](FakePgConn& c) {
        c.ReadStartup();
        c.Send(m::Error({{'S', "NOTICE"}, {'C', "00000"}, {'M', "before ok"}}, 'N') + m::StartupDone());
        c.Expect('Q');
        c.Send(m::VersionAnswer());
        c.Expect('X');
      }});
  std::vector<std::string> notices;
  TPgSQLProtocol30 p;
  p.FOnNotice = [&](TPgErrors& list) {
    for (int32_t i = 0; i < list.Count(); ++i) notices.push_back(Utf8(list[i]->Message()));
  };
  EPgError e = Raised([&] { Connect(p, server); });
  EXPECT_EQ(e.SqlState(), u"28P01");
  EXPECT_EQ(notices, std::vector<std::string>{"during scram"});
  Connect(p, server);
  EXPECT_EQ(notices, (std::vector<std::string>{"during scram", "before ok"}));
  p.Disconnect();
  EXPECT_EQ(server.Join(), "");
}

// A SASL message announcing 2^31-1 bytes is refused at its header, before
// anything is allocated or awaited.
TEST(PgStartup, HugeAuthenticationMessageIsRefusedAtOnce) {
  FakePgServer server([](FakePgConn& c) {
    ScramStart(c, m::Str("SCRAM-SHA-256"));
    c.Send("R" + m::Int32(INT32_MAX) + m::Int32(11) + "r=abc");
    c.PeerClosed();
  });
  TPgSQLProtocol30 p;
  ResetLargestAllocation();
  EPgError e = Raised([&] { Connect(p, server); });
  EXPECT_EQ(e.Kind(), TPgErrorKind::ekProtocol);
  EXPECT_NE(Utf8(e.Message()).find("message too long"), std::string::npos) << Utf8(e.Message());
  if (AllocationTracking()) {
    EXPECT_LT(LargestAllocation(), size_t(1) << 20);
  }
  EXPECT_EQ(server.Join(), "");
}
