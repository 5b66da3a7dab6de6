// The protocol client against a scripted server: start-up, authentication
// exchanges a modern server no longer makes, and the wire discipline on
// malformed or truncated messages.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/FakePgServer.h"
#include "PostgreSql/Protocol/PgCrypt.h"
#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "PostgreSql/Protocol/PgSQLProtocol20.h"
#include "support/PgProtocolKit.h"

using namespace kw;
using namespace kwtest;
namespace m = kwtest::pgmsg;

namespace {

// Opens a 3.0 client as user alice over IPv4 on the loopback port. The third Connect argument is
// the connection timeout in seconds: the timeout tests pass 1 and 2 and find that number in the
// message. SetTimeout(5) is applied only after the connect has returned. An empty appName leaves
// the application_name pair out of the start-up packet.
std::unique_ptr<TPgSQLProtocol30> ConnectTo(FakePgServer& server, const UString& password = u"pw",
                                            const UString& appName = u"", const UString& db = u"db") {
  auto p = std::make_unique<TPgSQLProtocol30>();
  p->Connect(u"127.0.0.1", server.Port(), 5, db, u"alice", password, appName, ivIPv4);
  p->SetTimeout(5);
  return p;
}

// Tests compare and print std::string, so UTF-16 results are converted first and gtest shows them
// readably.
std::string Utf8(const UString& s) { return Utf16ToUtf8(s); }

}  // namespace

TEST(PgSQLProtocol, StartupQueryAndNulls) {
  // The script accepts the connection, answers one simple query with two columns and two rows, and
  // then waits for the client's Terminate.
  FakePgServer server([](FakePgConn& c) {
    c.AcceptTrusted("PostgreSQL 9.6.24 on x86_64");
    c.Expect('Q');
    c.Send(m::RowDescription({"a", "b"}) + m::DataRow({"x", nullptr}) + m::DataRow({"", "yz"}) +
           m::CommandComplete("SELECT 2") + m::Ready());
    c.Expect('X');
  });
  auto p = ConnectTo(server);
  // The major and minor numbers follow the text passed to AcceptTrusted, 9.6.24 giving 9 and 6.
  // The server_version parameter is checked on its own as "15.0", so the two sources must stay
  // apart.
  EXPECT_EQ(p->FMajorServerVersion, 9);
  EXPECT_EQ(p->FMinorServerVersion, 6);
  EXPECT_EQ(p->GetBackendPID(), 4242);
  EXPECT_EQ(p->GetServerParameter(u"server_version"), u"15.0");
  // The second cell of the first row is sent as nullptr and comes back as "<null>". The empty
  // first cell of the second row stays "", so NULL and empty are told apart.
  EXPECT_EQ(RunQuery(*p, u"select"), (std::vector<std::string>{"x", "<null>", "", "yz"}));
  // Disconnect sends the 'X' the script expects; without it the script would not reach its end.
  p->Disconnect();
  // Join returns the scripts' failure text, which is empty when every script ran through without
  // throwing.
  EXPECT_EQ(server.Join(), "");
  // No application_name pair is sent for an empty name; strings are
  // NUL-terminated; the session starts in UTF-8.
  std::string startup = server.Received()[0];
  // The explicit length 45 keeps the embedded NULs, which the plain char* constructor would stop
  // at. The count is user 5, alice 6, database 9, db 3, client_encoding 16, UTF8 5 and the closing
  // NUL 1.
  EXPECT_NE(startup.find(std::string("user\0alice\0database\0db\0client_encoding\0UTF8\0\0", 45)), std::string::npos);
  EXPECT_EQ(startup.find("application_name"), std::string::npos);
}

TEST(PgSQLProtocol, CryptAuthentication) {
  FakePgServer server([](FakePgConn& c) {
    c.ReadStartup();
    // Authentication code 4 carries the two-character salt "ab".
    c.Send(m::AuthRequest(4, "ab"));
    std::string pw = c.Expect('p');
    // The password message must hold exactly this crypt text of "password" under that salt,
    // followed by the NUL that ends it.
    if (pw != std::string("abJnggxhB/yWI") + '\0') throw std::runtime_error("bad crypt: " + pw);
    c.Send(m::StartupDone());
    c.Expect('Q');
    c.Send(m::VersionAnswer());
  });
  // The client is dropped at once; the script only needs the connect to get past the version
  // query.
  ConnectTo(server, u"password");
  EXPECT_EQ(server.Join(), "");
}

TEST(PgSQLProtocol, MD5AndCleartextAuthentication) {
  // One script per connect, in order: the first answers with MD5, the second with a clear-text
  // password request.
  FakePgServer server(std::vector<FakePgServer::Script>{[](FakePgConn& c) {
                                                          c.ReadStartup();
                                                          // Code 5 carries a four-byte salt; the explicit
                                                          // length keeps the bytes as given.
                                                          c.Send(m::AuthRequest(5, std::string("\x01\x02\x03\x04", 4)));
                                                          uint8_t salt[4] = {1, 2, 3, 4};
                                                          // The expected reply is built by PgMD5PasswordText
                                                          // from the same user, password and salt bytes, plus
                                                          // the message's closing NUL.
                                                          if (c.Expect('p') !=
                                                              PgMD5PasswordText("alice", "secret", salt) + '\0')
                                                            throw std::runtime_error("bad md5 answer");
                                                          c.Send(m::StartupDone());
                                                          c.Expect('Q');
                                                          c.Send(m::VersionAnswer());
                                                        },
                                                        [](FakePgConn& c) {
                                                          c.ReadStartup();
                                                          // Code 3 asks for the password as plain text, so the
                                                          // reply is "secret" and a NUL.
                                                          c.Send(m::AuthRequest(3));
                                                          if (c.Expect('p') != std::string("secret") + '\0')
                                                            throw std::runtime_error("bad text");
                                                          c.Send(m::StartupDone());
                                                          c.Expect('Q');
                                                          c.Send(m::VersionAnswer());
                                                        }});
  ConnectTo(server, u"secret");
  ConnectTo(server, u"secret");
  EXPECT_EQ(server.Join(), "");
}

TEST(PgSQLProtocol, UnknownAuthMethodAndOldStyleError) {
  FakePgServer server(std::vector<FakePgServer::Script>{[](FakePgConn& c) {
                                                          c.ReadStartup();
                                                          // Code 7 is a request the client does not handle, so
                                                          // the connect stops with "Unknown auth method".
                                                          // PeerClosed then waits for the client to drop the
                                                          // socket.
                                                          c.Send(m::AuthRequest(7));
                                                          c.PeerClosed();
                                                        },
                                                        [](FakePgConn& c) {
                                                          c.ReadStartup();
                                                          // This is an error as a pre-3.0 server sends it: 'E'
                                                          // and text up to a NUL, with no length field. The
                                                          // client must take FATAL as the severity and the
                                                          // text after it, without the spaces and the newline,
                                                          // as the message.
                                                          c.Send("EFATAL:  unsupported frontend protocol\n" +
                                                                 std::string(1, '\0'));
                                                        }});
  EXPECT_EQ(Raised([&] { ConnectTo(server); }).Message(), u"Unknown auth method");
  EPgError old = Raised([&] { ConnectTo(server); });
  EXPECT_EQ(old.Severity(), TPgSeverity::sFatal);
  EXPECT_EQ(old.Message(), u"unsupported frontend protocol");
  EXPECT_EQ(server.Join(), "");
}

TEST(PgSQLProtocol, ClosedBeforeAuthenticationEnds) {
  // Both scripts read the start-up packet and return, so the socket closes before any
  // authentication request.
  FakePgServer server(std::vector<FakePgServer::Script>{[](FakePgConn& c) { c.ReadStartup(); },
                                                        [](FakePgConn& c) { c.ReadStartup(); }});
  EXPECT_EQ(Raised([&] { ConnectTo(server, u"pw", u"", u"db"); }).Message(),
            u"The server forcibly closed the connection");
  // With an empty database name, the same loss of the connection gets a hint appended to its
  // message.
  EXPECT_EQ(Raised([&] { ConnectTo(server, u"pw", u"", u""); }).Message(),
            u"The server forcibly closed the connection. Try to specify the database name in "
            u"the connection settings.");
  server.Join();
}

// An old server refusing application_name gets one retry without it, never more.
TEST(PgSQLProtocol, ApplicationNameRetryIsBounded) {
  auto refuse = [](FakePgConn& c) {
    c.ReadStartup();
    // AuthOk followed by a FATAL error with SQLSTATE 42704 and no ReadyForQuery is the refusal
    // this test uses.
    c.Send(m::AuthOk() + m::Error({{'S', "FATAL"}, {'C', "42704"}, {'M', "unrecognized"}}));
  };
  // Four scripts serve two connects. The first connect is refused, then retried without the name,
  // and succeeds. The second is refused on both attempts and must raise the second refusal rather
  // than try a third time.
  FakePgServer server(
      std::vector<FakePgServer::Script>{refuse,
                                        [](FakePgConn& c) {
                                          // The retry's start-up packet must not mention
                                          // application_name at all.
                                          if (c.ReadStartup().find("application_name") != std::string::npos)
                                            throw std::runtime_error("retry still names the application");
                                          c.Send(m::StartupDone());
                                          c.Expect('Q');
                                          c.Send(m::VersionAnswer());
                                        },
                                        refuse, refuse});
  ConnectTo(server, u"pw", u"app");
  EPgError e = Raised([&] { ConnectTo(server, u"pw", u"app"); });
  EXPECT_EQ(e.SqlState(), u"42704");
  EXPECT_EQ(server.Join(), "");
}

TEST(PgSQLProtocol, StartupWithoutReadyForQueryTimesOut) {
  FakePgServer server([](FakePgConn& c) {
    c.ReadStartup();
    // AuthOk and one parameter are sent but never ReadyForQuery, so the client stays in session
    // start.
    c.Send(m::AuthOk() + m::ParameterStatus("a", "b"));
    // The socket stays open for up to 4 s, longer than the 1 s timeout, so the client's own timer
    // is what ends the connect.
    c.PeerClosed(4000);
  });
  auto p = std::make_unique<TPgSQLProtocol30>();
  // A timeout of 1 gives the "after 1 s" wording checked below, and the error must be fatal.
  EPgError e = Raised([&] { p->Connect(u"127.0.0.1", server.Port(), 1, u"db", u"alice", u"", u"", ivIPv4); });
  EXPECT_TRUE(e.IsFatalError());
  EXPECT_EQ(Utf8(e.Message()), "Connection timed out after 1 s while the server was starting the session");
  server.Join();
}

namespace {

// Answers nothing until the client has gone (a guard against hangs: half a minute).
void Silent(FakePgConn& c) { c.PeerClosed(30000); }

}  // namespace

// The connection timeout bounds the connect as a whole, on both protocol
// versions: a server that answers nothing, or a byte now and then, at any
// step up to the session's first ReadyForQuery and the version query after
// it, makes the connect fail within the timeout, naming the step.
TEST(PgSQLProtocol, ConnectionTimeoutBoundsTheWholeStartUp) {
  const std::string text(400, 'x');  // 40 s at the trickle's pace
  // Each case names its protocol version, its SSL mode, the server's behaviour and the step the
  // timeout message must name.
  const struct {
    const char* name;
    bool v20;
    _TSSLMode ssl;
    FakePgServer::Script script;
    const char* step;
  } cases[] = {
      {"3.0: SSL request unanswered", false, _smRequire,
       [](FakePgConn& c) {
         // With _smRequire the first packet read is the SSL request. No answer ever comes, so the
         // client waits for the one-byte reply.
         c.ReadStartup();
         Silent(c);
       },
       "answering the SSL request"},
      {"3.0: start-up packet unanswered", false, _smDisable,
       [](FakePgConn& c) {
         c.ReadStartup();
         Silent(c);
       },
       "authenticating"},
      {"3.0: a notice trickles before the authentication request", false, _smDisable,
       [&](FakePgConn& c) {
         c.ReadStartup();
         // The notice is sent with type 'N'. Bytes keep arriving, so the client is never idle for
         // long, yet the connect must still end after 2 s in total.
         c.Trickle(m::Error({{'S', "NOTICE"}, {'M', text}}, 'N'));
       },
       "authenticating"},
      {"3.0: a parameter trickles after the authentication", false, _smDisable,
       [&](FakePgConn& c) {
         c.ReadStartup();
         c.Send(m::AuthOk());
         // Authentication is done here, so a parameter that never completes counts against
         // "starting the session".
         c.Trickle(m::ParameterStatus("application_name", text));
       },
       "starting the session"},
      {"3.0: the version answer trickles", false, _smDisable,
       [&](FakePgConn& c) {
         c.ReadStartup();
         c.Send(m::StartupDone());
         c.Expect('Q');
         // The version query comes after ReadyForQuery but is still part of the connect, so its
         // slow answer is still reported as "starting the session".
         c.Trickle(m::RowDescription({"version"}) + m::DataRow({text.c_str()}));
       },
       "starting the session"},
      {"2.0: start-up packet unanswered", true, _smDisable,
       [](FakePgConn& c) {
         // The 2.0 start-up packet is read as a fixed count of bytes, not as a length-prefixed
         // message.
         c.ReadBytes(296);
         Silent(c);
       },
       "authenticating"},
      {"2.0: a notice trickles after the authentication", true, _smDisable,
       [&](FakePgConn& c) {
         c.ReadBytes(296);
         // This is the 2.0 authentication-OK answer: 'R' and a zero code, with no length field.
         c.Send("R" + m::Int32(0));
         // A 2.0 notice is 'N' followed by one NUL-terminated string, so the client cannot know
         // its end in advance.
         c.Trickle("N" + m::Str(text));
       },
       "starting the session"},
  };
  // Side by side: each case waits out its timeout.
  std::vector<std::future<std::string>> outcomes;
  // Each case gets its own server and thread. cases is captured by reference and outlives every
  // future, which are all read below.
  for (const auto& c : cases)
    outcomes.push_back(std::async(std::launch::async, [&c]() -> std::string {
      FakePgServer server(c.script);
      std::unique_ptr<TPgSQLProtocol> p;
      if (c.v20)
        p = std::make_unique<TPgSQLProtocol20>();
      else
        p = std::make_unique<TPgSQLProtocol30>();
      // The SSL mode is set before Connect; only the first case asks for SSL.
      p->SetSSLOptions(c.ssl, nullptr);
      try {
        p->Connect(u"127.0.0.1", server.Port(), 2, u"db", u"alice", u"", u"", ivIPv4);
        return "connected";
      } catch (const EPgError& e) {
        // Markers are appended so that a non-fatal error or a foreign exception makes the
        // comparison fail visibly.
        return Utf8(e.Message()) + (e.IsFatalError() ? "" : " (not fatal)");
      } catch (const Exception& e) {
        return Utf8(e.Message()) + " (not an EPgError)";
      }
    }));
  // get() waits for each case in turn. Running in parallel, the seven 2 s timeouts take about 2 s
  // instead of 14.
  for (size_t i = 0; i < outcomes.size(); ++i)
    EXPECT_EQ(outcomes[i].get(), std::string("Connection timed out after 2 s while the server was ") + cases[i].step)
        << cases[i].name;
}

// Every violation of the wire format is fatal: the socket is closed and the
// error says what was wrong.
TEST(PgSQLProtocol, MalformedMessagesAreFatal) {
  // In order: 'Z' carries two status bytes where one is expected; 'C' lacks the NUL ending its
  // tag. The 14-byte error body has bytes after the NUL closing its fields. The 9- and 10-byte
  // bodies end before a field's NUL or the list's NUL. A DataRow has two values for one column, a
  // value claims 100 bytes, and -5 is not a valid value length.
  struct {
    const char* name;
    std::string answer;
    const char* expect;
  } const cases[] = {
      {"unknown type", m::Msg('!', ""), "Unexpected server response : !"},
      {"length below 4", std::string("C") + m::Int32(3), "invalid message length"},
      {"body longer than length", m::Msg('Z', "II"), "do not agree with its length"},
      {"body shorter than length", m::Msg('C', "SELECT"), "shorter than its content"},
      {"error fields past their end", m::Msg('E', std::string("SERROR\0MX\0\0more", 14)),
       "do not agree with its length"},
      {"error field without its end", m::Msg('E', std::string("SERROR\0MX", 9)), "shorter than its content"},
      {"error fields without their end", m::Msg('E', std::string("SERROR\0MX\0", 10)), "shorter than its content"},
      {"column count", m::RowDescription({"a"}) + m::DataRow({"x", "y"}), "column count differs"},
      {"value past message", m::RowDescription({"a"}) + m::Msg('D', m::Int16(1) + m::Int32(100) + "x"),
       "value longer than its message"},
      {"negative length", m::RowDescription({"a"}) + m::Msg('D', m::Int16(1) + m::Int32(-5)), "invalid value length"},
      {"copy both", m::Msg('W', m::Int16(0) + "x"), "Unexpected server response : W"},
  };
  // There is one script per case, in the same order in which the loop below connects.
  std::vector<FakePgServer::Script> scripts;
  for (const auto& c : cases)
    scripts.push_back([answer = c.answer](FakePgConn& conn) {
      conn.AcceptTrusted();
      conn.Expect('Q');
      conn.Send(answer);
      // PeerClosed reports whether the client closed the socket, so keeping it open fails the case
      // on the server side too.
      if (!conn.PeerClosed()) throw std::runtime_error("client kept the socket open");
    });
  FakePgServer server(scripts);
  for (const auto& c : cases) {
    auto p = ConnectTo(server);
    EPgError e = Raised([&] { RunQuery(*p, u"select"); });
    EXPECT_TRUE(e.IsFatalError()) << c.name;
    // ekProtocol tells these wire-format faults apart from a lost connection, which
    // ServerClosesMidResult expects to be ekTransport.
    EXPECT_EQ(e.Kind(), TPgErrorKind::ekProtocol) << c.name;
    EXPECT_NE(Utf8(e.Message()).find(c.expect), std::string::npos) << c.name << ": " << Utf8(e.Message());
    EXPECT_FALSE(p->Connected()) << c.name;
  }
  EXPECT_EQ(server.Join(), "");
}

TEST(PgSQLProtocol, TruncatedMessageIsFatal) {
  FakePgServer server([](FakePgConn& c) {
    c.AcceptTrusted();
    c.Expect('Q');
    std::string row = m::RowDescription({"a"}) + m::DataRow({"hello"});
    // The DataRow loses its last two bytes and the script ends, closing the socket. The client
    // therefore holds a message shorter than its length field.
    c.Send(row.substr(0, row.size() - 2));
  });
  auto p = ConnectTo(server);
  EPgError e = Raised([&] { RunQuery(*p, u"select"); });
  EXPECT_TRUE(e.IsFatalError());
  server.Join();
}

// A fetch routine that reads less or more than its value breaks the stream.
TEST(PgSQLProtocol, CallbackMustConsumeExactlyItsValue) {
  // Lazy consumes take bytes for each value, whatever that value's real length is.
  struct Lazy {
    int32_t take;
    void Fetch(TPgSQLNet& src, int32_t, void*, int32_t, int32_t) { src.FlushReceive(take); }
  };
  // Two identical scripts serve the two runs, take 3 and take 6.
  FakePgServer server(std::vector<FakePgServer::Script>(2, [](FakePgConn& c) {
    c.AcceptTrusted();
    c.Expect('Q');
    c.Send(m::RowDescription({"a", "b"}) + m::DataRow({"hello", "world"}) + m::CommandComplete("SELECT 1") +
           m::Ready());
    c.PeerClosed();
  }));
  // "hello" is 5 bytes. With 3, two bytes stay unread before "world"'s length field; with 6, one
  // byte of that length is eaten. Either way the stream is out of step, the error must be fatal
  // and the socket closed.
  for (int32_t take : {3, 6}) {
    auto p = ConnectTo(server);
    TPgSQLStatement stmt;
    Lazy lazy{take};
    p->ExecuteStmt(&stmt, u"select", qtUnknown);
    // Of<&Lazy::Fetch>(&lazy) binds the member to lazy, which must live until FetchStmt returns.
    EPgError e = Raised([&] { p->FetchStmt(&stmt, 25, nullptr, TFetchFieldProc::Of<&Lazy::Fetch>(&lazy)); });
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_FALSE(p->Connected());
  }
  server.Join();
}

TEST(PgSQLProtocol, ScramWithBadServerAnswers) {
  // The server first refuses SCRAM data it cannot check, so play the server's
  // side only as far as the client's checks go.
  auto scramStart = [](FakePgConn& c) -> std::string {
    // scramStart offers both mechanisms, checks that the client chose the one without channel
    // binding, and returns the rest of the client's first message.
    c.ReadStartup();
    // Code 10 lists the mechanism names, each NUL-terminated, and an extra NUL ends the list.
    c.Send(m::AuthRequest(10, m::Str("SCRAM-SHA-256-PLUS") + m::Str("SCRAM-SHA-256") + '\0'));
    std::string first = c.Expect('p');
    if (first.compare(0, 14, std::string("SCRAM-SHA-256\0", 14)) != 0)
      throw std::runtime_error("client did not pick the plain mechanism");
    return first.substr(14 + 4 + 3 + 5);  // mechanism, length, "n,,", "n=,r="
  };
  FakePgServer server(
      std::vector<FakePgServer::Script>{[&](FakePgConn& c) {  // nonce not extending the client's
                                          scramStart(c);
                                          // The server nonce does not begin with the client's
                                          // nonce, so the client must refuse before sending any
                                          // proof.
                                          c.Send(m::AuthRequest(11, "r=SOMEONEELSE123,s=QSXCR+Q6sek8bf92,i=4096"));
                                          c.PeerClosed();
                                        },
                                        [&](FakePgConn& c) {  // bad signature
                                          std::string nonce = scramStart(c);
                                          // The server nonce extends the client's nonce with "srv"
                                          // and uses 16 iterations. The client's proof is read,
                                          // and then the final code-12 message carries a signature
                                          // that does not match.
                                          c.Send(m::AuthRequest(11, "r=" + nonce + "srv,s=QSXCR+Q6sek8bf92,i=16"));
                                          c.Expect('p');
                                          c.Send(m::AuthRequest(12, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
                                          c.PeerClosed();
                                        },
                                        [&](FakePgConn& c) {  // success claimed without any proof
                                          std::string nonce = scramStart(c);
                                          c.Send(m::AuthRequest(11, "r=" + nonce + "srv,s=QSXCR+Q6sek8bf92,i=16"));
                                          c.Expect('p');
                                          // AuthOk arrives with no code-12 message, so the server
                                          // never proved it knows the password.
                                          c.Send(m::AuthOk());
                                          c.PeerClosed();
                                        },
                                        [&](FakePgConn& c) {  // malformed first message
                                          scramStart(c);
                                          // A code-11 message without the r=, s= and i= fields
                                          // cannot be parsed.
                                          c.Send(m::AuthRequest(11, "nonsense"));
                                          c.PeerClosed();
                                        },
                                        [&](FakePgConn& c) {  // no Authentication message at all
                                          scramStart(c);
                                          // A ReadyForQuery arrives where an Authentication
                                          // message is expected.
                                          c.Send(m::Msg('Z', "I"));
                                          c.PeerClosed();
                                        }});
  // These are the expected texts, in the order of the five scripts; exactly one connect runs per
  // script.
  for (const char* expected : {"Authentication failed", "Authentication failed", "Authentication failed",
                               "Unexpected server response", "Unexpected server response"}) {
    try {
      ConnectTo(server, u"secretpw");
      ADD_FAILURE() << "connected";
    } catch (const Exception& e) {
      // The whole what() text must equal the short message, so no detail from the exchange is
      // added to it.
      EXPECT_STREQ(e.what(), expected);
      // The password must not appear anywhere in the error text.
      EXPECT_EQ(std::string(e.what()).find("secretpw"), std::string::npos);
    }
  }
  EXPECT_EQ(server.Join(), "");
}

TEST(PgSQLProtocol, ServerVersionTexts) {
  // Each case gives the version text, the expected version word, its major and minor numbers, and
  // the Redshift flag.
  struct {
    const char16_t* text;
    const char16_t* version;
    int major, minor;
    bool redshift;
  } const cases[] = {
      {u"PostgreSQL 15.18 (Debian 15.18-1) on x86_64", u"15.18", 15, 18, false},
      {u"PostgreSQL 9.6.24 on x86_64", u"9.6.24", 9, 6, false},
      {u"PostgreSQL 16devel on x", u"16devel", 16, 0, false},
      {u"PostgreSQL 8.0.2 on i686-pc-linux-gnu, compiled by GCC, Redshift 1.0.1", u"8.0.2", 8, 0, true},
      {u"Single", u"", 0, 0, false},
  };
  // SetServerVersion parses the text without any connection. In every case the version is the word
  // after the first. "16devel" gives 16 and 0, and the Redshift text sets the flag. "Single" has
  // no second word, so the version is empty and both numbers are 0.
  for (const auto& c : cases) {
    TPgSQLProtocol30 p;
    p.SetServerVersion(c.text);
    EXPECT_EQ(p.FServerVersion, c.version);
    EXPECT_EQ(p.FMajorServerVersion, c.major);
    EXPECT_EQ(p.FMinorServerVersion, c.minor);
    EXPECT_EQ(p.FIsRedshiftServer, c.redshift);
  }
}

// Command tags: INSERT carries an OID; DML and SELECT counts add up, any other
// tag resets the count.
TEST(PgSQLProtocol, CommandTags) {
  // Three queries are sent; each answer ends with ReadyForQuery, and the first two answers hold
  // two command tags.
  FakePgServer server([](FakePgConn& c) {
    c.AcceptTrusted();
    c.Expect('Q');
    // INSERT counts 1 and UPDATE counts 3, giving 4 rows. The OID of 16384 is dropped because
    // UPDATE comes last.
    c.Send(m::CommandComplete("INSERT 16384 1") + m::CommandComplete("UPDATE 3") + m::Ready());
    c.Expect('Q');
    // INSERT 0 5 is followed by CREATE TABLE, which resets the count to 0. The statement type
    // keeps only the tag's first word, "CREATE".
    c.Send(m::CommandComplete("INSERT 0 5") + m::CommandComplete("CREATE TABLE") + m::Ready());
    c.Expect('Q');
    // 9999999999 exceeds INT32_MAX, which is 2147483647.
    c.Send(m::CommandComplete("DELETE 9999999999") + m::Ready());
  });
  auto p = ConnectTo(server);
  TPgSQLStatement s;
  p->ExecuteStmt(&s, u"x", qtUnknown);
  EXPECT_EQ(s.FLastInsertOID, 0);  // the UPDATE tag came last
  EXPECT_EQ(s.FRowsAffected, 4);
  EXPECT_EQ(s.FStmtType, u"UPDATE");
  p->ExecuteStmt(&s, u"x", qtUnknown);
  EXPECT_EQ(s.FRowsAffected, 0);
  EXPECT_EQ(s.FStmtType, u"CREATE");
  p->ExecuteStmt(&s, u"x", qtUnknown);
  EXPECT_EQ(s.FRowsAffected, INT32_MAX);  // clamped, never wrapped
  EXPECT_EQ(server.Join(), "");
}

// A statement reset for its next run reads every result as a new statement
// would: a shorter, a longer and no column list, whatever the last one was.
TEST(PgSQLProtocol, ResetStatementReadsLikeANewOne) {
  // The second RowDescription argument sets the column type OID, 23 here. The later runs expect
  // 25, the type used when none is given.
  FakePgServer server([](FakePgConn& c) {
    c.AcceptTrusted();
    c.Expect('Q');
    c.Send(m::RowDescription({"a rather long column name", "b"}, 23) + m::CommandComplete("SELECT 0") + m::Ready());
    c.Expect('Q');
    c.Send(m::RowDescription({"c"}) + m::CommandComplete("SELECT 0") + m::Ready());
    c.Expect('Q');
    c.Send(m::CommandComplete("INSERT 16384 1") + m::Ready());
    c.Expect('Q');
    c.Send(m::RowDescription({"x", "second column name", "z"}) + m::CommandComplete("SELECT 0") + m::Ready());
  });
  auto p = ConnectTo(server);
  TPgSQLStatement s;
  struct Want {
    std::vector<UString> Names;
    int32_t TypeOid;
    UString Kind;
  };
  const Want runs[] = {{{u"a rather long column name", u"b"}, 23, u"SELECT"},
                       {{u"c"}, 25, u"SELECT"},
                       {{}, 0, u"INSERT"},
                       {{u"x", u"second column name", u"z"}, 25, u"SELECT"}};
  for (const Want& want : runs) {
    // The statement is reset before each run. Its field list, count, type and OID must then
    // reflect only that run's answer, whether it has fewer, more or no columns.
    s.Reset();
    p->ExecuteStmt(&s, u"x", qtUnknown);
    std::vector<UString> names;
    for (const TPgSQLItemDesc& d : s.FFields) {
      names.push_back(d.FieldName);
      EXPECT_EQ(d.TypeOid, want.TypeOid);
    }
    EXPECT_EQ(names, want.Names);
    EXPECT_EQ(s.FFieldsCount, int32_t(want.Names.size()));
    EXPECT_EQ(s.FStmtType, want.Kind);
    // Only the INSERT run carries OID 16384; the SELECT run after it must show 0 again.
    EXPECT_EQ(s.FLastInsertOID, want.Kind == u"INSERT" ? 16384 : 0);
  }
  EXPECT_EQ(server.Join(), "");
}

TEST(PgSQLProtocol, SslAnswers) {
  auto refuse = [](FakePgConn& c) {
    // The first packet must be the bare SSL request code and nothing else. The script answers 'N',
    // which refuses SSL.
    if (c.ReadStartup() != m::Int32(80877103)) throw std::runtime_error("no SSL request");
    c.Send("N");
  };
  FakePgServer server(
      std::vector<FakePgServer::Script>{refuse,
                                        [&](FakePgConn& c) {  // prefer goes on in clear text on the same socket
                                          // Under _smPrefer the refusal is followed by a plain
                                          // start-up on the same socket, which AcceptTrusted
                                          // answers.
                                          refuse(c);
                                          c.AcceptTrusted();
                                        },
                                        [](FakePgConn& c) {  // bytes after 'S' that came before any handshake
                                          c.ReadStartup();
                                          // 'S' accepts SSL but is followed at once by what would
                                          // be AuthOk and ReadyForQuery, all before any TLS
                                          // handshake.
                                          c.Send("S" + m::AuthOk() + m::Ready());
                                          c.PeerClosed();
                                        }});
  auto connect = [&](_TSSLMode mode) {
    auto p = std::make_unique<TPgSQLProtocol30>();
    p->SetSSLOptions(mode, nullptr);
    p->Connect(u"127.0.0.1", server.Port(), 5, u"db", u"alice", u"", u"", ivIPv4);
    return p;
  };
  // Under _smRequire an 'N' answer ends the connect with a fatal error.
  EPgError e = Raised([&] { connect(_smRequire); });
  EXPECT_EQ(e.Message(), u"SSL connection is not allowed");
  EXPECT_TRUE(e.IsFatalError());
  EXPECT_NO_THROW(connect(_smPrefer));
  // The third script's extra bytes must make the required-SSL connect fail.
  EXPECT_ANY_THROW(connect(_smRequire));
  EXPECT_EQ(server.Join(), "");
  // The injected start-up answer never got read as if it were protected.
  EXPECT_EQ(server.Received()[2], m::Int32(8) + m::Int32(80877103));
}

// Severity from the report's fields: the untranslated 'V' wins; a translated
// 'S' word is an error, or fatal with SQLSTATE 28000.
TEST(PgSQLProtocol, ErrorSeverityFields) {
  struct {
    // "FEHLER" is an 'S' word other than ERROR; a 'V' field, where present, carries the
    // untranslated severity.
    std::vector<std::pair<char, std::string>> fields;
    TPgSeverity severity;
  } const cases[] = {
      {{{'S', "FEHLER"}, {'C', "42601"}, {'M', "m"}}, TPgSeverity::sError},
      {{{'S', "FEHLER"}, {'C', "28000"}, {'M', "m"}}, TPgSeverity::sFatal},
      {{{'S', "ERROR"}, {'C', "28000"}, {'M', "m"}}, TPgSeverity::sError},
      {{{'S', "FEHLER"}, {'V', "ERROR"}, {'C', "42601"}, {'M', "m"}, {'P', "x1"}, {'L', "12"}}, TPgSeverity::sError},
  };
  std::vector<FakePgServer::Script> scripts;
  for (const auto& c : cases)
    scripts.push_back([fields = c.fields](FakePgConn& conn) {
      conn.AcceptTrusted();
      conn.Expect('Q');
      conn.Send(m::Error(fields) + m::Ready());
      conn.PeerClosed();
    });
  FakePgServer server(scripts);
  for (const auto& c : cases) {
    auto p = ConnectTo(server);
    EPgError e = Raised([&] { RunQuery(*p, u"x"); });
    EXPECT_EQ(e.Severity(), c.severity);
    EXPECT_EQ(e.Message(), u"m");
    // Each case disconnects before the next connect takes the next script.
    p->Disconnect();
  }
  EXPECT_EQ(server.Join(), "");
}

// A cursor is declared with a quoted generated name; a block size of 0
// fetches everything instead of nothing.
// A cursor's DECLARE and its first FETCH go in one query; for a WITH HOLD
// cursor outside a transaction the FETCH goes after the DECLARE's own
// transaction committed (the server runs a held cursor to its end at that
// commit, from its start when rows were fetched in it).
TEST(PgSQLProtocol, CursorTexts) {
  // The same cursor is run once outside a transaction and once inside a BEGIN block.
  for (bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "outside a transaction");
    std::vector<std::string> sent;
    // sent records Query bodies from the server thread and is read only after Join.
    FakePgServer server([&sent, inTransaction](FakePgConn& c) {
      c.AcceptTrusted();
      if (inTransaction) {
        c.Expect('Q');
        // Ready('T') reports an open transaction, which leads the client to send DECLARE and FETCH
        // together.
        c.Send(m::CommandComplete("BEGIN") + m::Ready('T'));
      } else {
        // Outside a block, the DECLARE comes alone first and is answered with an idle Ready.
        sent.push_back(c.Expect('Q'));
        c.Send(m::CommandComplete("DECLARE CURSOR") + m::Ready());
      }
      sent.push_back(c.Expect('Q'));
      // Inside a block, one answer holds the DECLARE's completion and the FETCH result. Outside,
      // it holds only the FETCH result.
      c.Send((inTransaction ? m::CommandComplete("DECLARE CURSOR") : "") + m::RowDescription({"a"}) +
             m::DataRow({"1"}) + m::CommandComplete("FETCH 1") + m::Ready(inTransaction ? 'T' : 'I'));
      c.Expect('X');
    });
    auto p = ConnectTo(server);
    if (inTransaction) RunQuery(*p, u"BEGIN");
    TPgSQLStatement stmt;
    // With fetch-all off, a size of 0 and WITH HOLD, the cursor path is taken and its FETCH asks
    // for ALL rows.
    stmt.FFetchAll = false;
    stmt.FFetchSize = 0;
    stmt.FWithHold = true;
    p->ExecuteStmt(&stmt, u"SELECT 1", qtSelect);
    Collector c;
    // The single row of the FETCH answer is returned.
    EXPECT_EQ(p->FetchStmt(&stmt, 25, nullptr, c.Proc()), 1);
    p->Disconnect();
    server.Join();
    // The cursor name is the generated statement ID, which starts with "ST".
    std::string id = Utf8(stmt.FStatementID);
    EXPECT_EQ(id.substr(0, 2), "ST");
    // Each Query body ends with a NUL. Combined, the NUL follows only the FETCH; apart, both texts
    // end with one.
    const std::string declare = "DECLARE \"" + id + "\" CURSOR WITH HOLD FOR SELECT 1\r\n;";
    const std::string fetch = "FETCH ALL FROM \"" + id + "\"" + '\0';
    if (inTransaction)
      EXPECT_EQ(sent, std::vector<std::string>{declare + fetch});
    else
      EXPECT_EQ(sent, (std::vector<std::string>{declare + '\0', fetch}));
  }
}

// The server closing in the middle of a result is a fatal error with a text.
TEST(PgSQLProtocol, ServerClosesMidResult) {
  FakePgServer server([](FakePgConn& c) {
    c.AcceptTrusted();
    c.Expect('Q');
    // One row is sent and the script ends, closing the socket before CommandComplete.
    c.Send(m::RowDescription({"a"}) + m::DataRow({"1"}));
  });
  auto p = ConnectTo(server);
  EPgError e = Raised([&] { RunQuery(*p, u"x"); });
  EXPECT_TRUE(e.IsFatalError());
  EXPECT_EQ(e.Message(), u"The server closed the connection unexpectedly");
  // A closed socket is a transport error, not a protocol one.
  EXPECT_EQ(e.Kind(), TPgErrorKind::ekTransport);
  EXPECT_FALSE(p->Connected());
  server.Join();
}

// Parse and Bind bytes: no parameters give 0 types and the code list (1, 1);
// all-binary parameters one code; one text parameter the full list.
TEST(PgSQLProtocol, ParseAndBindFormatCodes) {
  // Both are written by the server thread and read only after Join.
  std::vector<std::string> binds;
  std::string parse;
  FakePgServer server([&](FakePgConn& c) {
    c.AcceptTrusted();
    // One round per prepared statement: the Parse round, then two Bind rounds.
    for (int i = 0; i < 3; ++i) {
      std::string body;
      char t;
      // Messages are read up to Sync, and only the first Parse body is kept.
      while ((t = c.ReadMessage(&body)) != 'S')
        if (t == 'P' && parse.empty()) parse = body;
      // Every prepare gets the same answer: ParseComplete, a parameter description with types 23
      // and 25, one column, and Ready.
      c.Send(m::Msg('1', "") + m::Msg('t', m::Int16(2) + m::Int32(23) + m::Int32(25)) + m::RowDescription({"a"}) +
             m::Ready());
      for (int run = 0; run < 2; ++run) {
        while ((t = c.ReadMessage(&body)) != 'S')
          if (t == 'B') binds.push_back(body);
        c.Send(m::Msg('3', "") + m::Msg('2', "") + m::CommandComplete("SELECT 0") + m::Ready());
      }
    }
    c.Expect('X');
  });
  auto p = ConnectTo(server);
  struct Params {
    // Every parameter is written as length -1, the NULL value, so params2 below is a count of 2
    // and two -1s.
    void Bind(TPgSQLNet& d, int32_t, TPgSQLItemDesc*) { d.WriteInt32(-1); }
  } params;
  TPgSQLStatement none;
  p->PrepareStmt(&none, u"SELECT 1", qtSelect, {});
  // This overrides the server's two described parameters, so the first two binds send no
  // parameters.
  none.FParamsCount = 0;  // as if the server had described none
  none.FParams.clear();
  p->BindExecutePreparedStmt(&none, TBindParamProc::Of<&Params::Bind>(&params));
  // The first result column switches to binary between the two binds, so binds[1] ends in 1 where
  // binds[0] ends in 0.
  p->DescribeFields(&none)[0].FormatCode = 1;
  p->BindExecutePreparedStmt(&none, TBindParamProc::Of<&Params::Bind>(&params));
  TPgSQLStatement two;
  p->PrepareStmt(&two, u"SELECT $1, $2", qtSelect, {});
  // All parameters are binary, so binds[2] sends the single code (1, 1).
  for (auto& d : p->DescribeParams(&two)) d.FormatCode = 1;
  p->BindExecutePreparedStmt(&two, TBindParamProc::Of<&Params::Bind>(&params));
  // One parameter is text again, so binds[3] lists both codes: 2, 1, 0.
  p->DescribeParams(&two)[1].FormatCode = 0;
  p->BindExecutePreparedStmt(&two, TBindParamProc::Of<&Params::Bind>(&params));
  TPgSQLStatement third;
  p->PrepareStmt(&third, u"SELECT 3", qtSelect, {});
  // The third statement binds with an empty procedure. Its two binds are checked only through the
  // total count of 6.
  p->BindExecutePreparedStmt(&third, {});
  p->BindExecutePreparedStmt(&third, {});
  p->Disconnect();
  EXPECT_EQ(server.Join(), "");
  // Statement and portal names are the statement ID with the prefixes PRSTMT and PORTAL.
  std::string name = "PRSTMT" + Utf8(none.FStatementID);
  // The Parse body is the name, the text and a count of 0 parameter types.
  EXPECT_EQ(parse, m::Str(name) + m::Str("SELECT 1") + m::Int16(0));
  ASSERT_EQ(binds.size(), 6u);
  std::string portal = m::Str("PORTAL" + Utf8(none.FStatementID)) + m::Str(name);
  // no parameters: (1, 1), count 0; results: one text column, then binary
  EXPECT_EQ(binds[0], portal + m::Int16(1) + m::Int16(1) + m::Int16(0) + m::Int16(1) + m::Int16(0));
  EXPECT_EQ(binds[1], portal + m::Int16(1) + m::Int16(1) + m::Int16(0) + m::Int16(1) + m::Int16(1));
  std::string params2 = m::Int16(2) + m::Int32(-1) + m::Int32(-1);
  // Adding 7 (6 for "PRSTMT" and 1 for its NUL) to the ID length skips past the statement name.
  // The rest starts with the format codes.
  EXPECT_EQ(
      binds[2].substr(binds[2].find(m::Str("PRSTMT" + Utf8(two.FStatementID))) + Utf8(two.FStatementID).size() + 7),
      m::Int16(1) + m::Int16(1) + params2 + m::Int16(1) + m::Int16(0));
  EXPECT_EQ(
      binds[3].substr(binds[3].find(m::Str("PRSTMT" + Utf8(two.FStatementID))) + Utf8(two.FStatementID).size() + 7),
      m::Int16(2) + m::Int16(1) + m::Int16(0) + params2 + m::Int16(1) + m::Int16(0));
}

// Closes wait for the next exchange each once, in the order queued; a
// portal and a statement of one name are two closes.
TEST(PgSQLProtocol, QueuedClosesAreKeptOnceInTheirOrder) {
  TPgQueuedCloses q;
  // Add returns true when the close is new.
  EXPECT_TRUE(q.Add(u"PORTAL1", false));
  EXPECT_TRUE(q.Add(u"PRSTMT1", true));
  // The same name and kind queued again is refused.
  EXPECT_FALSE(q.Add(u"PORTAL1", false));
  // The same name as a statement (true) differs from the portal close, so it is queued.
  EXPECT_TRUE(q.Add(u"PORTAL1", true));
  EXPECT_FALSE(q.Add(u"PRSTMT1", true));
  using C = TPgQueuedCloses::TClose;
  EXPECT_EQ(std::vector<C>(q.begin(), q.end()),
            (std::vector<C>{{u"PORTAL1", false}, {u"PRSTMT1", true}, {u"PORTAL1", true}}));
  // Clear empties the queue, and a close queued before can be added again.
  q.Clear();
  EXPECT_TRUE(q.Empty());
  EXPECT_TRUE(q.Add(u"PORTAL1", false));
  EXPECT_EQ(std::vector<C>(q.begin(), q.end()), (std::vector<C>{{u"PORTAL1", false}}));
}

// A closed cursor's Close and Sync go in the same write as the next
// exchange: the server here answers nothing before it has the query, and the
// exchange reads the close's answers first. An error of the close is that
// exchange's error when the transaction block failed for it (the server then
// refuses the exchange's statements), a notice when the exchange ran
// anyway; a fatal one loses the connection.
TEST(PgSQLProtocol, ACloseGoesAheadOfTheNextExchange) {
  // These are one result and one failure shared by the cases: a canceled statement, and a SELECT
  // returning 7.
  const std::string canceled = m::Error({{'S', "ERROR"}, {'C', "57014"}, {'M', "canceling statement"}});
  const std::string rows = m::RowDescription({"a"}) + m::DataRow({"7"}) + m::CommandComplete("SELECT 1");
  struct Case {
    const char* name;
    std::string closeAnswer, queryAnswer;  // a query answer "" closes the connection
    const char16_t* raised;                // SQLSTATE raised by the exchange, nullptr none
    std::vector<std::string> values;       // of the exchange when it ran
    bool notice;                           // the close's error went to the notice handler
  } const cases[] = {
      {"closed", m::Msg('3', "") + m::Ready('T'), rows + m::Ready('T'), nullptr, {"7"}, false},
      {"failed in a block",
       canceled + m::Ready('E'),
       m::Error({{'S', "ERROR"}, {'C', "25P02"}, {'M', "current transaction is aborted"}}) + m::Ready('E'),
       u"57014",
       {},
       false},
      {"failed in a block, rolled back",
       canceled + m::Ready('E'),
       m::CommandComplete("ROLLBACK") + m::Ready('I'),
       nullptr,
       {},
       true},
      {"failed outside a block", canceled + m::Ready('I'), rows + m::Ready('I'), nullptr, {"7"}, true},
      {"fatal", m::Error({{'S', "FATAL"}, {'C', "57P01"}, {'M', "terminating connection"}}), "", u"57P01", {}, false},
  };
  // Each script reads the whole Close, Sync and Query batch before answering. This proves that the
  // close waited for the next exchange and went out with it.
  std::vector<FakePgServer::Script> scripts;
  for (const Case& k : cases)
    scripts.push_back([&k](FakePgConn& c) {
      c.AcceptTrusted();
      std::string body;
      EXPECT_EQ(c.ReadMessage(&body), 'C');
      // 'P' and the NUL-terminated name ask to close the portal cur1.
      EXPECT_EQ(body, "P" + m::Str("cur1"));
      EXPECT_EQ(c.ReadMessage(), 'S');
      EXPECT_EQ(c.ReadMessage(), 'Q');
      // Both answers go out together, so the client must read the close's answer before the
      // query's.
      c.Send(k.closeAnswer + k.queryAnswer);
      // An empty query answer means the server closes right after the FATAL error.
      if (k.queryAnswer.empty())
        c.Close();
      else
        c.Expect('X');
    });
  FakePgServer server(scripts);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto p = ConnectTo(server);
    std::vector<UString> notices;
    // FOnNotice collects the SQLSTATE of each reported error, to show where the close's error
    // went.
    p->FOnNotice = [&](TPgErrors& list) {
      for (int32_t i = 0; i < list.Count(); ++i) notices.push_back(list.GetError(i)->SqlState());
    };
    TPgSQLStatement cursor;
    // With simple-query execution and the ID "cur1", CloseStmt queues a portal close that goes out
    // with the next query.
    cursor.FSimpleQueryExecute = true;
    cursor.FStatementID = u"cur1";
    p->CloseStmt(&cursor);
    const bool fatal = k.queryAnswer.empty();
    if (k.raised) {
      // In the raising cases, the exchange's error carries the close's SQLSTATE.
      EPgError e = Raised([&] { RunQuery(*p, u"SELECT 7"); });
      EXPECT_EQ(e.SqlState(), k.raised);
      EXPECT_EQ(e.IsFatalError(), fatal);
      // A lost connection is told as anywhere else.
      EXPECT_EQ(e.Message().find(u"Closing an earlier result failed: "), fatal ? UString::npos : 0)
          << Utf8(e.Message());
    } else {
      EXPECT_EQ(RunQuery(*p, u"SELECT 7"), k.values);
    }
    EXPECT_EQ(notices, k.notice ? std::vector<UString>{u"57014"} : std::vector<UString>{});
    EXPECT_EQ(p->Connected(), !fatal);
    if (!fatal) {
      // After any non-fatal outcome the client is ready for the next query.
      EXPECT_EQ(p->ProtocolState(), psIsReadyForQuery);
    }
    p->Disconnect();
  }
  EXPECT_EQ(server.Join(), "");
}

// The rows of a pending result are counted from what was received when they
// and its end are all there (DataRows up to the CommandComplete, the row the
// loop stopped at first); a message of another kind among them, or more rows
// than asked for, leave the count unknown (0). Reading the rows is the same
// either way.
TEST(PgSQLProtocol, RowsReceivedToTheEndOfAResult) {
  // The answers are built from one column and three rows; a notice may come between them.
  const std::string head = m::RowDescription({"a"});
  const std::string rows = m::DataRow({"1"}) + m::DataRow({"2"}) + m::DataRow({"3"});
  const std::string end = m::CommandComplete("SELECT 3") + m::Ready();
  const std::string notice = m::Error({{'S', "NOTICE"}, {'C', "00000"}, {'M', "note"}}, 'N');
  const struct {
    const char* name;
    std::string answer;
    int32_t most, want;
  } cases[] = {
      {"three rows", head + rows + end, 25, 3},
      {"as many as asked for", head + rows + end, 3, 3},
      {"more than asked for", head + rows + end, 2, 0},
      {"a notice among them", head + m::DataRow({"1"}) + notice + m::DataRow({"2"}) + m::DataRow({"3"}) + end, 25, 0},
  };
  std::vector<FakePgServer::Script> scripts;
  for (const auto& c : cases)
    scripts.push_back([answer = c.answer](FakePgConn& conn) {
      conn.AcceptTrusted();
      conn.Expect('Q');
      conn.Send(answer);
      conn.Expect('X');
    });
  FakePgServer server(scripts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ConnectTo(server);
    TPgSQLStatement stmt;
    p->ExecuteStmt(&stmt, u"select", qtSelect);
    // With 3 rows, a most of 25 or 3 counts all three. A most of 2 gives 0, as does a notice
    // between the rows.
    EXPECT_EQ(p->RowsReceivedToEnd(&stmt, c.most), c.want);
    TPgSQLStatement other;
    // A statement with no pending result counts 0.
    EXPECT_EQ(p->RowsReceivedToEnd(&other, c.most), 0);
    Collector values;
    // All three rows are read in every case, whatever the count was.
    EXPECT_EQ(p->FetchStmt(&stmt, 25, nullptr, values.Proc()), 3);
    EXPECT_EQ(values.values, (std::vector<std::string>{"1", "2", "3"}));
    // Once its rows have been read, the statement has nothing left to count.
    EXPECT_EQ(p->RowsReceivedToEnd(&stmt, c.most), 0);
    p->Disconnect();
  }
  EXPECT_EQ(server.Join(), "");
}
