// The OpenSSL binding: libssl is opened at run time (never linked), its entry
// points bound by name; a missing one raises when called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kw {

// Opaque OpenSSL objects; only pointers to them cross the binding.
namespace ossl {
struct SSL;
struct SSL_CTX;
struct SSL_METHOD;
struct SSL_SESSION;
struct X509;
struct X509_NAME;
struct X509_STORE_CTX;
struct DH;
struct BIGNUM;
struct BIO;
struct BIO_METHOD;
}  // namespace ossl

// OpenSSL's values for the constants the transport uses.
namespace osslc {
constexpr int kFiletypePem = 1;
constexpr int kVerifyNone = 0;
constexpr int kVerifyPeer = 1;
constexpr int kErrorNone = 0;
constexpr int kErrorSsl = 1;
constexpr int kErrorWantRead = 2;
constexpr int kErrorWantWrite = 3;
constexpr int kErrorSyscall = 5;
constexpr int kErrorZeroReturn = 6;
constexpr uint64_t kInitLoadCryptoStrings = 0x00000002;
constexpr uint64_t kInitLoadSslStrings = 0x00200000;
constexpr long kX509VOk = 0;
constexpr int kBioTypeSourceSink = 0x0400;
constexpr int kBioFlagsRead = 0x01;
constexpr int kBioFlagsWrite = 0x02;
constexpr int kBioFlagsRws = 0x07;
constexpr int kBioFlagsShouldRetry = 0x08;
constexpr int kBioCtrlFlush = 11;
}  // namespace osslc

struct TSslFunctions {
  int (*SSL_write)(ossl::SSL*, const void*, int);
  int (*SSL_read)(ossl::SSL*, void*, int);
  int (*SSL_get_error)(const ossl::SSL*, int);
  void (*SSL_free)(ossl::SSL*);
  void (*SSL_load_error_strings)();
  const ossl::SSL_METHOD* (*TLS_client_method)();  // or SSLv23_client_method
  int (*SSL_library_init)();
  int (*OPENSSL_init_ssl)(uint64_t, const void*);
  ossl::SSL_CTX* (*SSL_CTX_new)(const ossl::SSL_METHOD*);
  int (*SSL_CTX_set_cipher_list)(ossl::SSL_CTX*, const char*);
  void (*SSL_CTX_free)(ossl::SSL_CTX*);
  ossl::SSL* (*SSL_new)(ossl::SSL_CTX*);
  int (*SSL_clear)(ossl::SSL*);
  long (*SSL_SESSION_set_timeout)(ossl::SSL_SESSION*, long);
  ossl::SSL_SESSION* (*SSL_get_session)(const ossl::SSL*);
  int (*SSL_set_fd)(ossl::SSL*, int);
  void (*SSL_set_connect_state)(ossl::SSL*);
  int (*SSL_do_handshake)(ossl::SSL*);
  void (*SSL_CTX_set_verify)(ossl::SSL_CTX*, int, int (*)(int, ossl::X509_STORE_CTX*));
  int (*SSL_CTX_load_verify_locations)(ossl::SSL_CTX*, const char*, const char*);
  int (*SSL_CTX_set_default_verify_paths)(ossl::SSL_CTX*);
  int (*SSL_CTX_use_certificate_file)(ossl::SSL_CTX*, const char*, int);
  int (*SSL_CTX_use_PrivateKey_file)(ossl::SSL_CTX*, const char*, int);
  int (*SSL_CTX_check_private_key)(const ossl::SSL_CTX*);
  long (*SSL_CTX_ctrl)(ossl::SSL_CTX*, int, long, void*);
  ossl::DH* (*DH_new)();
  void (*DH_free)(ossl::DH*);
  void (*OPENSSL_add_all_algorithms_noconf)();  // or OpenSSL_add_all_algorithms
  ossl::BIGNUM* (*BN_bin2bn)(const unsigned char*, int, ossl::BIGNUM*);
  ossl::X509_NAME* (*X509_get_subject_name)(const ossl::X509*);
  char* (*X509_NAME_oneline)(const ossl::X509_NAME*, char*, int);
  int (*X509_STORE_CTX_get_error_depth)(ossl::X509_STORE_CTX*);
  int (*X509_STORE_CTX_get_error)(ossl::X509_STORE_CTX*);
  ossl::X509* (*X509_STORE_CTX_get_current_cert)(ossl::X509_STORE_CTX*);
  ossl::X509_NAME* (*X509_get_issuer_name)(const ossl::X509*);
  // Verification, diagnostics and safe key loading.
  int (*SSL_pending)(const ossl::SSL*);
  long (*SSL_get_verify_result)(const ossl::SSL*);
  const char* (*X509_verify_cert_error_string)(long);
  ossl::X509* (*SSL_get1_peer_certificate)(const ossl::SSL*);  // or SSL_get_peer_certificate
  void (*X509_free)(ossl::X509*);
  int (*X509_check_host)(ossl::X509*, const char*, size_t, unsigned int, char**);
  int (*X509_check_ip_asc)(ossl::X509*, const char*, unsigned int);
  unsigned long (*ERR_get_error)();
  void (*ERR_error_string_n)(unsigned long, char*, size_t);
  void (*ERR_clear_error)();
  void (*SSL_CTX_set_default_passwd_cb)(ossl::SSL_CTX*, int (*)(char*, int, int, void*));
  // A socket BIO of our own (OpenSSL 1.1.0 and later), see SocketBioMethod.
  int (*BIO_get_new_index)();
  ossl::BIO_METHOD* (*BIO_meth_new)(int, const char*);
  void (*BIO_meth_free)(ossl::BIO_METHOD*);
  int (*BIO_meth_set_write)(ossl::BIO_METHOD*, int (*)(ossl::BIO*, const char*, int));
  int (*BIO_meth_set_read)(ossl::BIO_METHOD*, int (*)(ossl::BIO*, char*, int));
  int (*BIO_meth_set_ctrl)(ossl::BIO_METHOD*, long (*)(ossl::BIO*, int, long, void*));
  ossl::BIO* (*BIO_new)(const ossl::BIO_METHOD*);
  void (*BIO_set_data)(ossl::BIO*, void*);
  void* (*BIO_get_data)(ossl::BIO*);
  void (*BIO_set_init)(ossl::BIO*, int);
  void (*BIO_set_flags)(ossl::BIO*, int);
  void (*BIO_clear_flags)(ossl::BIO*, int);
  void (*SSL_set_bio)(ossl::SSL*, ossl::BIO*, ossl::BIO*);

  // Which optional names were found.
  bool hasSslLibraryInit;
  bool hasOpensslInitSsl;
  bool hasLoadErrorStrings;
  bool hasAddAllAlgorithms;
  bool hasBioMethods;  // every BIO_meth_* entry above was found
};

// Library name to open; empty: "libssl.so", then its versioned names.
void SetSslLibraryName(std::string name);
// Opens libssl once, under the process-wide lock. Raises EOSError when it
// cannot be opened, unless silent (then returns false).
bool LoadSslLibrary(bool silent = false);
bool IsSslLibraryLoaded();
// The bound entry points; the library must be loaded.
const TSslFunctions& SslFunctions();
// One-time library and algorithm initialisation, before the first context.
void InitializeSslLibrary();
// A BIO over a socket descriptor (BIO data = the descriptor) that sends
// through SendWithinTimeout (MSG_NOSIGNAL), so a TLS write to a closed peer
// raises no SIGPIPE without a signal-mask system call around every read and
// write, and a write to a peer that reads nothing ends near the send
// timeout. Null when the loaded OpenSSL predates BIO_meth_new; created once,
// freed at unload.
ossl::BIO_METHOD* SocketBioMethod();

// The pending OpenSSL error reasons ("certificate verify failed"), oldest
// first, joined by "; "; clears them.
std::string SslErrorReasons();

// Ordered library start-up and unload.
void SslModuleInitialize();
void SslModuleFinalize();

}  // namespace kw
