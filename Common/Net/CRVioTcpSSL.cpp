/*
 * Runs TLS on top of a TCP connection that is already open. The constructor fetches the OpenSSL
 * function table, and every SSL call goes through it. TryConnect drops any earlier session before
 * a plain TCP connect. SetIsSecure then builds the context, runs the client handshake and checks
 * the host name if asked; only after all of that succeeds does it set FisSecure. Until then, reads
 * and writes fall through to plain TCP. Both the handshake and deadline-bound transfers go through
 * CallBeforeDeadline, which switches the socket to non-blocking, polls between tries, and restores
 * the descriptor flags when it returns.
 */
#include "Common/Net/CRVioTcpSSL.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

namespace kw {

namespace {

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// closed peer. Where our BIO (send with MSG_NOSIGNAL) cannot be used, block
// the signal for the call and swallow one it caused.
class SigPipeGuard {
public:
  // Blocks SIGPIPE for this thread and records whether one was already pending, so the destructor
  // only consumes a signal raised inside this scope.
  SigPipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &FOld);
    sigset_t pending;
    sigpending(&pending);
    FPendingBefore = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigPipeGuard() {
    const int savedErrno = errno;
    // A pending SIGPIPE is taken with a zero-timeout sigtimedwait, retried on EINTR, before the
    // old mask returns. Otherwise it would be delivered once unblocked. errno is saved because the
    // caller reads it right after the SSL call this guard wraps.
    if (!FPendingBefore) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {}
      }
    }
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
    errno = savedErrno;
  }
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;

private:
  // The full mask from before the block, put back as a whole.
  sigset_t FOld;
  bool FPendingBefore = false;
};

// A key with a passphrase must fail, not prompt on the host's terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Strips spaces, tabs, CR and LF from both ends; an all-blank string gives an empty one. Example:
// "  ALL\r\n" has b = 2 and last = 4, so substr(2, 3) gives "ALL".
std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// True for IPv4 or IPv6 address text; the buffer is sized for the larger of the two (16 bytes).
// This decides between an IP check and a DNS-name check of the certificate.
bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// One SSL call's outcome: its result, SSL_get_error's code and errno after
// a failure, and whether the deadline came first.
struct TSslCall {
  int result = 0;
  int error = osslc::kErrorNone;
  int sysErr = 0;
  bool timedOut = false;
};

// Repeats call (an SSL call on fd's connection) on fd switched to
// non-blocking, waiting with poll whenever it asks to, until the deadline:
// the socket's timeouts would count per read, so a peer sending a byte now
// and then could stall it for ever, and they end late by up to an eighth
// (the kernel's coarse timers).
template <typename Call>
TSslCall CallBeforeDeadline(const TSslFunctions& f, ossl::SSL* ssl, int fd, TVioDeadline deadline, Call call) {
  // The RestoreFlags destructor puts the original flags back on every return path, so the socket
  // leaves here as blocking as it came.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  struct RestoreFlags {
    int fd, flags;
    ~RestoreFlags() { fcntl(fd, F_SETFL, flags); }
  } restore{fd, flags};
  TSslCall c;
  for (;;) {
    // Cleared so that sysErr 0 means the failed call set no system error. TransferTls reads that
    // case as the peer closing the socket.
    errno = 0;
    c.result = call();
    c.sysErr = errno;
    if (c.result > 0) {
      c.error = osslc::kErrorNone;
      return c;
    }
    c.error = f.SSL_get_error(ssl, c.result);
    // Only WANT_READ and WANT_WRITE are worth waiting on; every other outcome goes straight back
    // to the caller.
    if (c.error != osslc::kErrorWantRead && c.error != osslc::kErrorWantWrite) return c;
    // The wait follows what OpenSSL asked for, not the kind of call: a write may need to read
    // first.
    const int ready = PollUntil(fd, c.error == osslc::kErrorWantRead ? POLLIN : POLLOUT, deadline);
    if (ready == 0) {
      c.timedOut = true;
      return c;
    }
    // EINTR loops round and repeats the SSL call; any other poll failure returns with its errno.
    if (ready < 0 && errno != EINTR) {
      c.sysErr = errno;
      return c;
    }
  }
}

}  // namespace

TCRVioTcpSSL::TCRVioTcpSSL(UString hostName, int32_t port, UString sslKey, UString sslCert, UString sslCA,
                           UString sslCAPath, UString sslCipher, TIPVersion ipVersion)
    : TCRVioTcp(std::move(hostName), port, ipVersion),
      FSSL_key(std::move(sslKey)),
      FSSL_cert(std::move(sslCert)),
      FSSL_ca(std::move(sslCA)),
      FSSL_capath(std::move(sslCAPath)),
      FSSL_cipher(std::move(sslCipher)) {
  LoadSslLibrary(false);
  FFn = &SslFunctions();
}

TCRVioTcpSSL::~TCRVioTcpSSL() {
  // No close-notify: the socket is simply closed after this.
  FreeTls();
}

// The SSL object, and the BIO it owns, is freed before the context it came from. Both pointers are
// nulled, so calling this twice is harmless. Clearing FisSecure sends later reads and writes back
// to plain TCP.
void TCRVioTcpSSL::FreeTls() {
  if (Fssl_arg != nullptr) FFn->SSL_free(Fssl_arg);
  Fssl_arg = nullptr;
  if (FContext != nullptr) FFn->SSL_CTX_free(FContext);
  FContext = nullptr;
  FisSecure = false;
}

bool TCRVioTcpSSL::TryConnect() {
  // Without this, an SSL object bound to the old descriptor would outlive the reconnect.
  FreeTls();
  return TCRVioTcp::TryConnect();
}

void TCRVioTcpSSL::SetIsSecure(bool value) {
  KW_ASSERT(value, "TLS cannot be switched off on an open connection");
  KW_ASSERT(GetSocket() != -1, "TLS needs a connected socket");
  if (FisSecure) return;
  // Bytes ahead of the server's first handshake message cannot be genuine.
  uint8_t probe;
  // Checks both bytes already buffered by the connection and, with a non-blocking one-byte peek,
  // bytes still waiting in the kernel.
  if (BufferedCount() > 0 || recv(GetSocket(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
    throw SocketException(std::string_view("Unexpected data received before the TLS handshake"), EPROTO);
  try {
    CreateContext();
    Handshake();
    if (FVerifyMode == TSslVerifyMode::Full) CheckHostName();
  } catch (...) {
    FreeTls();
    throw;
  }
  FisSecure = true;
}

void TCRVioTcpSSL::CreateContext() {
  const TSslFunctions& f = *FFn;
  InitializeSslLibrary();
  FreeTls();
  // Emptying the error queue makes SslErrorReasons report only what fails while building this
  // context.
  f.ERR_clear_error();
  FContext = f.SSL_CTX_new(f.TLS_client_method());
  KW_ASSERT(FContext != nullptr, "SSL_CTX_new failure");
  const std::string cipher = Trimmed(Utf16ToUtf8(FSSL_cipher));
  // A cipher string that trims to empty keeps OpenSSL's default list.
  if (!cipher.empty() && f.SSL_CTX_set_cipher_list(FContext, cipher.c_str()) != 1) {
    std::string msg = "Invalid SSL cipher list '" + cipher + "'";
    const std::string reason = SslErrorReasons();
    if (!reason.empty()) msg += "\r\n" + reason;
    throw Exception(std::string_view(msg));
  }
  // No verify callback: the mode alone decides. Under None, a bad chain does not fail the
  // handshake.
  f.SSL_CTX_set_verify(FContext, FVerifyMode == TSslVerifyMode::None ? osslc::kVerifyNone : osslc::kVerifyPeer,
                       nullptr);
  f.SSL_CTX_set_default_passwd_cb(FContext, &NoPassphrase);

  auto fail = [&](const char* what, const std::string& file) {
    std::string msg = "Cannot load SSL " + std::string(what) + " '" + file + "'";
    const std::string reason = SslErrorReasons();
    if (!reason.empty()) msg += "\r\n" + reason;
    throw Exception(std::string_view(msg));
  };
  if (!FSSL_cert.empty()) {
    const std::string cert = Utf16ToUtf8(FSSL_cert);
    // With no key file given, the key is read from the certificate file, which then must hold both
    // in PEM form.
    const std::string key = FSSL_key.empty() ? cert : Utf16ToUtf8(FSSL_key);
    if (f.SSL_CTX_use_certificate_file(FContext, cert.c_str(), osslc::kFiletypePem) != 1)
      fail("certificate file", cert);
    if (f.SSL_CTX_use_PrivateKey_file(FContext, key.c_str(), osslc::kFiletypePem) != 1) fail("key file", key);
    if (f.SSL_CTX_check_private_key(FContext) != 1) fail("key file (it does not match the certificate)", key);
  }
  const std::string ca = Utf16ToUtf8(FSSL_ca), caPath = Utf16ToUtf8(FSSL_capath);
  // An explicit CA file or directory must load. The default paths only matter when the certificate
  // is verified; under None, failing to load them is ignored.
  if (!ca.empty() || !caPath.empty()) {
    if (f.SSL_CTX_load_verify_locations(FContext, ca.empty() ? nullptr : ca.c_str(),
                                        caPath.empty() ? nullptr : caPath.c_str()) != 1)
      fail("CA file", ca.empty() ? caPath : ca);
  } else if (f.SSL_CTX_set_default_verify_paths(FContext) != 1 && FVerifyMode != TSslVerifyMode::None) {
    fail("default verify paths", "");
  }
  f.ERR_clear_error();
}

void TCRVioTcpSSL::Handshake() {
  const TSslFunctions& f = *FFn;
  Fssl_arg = f.SSL_new(FContext);
  KW_ASSERT(Fssl_arg != nullptr, "SSL_new failure");
  f.SSL_clear(Fssl_arg);
  // With our BIO method, the descriptor is stored as the BIO's data. Otherwise OpenSSL's fd BIO is
  // used and each call runs under a SigPipeGuard.
  if (ossl::BIO_METHOD* method = SocketBioMethod()) {
    ossl::BIO* bio = f.BIO_new(method);
    KW_ASSERT(bio != nullptr, "BIO_new failure");
    f.BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(GetSocket())));
    f.BIO_set_init(bio, 1);
    f.SSL_set_bio(Fssl_arg, bio, bio);  // the SSL object owns it
    FOwnBio = true;
  } else {
    f.SSL_set_fd(Fssl_arg, GetSocket());
    FOwnBio = false;
  }
  f.SSL_set_connect_state(Fssl_arg);
  f.ERR_clear_error();
  // The whole handshake keeps to the limit, and to the connection's
  // deadline.
  const int32_t limit = GetConnectionTimeout() > 0 ? GetConnectionTimeout() : GetReceiveTimeout();
  const TVioDeadline deadline =
      std::min(FDeadline, limit > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(limit) : kVioNoDeadline);
  const TSslCall c = CallBeforeDeadline(f, Fssl_arg, GetSocket(), deadline, [&] {
    std::optional<SigPipeGuard> guard;
    if (!FOwnBio) guard.emplace();
    return f.SSL_do_handshake(Fssl_arg);
  });
  if (c.result == 1) return;
  if (c.timedOut) {
    f.ERR_clear_error();
    throw Exception(std::string_view("SSL handshake failed: timed out after " + std::to_string(limit) + " s"));
  }
  const int sysErr = c.sysErr;
  std::string reason = SslErrorReasons();
  const long verify = f.SSL_get_verify_result(Fssl_arg);
  // When verifying, the chain's verify result is added to the reason, since the error queue may
  // not say why the peer was rejected.
  if (FVerifyMode != TSslVerifyMode::None && verify != osslc::kX509VOk) {
    if (!reason.empty()) reason += ": ";
    reason += f.X509_verify_cert_error_string(verify);
  }
  // With no OpenSSL reason at all, the system error is reported; if there is none either, the
  // peer's hang-up is assumed.
  if (reason.empty()) reason = sysErr != 0 ? SystemErrorText(sysErr) : std::string("the server closed the connection");
  throw Exception(std::string_view("SSL handshake failed: " + reason));
}

void TCRVioTcpSSL::CheckHostName() {
  const TSslFunctions& f = *FFn;
  // FHostName is never empty here, because the TCP connect fills in "localhost".
  const std::string host = Utf16ToUtf8(FVerifyHostName.empty() ? FHostName : FVerifyHostName);
  // get1 takes a reference that X509_free drops. A server that sent no certificate counts as a
  // mismatch.
  ossl::X509* cert = f.SSL_get1_peer_certificate(Fssl_arg);
  bool match = false;
  if (cert != nullptr) {
    match = IsIpLiteral(host) ? f.X509_check_ip_asc(cert, host.c_str(), 0) == 1
                              : f.X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1;
    f.X509_free(cert);
  }
  f.ERR_clear_error();
  if (!match) throw Exception(std::string_view("The server certificate does not match the host name '" + host + "'"));
}

void TCRVioTcpSSL::SetTlsError(bool reading, int sslError, int sysErrno) {
  // Socket-level failures, and WANT codes left over after retries or a socket timeout, are
  // reported by errno; ECONNRESET stands in when errno is 0.
  if (sslError == osslc::kErrorSyscall || sslError == osslc::kErrorWantRead || sslError == osslc::kErrorWantWrite) {
    SetTransferError(reading, sysErrno != 0 ? sysErrno : ECONNRESET);
    return;
  }
  // Protocol failures carry OpenSSL's reason text, or just the numeric code when the queue is
  // empty, under EPROTO.
  std::string reason = SslErrorReasons();
  if (reason.empty()) reason = "SSL error " + std::to_string(sslError);
  SetTransferError(reading, reason, EPROTO);
}

int32_t TCRVioTcpSSL::TransferTls(bool reading, uint8_t* buffer, int32_t count) {
  if (GetSocket() == -1) RaiseNotConnected();
  const TSslFunctions& f = *FFn;
  ClearLastError();
  auto call = [&] {
    // Cleared on every try so that a failure's reasons belong to this call.
    f.ERR_clear_error();
    // Our BIO sends without SIGPIPE: no signal-mask calls per transfer.
    std::optional<SigPipeGuard> guard;
    if (!FOwnBio) guard.emplace();
    return reading ? f.SSL_read(Fssl_arg, buffer, count) : f.SSL_write(Fssl_arg, buffer, count);
  };
  TSslCall c;
  if (FDeadline != kVioNoDeadline) {
    c = CallBeforeDeadline(f, Fssl_arg, GetSocket(), FDeadline, call);
    if (c.timedOut) {
      f.ERR_clear_error();
      SetTransferError(reading, EAGAIN);
      return 0;
    }
  } else {
    // A blocking socket asks again only after renegotiation-like records; a
    // timed-out one (SO_RCVTIMEO/SO_SNDTIMEO) fails at once.
    for (int attempt = 0; attempt < 10; ++attempt) {
      errno = 0;
      c.result = call();
      c.sysErr = errno;
      if (c.result > 0) break;
      c.error = f.SSL_get_error(Fssl_arg, c.result);
      // EAGAIN here means SO_RCVTIMEO or SO_SNDTIMEO expired; retrying would just wait another
      // full period.
      const bool timedOut = c.sysErr == EAGAIN || c.sysErr == EWOULDBLOCK;
      if ((c.error != osslc::kErrorWantRead && c.error != osslc::kErrorWantWrite) || timedOut) break;
    }
  }
  if (c.result > 0) return c.result;
  // A close-notify from the peer is an orderly end of stream: 0 with no error set.
  if (reading && c.error == osslc::kErrorZeroReturn) return 0;  // close-notify: orderly end
  // The peer closed the socket without close-notify: end of stream, as on TCP.
  if (reading && c.error == osslc::kErrorSyscall && c.sysErr == 0) {
    f.ERR_clear_error();
    return 0;
  }
  // Anything else is a real failure: LastError is set and, as with plain TCP, the caller gets 0.
  SetTlsError(reading, c.error, c.sysErr);
  return 0;
}

int32_t TCRVioTcpSSL::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
  if (!FisSecure) return TCRVioTcp::ReadNoWait(buffer, offset, count);
  return TransferTls(true, buffer + offset, count);
}

int32_t TCRVioTcpSSL::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (!FisSecure) return TCRVioTcp::WriteNoWait(buffer, offset, count);
  // SSL_write only reads from the buffer.
  return TransferTls(false, const_cast<uint8_t*>(buffer) + offset, count);
}

bool TCRVioTcpSSL::WaitForData(int32_t timeoutMs) {
  // Bytes already decrypted inside OpenSSL leave nothing on the socket for poll to see, so they
  // count as available data.
  if (FisSecure && GetSocket() != -1 && FFn->SSL_pending(Fssl_arg) > 0) {
    ClearLastError();
    return true;
  }
  return TCRVioTcp::WaitForData(timeoutMs);
}

}  // namespace kw
