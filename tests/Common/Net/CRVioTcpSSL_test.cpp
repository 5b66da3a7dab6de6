#include "Common/Net/CRVioTcpSSL.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "support/LoopbackListener.h"

using namespace kw;
using kwtest::LoopbackListener;

namespace {

std::string U8(const UString& s) { return Utf16ToUtf8(s); }

// A self-signed server certificate made with the openssl command for this test.
class CertDir {
public:
  CertDir() {
    char tmpl[] = "/tmp/kwtlsXXXXXX";
    FDir = mkdtemp(tmpl);
    const std::string cmd = "cd " + FDir +
                            " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                            "-keyout key.pem -out cert.pem >/dev/null 2>&1"
                            " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other "
                            "-keyout other-key.pem -out other-cert.pem >/dev/null 2>&1"
                            " && openssl pkey -in key.pem -aes256 -passout pass:secret -out locked-key.pem";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  }
  ~CertDir() { std::system(("rm -rf " + FDir).c_str()); }
  std::string Path(const char* name) const { return FDir + "/" + name; }

private:
  std::string FDir;
};

// A TLS server in a test thread: accepts one client, runs the handshake with
// the linked OpenSSL and then the given script.
class TlsPeer {
public:
  using Script = std::function<void(SSL*, int fd)>;

  TlsPeer(const CertDir& certs, Script script, bool handshake = true) {
    FCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(FCtx, certs.Path("cert.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(FCtx, certs.Path("key.pem").c_str(), SSL_FILETYPE_PEM);
    FThread = std::thread([this, script, handshake] {
      int fd = FListener.Accept(10000);
      if (fd < 0) return;
      SSL* ssl = nullptr;
      if (handshake) {
        ssl = SSL_new(FCtx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          close(fd);
          return;
        }
      }
      script(ssl, fd);
      if (ssl) SSL_free(ssl);
      close(fd);
    });
  }
  ~TlsPeer() {
    if (FThread.joinable()) FThread.join();
    SSL_CTX_free(FCtx);
  }
  int Port() const { return FListener.Port(); }
  void Join() { FThread.join(); }

private:
  LoopbackListener FListener;
  SSL_CTX* FCtx = nullptr;
  std::thread FThread;
};

std::unique_ptr<TCRVioTcpSSL> Client(int port, const std::string& cert = "", const std::string& key = "") {
  auto vio = std::make_unique<TCRVioTcpSSL>(u"127.0.0.1", port, Utf8ToUtf16(key), Utf8ToUtf16(cert), u"", u"", u"");
  vio->SetReceiveTimeout(10);
  vio->Connect();
  return vio;
}

int CountLines(const std::string& s) {
  int n = 1;
  for (size_t p = s.find("\r\n"); p != std::string::npos; p = s.find("\r\n", p + 2)) ++n;
  return n;
}

}  // namespace

TEST(VioTcpSSL, MissingLibraryFailsAtCreationWithTheLoaderText) {
  SetSslLibraryName("libkw-no-such-ssl.so");
  try {
    TCRVioTcpSSL vio(u"127.0.0.1", 1, u"", u"", u"", u"", u"");
    FAIL() << "created";
  } catch (const EOSError& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("OpenSSL client library couldn't be loaded. Please place libssl.so file to system folder "
                        "(included to LD_LIBRARY_PATH) or to the folder with executable unit of main program.\r\n"
                        "libkw-no-such-ssl.so: ",
                        0),
              0u)
        << msg;
  }
  EXPECT_FALSE(IsSslLibraryLoaded());
  EXPECT_FALSE(LoadSslLibrary(true));
}

TEST(VioTcpSSL, DataBothWaysAcrossManyRecordsInAFreshProcess) {
  CertDir certs;
  const size_t size = 200 * 1024;
  TlsPeer peer(certs, [&](SSL* ssl, int) {
    std::vector<char> buf(65536);
    size_t echoed = 0;
    while (echoed < size) {
      int n = SSL_read(ssl, buf.data(), int(buf.size()));
      if (n <= 0) return;
      if (SSL_write(ssl, buf.data(), n) != n) return;
      echoed += size_t(n);
    }
  });
  auto vio = Client(peer.Port());
  vio->SetIsSecure(true);
  EXPECT_TRUE(vio->IsSecure());
  std::vector<uint8_t> out(size), in(size);
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(i * 31 + (i >> 9));
  // One SSL object must not be read and written from two threads at once:
  // each piece (a few records) goes out and comes back before the next.
  const size_t piece = 40000;
  for (size_t off = 0; off < size; off += piece) {
    const auto n = int32_t(std::min(piece, size - off));
    ASSERT_EQ(vio->Write(out.data(), int32_t(off), n), n);
    ASSERT_EQ(vio->Read(in.data(), int32_t(off), n), n);
  }
  EXPECT_EQ(in, out);
}

TEST(VioTcpSSL, WaitForDataSeesBytesOpenSslAlreadyDecrypted) {
  CertDir certs;
  TlsPeer peer(certs, [](SSL* ssl, int) {
    SSL_write(ssl, "ab", 2);  // one record
    char c;
    SSL_read(ssl, &c, 1);  // wait for the client to finish
  });
  auto vio = Client(peer.Port());
  vio->SetIsSecure(true);
  uint8_t b[1];
  EXPECT_EQ(vio->ReadNoWait(b, 0, 1), 1);
  EXPECT_EQ(b[0], 'a');
  // The second byte sits in OpenSSL, not in the socket.
  EXPECT_TRUE(vio->WaitForData(0));
  EXPECT_EQ(vio->ReadNoWait(b, 0, 1), 1);
  EXPECT_EQ(b[0], 'b');
  const uint8_t done[] = {'x'};
  EXPECT_EQ(vio->Write(done, 0, 1), 1);
}

TEST(VioTcpSSL, PeerClosingOrSpeakingPlainTextDuringTheHandshake) {
  CertDir certs;
  struct Case {
    const char* name;
    const char* reply;  // sent instead of a handshake, then the peer closes
  };
  const Case cases[] = {{"closes", ""}, {"plain text", "HTTP/1.0 400 Bad Request\r\n\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeer peer(
        certs,
        [&](SSL*, int fd) {
          char hello[16];
          recv(fd, hello, sizeof hello, 0);  // part of the client's hello
          kwtest::WriteAll(fd, c.reply, strlen(c.reply));
        },
        /*handshake=*/false);
    auto vio = Client(peer.Port());
    try {
      vio->SetIsSecure(true);
      FAIL() << "handshake succeeded";
    } catch (const Exception& e) {
      const std::string msg = e.what();
      // A readable reason, not OpenSSL's return codes.
      EXPECT_EQ(msg.rfind("SSL handshake failed: ", 0), 0u) << msg;
      EXPECT_EQ(msg.find("SSL_get_error"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("error:"), std::string::npos) << msg;
      EXPECT_EQ(CountLines(msg), 1) << msg;
    }
    EXPECT_FALSE(vio->IsSecure());
  }
}

// The connection timeout bounds the handshake as a whole, whether the peer
// says nothing or keeps it going with a byte now and then (a limit per read,
// as the socket's receive timeout, never ends that one).
TEST(VioTcpSSL, HandshakeThatStallsEndsAtTheConnectionTimeout) {
  CertDir certs;
  const std::pair<const char*, bool> cases[] = {{"silent", false}, {"trickling", true}};
  for (const auto& [name, trickle] : cases) {
    SCOPED_TRACE(name);
    TlsPeer peer(
        certs,
        [trickle = trickle](SSL*, int fd) {
          char hello[16];
          recv(fd, hello, sizeof hello, 0);  // part of the client's hello
          // A handshake record of 16 KiB is announced, then comes bytewise;
          // both peers end once the client has given up (or, as a guard
          // against hangs, after half a minute).
          const timeval guard{30, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
          if (!trickle) {
            while (recv(fd, hello, sizeof hello, 0) > 0) {}
            return;
          }
          const char header[] = {22, 3, 3, 0x40, 0};
          if (!kwtest::WriteAll(fd, header, sizeof header)) return;
          for (int i = 0; i < 300; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (send(fd, "", 1, MSG_NOSIGNAL) != 1) return;
          }
        },
        /*handshake=*/false);
    auto vio = std::make_unique<TCRVioTcpSSL>(u"127.0.0.1", peer.Port(), u"", u"", u"", u"", u"");
    // As the protocol sets a connection up.
    vio->SetTimeout(1);
    vio->SetSendTimeout(1);
    vio->Connect();
    try {
      vio->SetIsSecure(true);
      FAIL() << "handshake succeeded";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "SSL handshake failed: timed out after 1 s");
    }
    EXPECT_FALSE(vio->IsSecure());
    vio->Close();
  }
}

// With a deadline (as a protocol's start-up sets one), a secure read ends
// there, whether the peer says nothing or sends a record a byte now and then.
TEST(VioTcpSSL, SecureReadsKeepToTheDeadline) {
  CertDir certs;
  const std::pair<const char*, bool> cases[] = {{"silent", false}, {"trickling", true}};
  for (const auto& [name, trickle] : cases) {
    SCOPED_TRACE(name);
    TlsPeer peer(certs, [trickle = trickle](SSL*, int fd) {
      // An application-data record of 16 KiB is announced, then comes
      // bytewise; the peer ends once the client has gone (or, as a guard
      // against hangs, after half a minute).
      if (trickle) {
        const char header[] = {23, 3, 3, 0x40, 0};
        if (!kwtest::WriteAll(fd, header, sizeof header)) return;
      }
      for (int i = 0; i < 300; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 0) return;  // the client closed
        if (trickle && send(fd, "", 1, MSG_NOSIGNAL) != 1) return;
      }
    });
    auto vio = Client(peer.Port());
    vio->SetIsSecure(true);
    vio->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    uint8_t b[8];
    EXPECT_EQ(vio->ReadNoWait(b, 0, 8), 0);
    EXPECT_EQ(vio->LastErrorCode(), ETIMEDOUT);
    EXPECT_EQ(U8(vio->LastError()).rfind("Error on data reading from the connection:\r\nTimeout expired after ", 0),
              0u);
    vio->Close();
  }
}

TEST(VioTcpSSL, WritingToAClosedPeerRaisesNoSigpipe) {
  signal(SIGPIPE, SIG_DFL);  // the host application's default: death
  CertDir certs;
  TlsPeer peer(certs, [](SSL*, int) {});  // closes right after the handshake
  auto vio = Client(peer.Port());
  vio->SetIsSecure(true);
  peer.Join();
  std::vector<uint8_t> data(1 << 20, 'w');
  int32_t written = 0;
  for (int i = 0; i < 20 && vio->LastErrorCode() == 0; ++i) {
    written = vio->Write(data.data(), 0, int32_t(data.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(written, int32_t(data.size()));
  EXPECT_TRUE(vio->LastErrorCode() == EPIPE || vio->LastErrorCode() == ECONNRESET) << U8(vio->LastError());
  EXPECT_EQ(U8(vio->LastError()).rfind("Error on data writing to the connection:\r\n", 0), 0u);
  // And the thread's signal mask is as it was.
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

TEST(VioTcpSSL, CertificateAndKeyFailuresAreErrors) {
  CertDir certs;
  struct Case {
    std::string cert, key, expected;
  };
  const Case cases[] = {
      {"/nonexistent/cert.pem", "", "Cannot load SSL certificate file '/nonexistent/cert.pem'"},
      {certs.Path("cert.pem"), "/nonexistent/key.pem", "Cannot load SSL key file '/nonexistent/key.pem'"},
      {certs.Path("cert.pem"), certs.Path("other-key.pem"),
       "Cannot load SSL key file '" + certs.Path("other-key.pem") + "'\r\nkey values mismatch"},
      // A passphrase-protected key fails instead of prompting.
      {certs.Path("cert.pem"), certs.Path("locked-key.pem"), "Cannot load SSL key file '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TlsPeer peer(
        certs, [](SSL*, int) {}, /*handshake=*/false);
    auto vio = Client(peer.Port(), c.cert, c.key);
    try {
      vio->SetIsSecure(true);
      FAIL() << "context built";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
    }
    vio->Close();
  }
}

TEST(VioTcpSSL, BytesAheadOfTheHandshakeAreRefused) {
  CertDir certs;
  for (bool throughReadBuffer : {true, false}) {
    TlsPeer peer(
        certs,
        [](SSL*, int fd) {
          kwtest::WriteAll(fd, "SX", 2);  // the answer byte plus an injected one
          char c;
          recv(fd, &c, 1, 0);
        },
        /*handshake=*/false);
    auto vio = Client(peer.Port());
    uint8_t b[1];
    if (throughReadBuffer) {
      ASSERT_EQ(vio->Read(b, 0, 1), 1);
      EXPECT_EQ(vio->BufferedCount(), 1);
    } else {
      ASSERT_TRUE(vio->WaitForData(5000));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_EQ(vio->ReadNoWait(b, 0, 1), 1);
    }
    EXPECT_EQ(b[0], 'S');
    try {
      vio->SetIsSecure(true);
      FAIL() << "handshake started";
    } catch (const SocketException& e) {
      EXPECT_STREQ(e.what(), "Unexpected data received before the TLS handshake");
    }
    vio->Close();
  }
}

TEST(VioTcpSSL, TlsOptionsCopyEveryField) {
  TSSLOptions a;
  a.FEnabled = true;
  a.FCA = u"ca";
  a.FCert = u"cert";
  a.FKey = u"key";
  a.FCipher = u"HIGH";
  a.FIgnoreServerCertificateValidity = true;
  a.FIgnoreServerCertificateConstraints = true;
  a.FTrustServerCertificate = true;
  a.FForceUseTrustServerCertificate = true;
  a.FIgnoreServerCertificateInsecurity = true;
  a.FIdentityDNSName = u"db.example";
  TSSLOptions b;
  EXPECT_FALSE(b.FEnabled);
  EXPECT_TRUE(b.FCA.empty());
  b.Assign(a);
  EXPECT_TRUE(b.FEnabled && b.FIgnoreServerCertificateValidity && b.FIgnoreServerCertificateConstraints &&
              b.FTrustServerCertificate && b.FForceUseTrustServerCertificate && b.FIgnoreServerCertificateInsecurity);
  EXPECT_EQ(b.FCA, u"ca");
  EXPECT_EQ(b.FCert, u"cert");
  EXPECT_EQ(b.FKey, u"key");
  EXPECT_EQ(b.FCipher, u"HIGH");
  EXPECT_EQ(b.FIdentityDNSName, u"db.example");
}

TEST(VioTcpSSL, SecureReadTimesOutOnceAgainstASilentPeer) {
  CertDir certs;
  TlsPeer peer(certs, [](SSL* ssl, int) {
    char c;
    SSL_read(ssl, &c, 1);  // silent until the client says goodbye
  });
  auto vio = Client(peer.Port());
  vio->SetIsSecure(true);
  vio->SetReceiveTimeout(1);
  uint8_t b[8];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vio->ReadNoWait(b, 0, 8), 0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0) << "each retry must not wait a full timeout again";
  EXPECT_EQ(vio->LastErrorCode(), ETIMEDOUT);
  EXPECT_EQ(U8(vio->LastError()).rfind("Error on data reading from the connection:\r\nTimeout expired after ", 0), 0u);
  const uint8_t bye[] = {'x'};
  EXPECT_EQ(vio->Write(bye, 0, 1), 1);
}
