// TCP connection that switches to TLS after connecting (the PostgreSQL
// protocol asks for TLS in clear text first).
#pragma once

#include "Common/Net/CRSSLOptions.h"
#include "Common/Net/CRSsl.h"
#include "Common/Net/CRVioTcp.h"

namespace kw {

// How the server's certificate is checked during the handshake.
enum class TSslVerifyMode {
  None,  // encryption only
  CA,    // chain against the CA file (or the default verify paths)
  Full,  // chain plus host name (DNS name or IP address in the certificate)
};

class TCRVioTcpSSL : public TCRVioTcp {
public:
  // Loads libssl first: failure raises before any network activity.
  TCRVioTcpSSL(UString hostName, int32_t port, UString sslKey, UString sslCert, UString sslCA, UString sslCAPath,
               UString sslCipher, TIPVersion ipVersion = ivIPv4);
  ~TCRVioTcpSSL() override;

  // Set before IsSecure := true. The host name checked under Full defaults
  // to Host.
  void SetVerifyMode(TSslVerifyMode mode) { FVerifyMode = mode; }
  // verify: check the chain; checkHostName: also the host name.
  void SetVerifyPeer(bool verify, bool checkHostName) {
    FVerifyMode = !verify ? TSslVerifyMode::None : checkHostName ? TSslVerifyMode::Full : TSslVerifyMode::CA;
  }
  TSslVerifyMode VerifyMode() const { return FVerifyMode; }
  void SetVerifyHostName(UString name) { FVerifyHostName = std::move(name); }

  bool IsSecure() const { return FisSecure; }
  // true: builds the context and runs the client handshake on the connected
  // socket. Refused while unread bytes are buffered or waiting on the socket
  // (nothing may precede the server's handshake). false is not allowed.
  void SetIsSecure(bool value);

  bool TryConnect() override;
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
  // Also true while OpenSSL holds decrypted bytes not yet read.
  bool WaitForData(int32_t timeoutMs) override;

private:
  void CreateContext();
  void Handshake();
  void CheckHostName();
  void FreeTls();
  // One SSL_read or SSL_write with OpenSSL's retries; 0 on failure.
  int32_t TransferTls(bool reading, uint8_t* buffer, int32_t count);
  // Sets LastError/LastErrorCode after a failed TLS read or write.
  void SetTlsError(bool reading, int sslError, int sysErrno);

  bool FisSecure = false;
  UString FSSL_key;
  UString FSSL_cert;
  UString FSSL_ca;
  UString FSSL_capath;
  UString FSSL_cipher;
  TSslVerifyMode FVerifyMode = TSslVerifyMode::None;
  UString FVerifyHostName;
  const TSslFunctions* FFn = nullptr;
  ossl::SSL_CTX* FContext = nullptr;
  ossl::SSL* Fssl_arg = nullptr;
  // The connection uses our socket BIO (no SIGPIPE without a signal mask).
  bool FOwnBio = false;
};

}  // namespace kw
