// TLS against the test cluster (ssl=on): the PostgreSQL SSL request is sent
// by hand, then the handshake runs under each verification mode.
#include "Common/Net/CRVioTcpSSL.h"

#include <gtest/gtest.h>

#include <string>

#include "support/PgTestEnv.h"

using namespace kw;

namespace {

// Joins the cluster's certificate directory with a file name.
std::string Cert(const char* name) { return kwtest::PgEnv().certDir + "/" + name; }

// Big-endian, as PostgreSQL frames integers: 8 becomes bytes 00 00 00 08.
void PutInt32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((v >> shift) & 0xFF));
}

// Inverse of PutInt32: bytes 00 00 00 08 give 8.
uint32_t GetInt32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Empty ca, cert and key strings pass no file; a case with an empty ca and mode CA is expected to
// fail verification.
struct TlsSetup {
  std::u16string host = u"127.0.0.1";
  TSslVerifyMode mode = TSslVerifyMode::None;
  std::string ca, cert, key;
  std::u16string verifyHost;
};

// Connects, asks for TLS with PostgreSQL's SSL request and expects 'S'.
std::unique_ptr<TCRVioTcpSSL> Negotiate(const TlsSetup& s) {
  // The constructor takes key, cert and then ca, which is the reverse of the order of the TlsSetup
  // fields.
  auto vio = std::make_unique<TCRVioTcpSSL>(s.host, kwtest::PgEnv().port, Utf8ToUtf16(s.key), Utf8ToUtf16(s.cert),
                                            Utf8ToUtf16(s.ca), u"", u"");
  vio->SetTimeout(10);
  vio->Connect();
  std::string request;
  // The SSL request is 8 bytes: its own length, then the request code.
  PutInt32(request, 8);
  PutInt32(request, 80877103);
  EXPECT_EQ(vio->Write(reinterpret_cast<const uint8_t*>(request.data()), 0, 8), 8);
  uint8_t answer = 0;
  // The server answers with a single unencrypted byte before any TLS record.
  EXPECT_EQ(vio->ReadNoWait(&answer, 0, 1), 1);
  EXPECT_EQ(answer, 'S');
  // Mode and host name must be set before SetIsSecure(true), because that call runs the handshake
  // and raises its failures.
  vio->SetVerifyMode(s.mode);
  if (!s.verifyHost.empty()) vio->SetVerifyHostName(s.verifyHost);
  vio->SetIsSecure(true);
  return vio;
}

// Sends a start-up message over the connection; returns the type of the
// server's first answer and, for 'R', the authentication code.
std::pair<char, uint32_t> StartUp(TCRVio& vio, const std::string& user) {
  std::string body;
  PutInt32(body, 196608);
  for (const std::string& s : {std::string("user"), user, std::string("database"), std::string("kwtest")}) {
    body += s;
    body.push_back('\0');
  }
  // An empty name ends the parameter list.
  body.push_back('\0');
  std::string msg;
  // The length counts its own 4 bytes plus the body; the start-up message has no type byte.
  PutInt32(msg, uint32_t(body.size() + 4));
  msg += body;
  EXPECT_EQ(vio.Write(reinterpret_cast<const uint8_t*>(msg.data()), 0, int32_t(msg.size())), int32_t(msg.size()));
  uint8_t head[9] = {};
  // Nine bytes are read: type, 4-byte length and 4-byte code. A short read yields '?' so the
  // caller's expectations fail.
  if (vio.Read(head, 0, 9) != 9) return {'?', 0};
  // For 'R', a code of 0 means authentication succeeded.
  return {char(head[0]), GetInt32(head + 5)};
}

}  // namespace

TEST(VioTcpSSLCluster, RequireAndVerifyModesThatPass) {
  REQUIRE_PG_CLUSTER();
  struct Case {
    const char* name;
    TlsSetup setup;
  };
  const Case cases[] = {
      {"require without CA", {u"127.0.0.1", TSslVerifyMode::None, "", "", "", u""}},
      {"verify-ca", {u"127.0.0.1", TSslVerifyMode::CA, Cert("ca.crt"), "", "", u""}},
      {"verify-full by name", {u"localhost", TSslVerifyMode::Full, Cert("ca.crt"), "", "", u""}},
      {"verify-full by address", {u"127.0.0.1", TSslVerifyMode::Full, Cert("ca.crt"), "", "", u""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vio = Negotiate(c.setup);
    EXPECT_TRUE(vio->IsSecure());
    // kw_ssl may log in over hostssl only: success proves the channel is TLS.
    const auto answer = StartUp(*vio, "kw_ssl");
    // 'R' with code 0 means kw_ssl was admitted, which the server allows only on this TLS channel.
    EXPECT_EQ(answer.first, 'R');
    EXPECT_EQ(answer.second, 0u);
  }
}

TEST(VioTcpSSLCluster, VerificationFailures) {
  REQUIRE_PG_CLUSTER();
  struct Case {
    const char* name;
    TlsSetup setup;
    const char* expected;
  };
  const Case cases[] = {
      {"verify-ca, wrong CA",
       {u"127.0.0.1", TSslVerifyMode::CA, Cert("other-ca.crt"), "", "", u""},
       "certificate verify failed"},
      {"verify-ca, system CAs only", {u"127.0.0.1", TSslVerifyMode::CA, "", "", "", u""}, "certificate verify failed"},
      {"verify-full, wrong CA",
       {u"localhost", TSslVerifyMode::Full, Cert("other-ca.crt"), "", "", u""},
       "certificate verify failed"},
      {"verify-full, name not in the certificate",
       {u"127.0.0.1", TSslVerifyMode::Full, Cert("ca.crt"), "", "", u"db.kelpwire.test"},
       "The server certificate does not match the host name 'db.kelpwire.test'"},
      {"verify-full, address not in the certificate",
       {u"127.0.0.1", TSslVerifyMode::Full, Cert("ca.crt"), "", "", u"127.0.0.2"},
       "The server certificate does not match the host name '127.0.0.2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Negotiate(c.setup);
      // Reached only if Negotiate threw nothing.
      ADD_FAILURE() << "handshake accepted";
    } catch (const Exception& e) {
      // Matches a substring, so extra text around the expected reason still passes.
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(VioTcpSSLCluster, ClientCertificateAuthenticates) {
  REQUIRE_PG_CLUSTER();
  TlsSetup with{u"localhost", TSslVerifyMode::Full, Cert("ca.crt"), Cert("client.crt"), Cert("client.key"), u""};
  auto vio = Negotiate(with);
  auto answer = StartUp(*vio, "kw_cert");
  EXPECT_EQ(answer.first, 'R');
  EXPECT_EQ(answer.second, 0u);
  // Without the certificate the server refuses the same role.
  TlsSetup without{u"localhost", TSslVerifyMode::Full, Cert("ca.crt"), "", "", u""};
  auto plain = Negotiate(without);
  // 'E' is the server's error answer: the same role is refused when no client certificate is sent.
  EXPECT_EQ(StartUp(*plain, "kw_cert").first, 'E');
}
