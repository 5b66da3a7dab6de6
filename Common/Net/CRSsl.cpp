/*
 * Loads the OpenSSL client library at run time and hands its entry points to the rest of the
 * program through one shared table. SslModuleInitialize must run first, since every public call
 * takes the mutex it creates. LoadSslLibrary opens the library and binds the table,
 * InitializeSslLibrary runs the library's one-time set-up, and SocketBioMethod builds a BIO method
 * reading and writing a socket descriptor directly. SslModuleFinalize undoes all of it. Missing
 * entry points get a stub that raises when called, and flags in the table record which optional
 * ones exist.
 */
#include "Common/Net/CRSsl.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

#include <mutex>

#include "Common/Net/CRVioSocket.h"
#include "Platform/SysUtils.h"

namespace kw {

namespace {

constexpr char kNotLinked[] = "SSL function is not linked. You should update SSL client library.";
constexpr char kCannotLoad[] =
    "OpenSSL client library couldn't be loaded. Please place libssl.so file to system folder (included to "
    "LD_LIBRARY_PATH) or to the folder with executable unit of main program.";

// Created by the ordered start-up, freed at unload.
std::mutex* g_lock = nullptr;
// An empty name makes LoadSslLibrary try its default names.
std::string g_libraryName;
void* g_handle = nullptr;
TSslFunctions g_fn{};
// Set only after InitializeSslLibrary succeeds, so a failed attempt can be retried.
bool g_initialized = false;
// Created on first request and shared by every caller until SslModuleFinalize.
ossl::BIO_METHOD* g_socketBio = nullptr;

// Stands in for any missing entry point, so a library lacking a function still loads and fails
// only when that function is used.
template <class R, class... A>
R NotLinked(A...) {
  throw Exception(std::string_view(kNotLinked));
}

// Binds fn to the named entry point; false (and the stub) when missing.
template <class R, class... A>
bool Bind(void* handle, R (*&fn)(A...), const char* name) {
  void* p = dlsym(handle, name);
  if (p == nullptr) {
    fn = &NotLinked<R, A...>;
    return false;
  }
  fn = reinterpret_cast<R (*)(A...)>(p);
  return true;
}

// The alternative is tried only when the first name is missing; TLS_client_method, for instance,
// falls back to SSLv23_client_method.
template <class R, class... A>
bool Bind(void* handle, R (*&fn)(A...), const char* name, const char* alternative) {
  return Bind(handle, fn, name) || Bind(handle, fn, alternative);
}

// The fields beginning with "has" record whether an optional function was found.
// InitializeSslLibrary and SocketBioMethod check them before relying on those functions.
void BindAll(void* h, TSslFunctions& f) {
  Bind(h, f.SSL_write, "SSL_write");
  Bind(h, f.SSL_read, "SSL_read");
  Bind(h, f.SSL_get_error, "SSL_get_error");
  Bind(h, f.SSL_free, "SSL_free");
  f.hasLoadErrorStrings = Bind(h, f.SSL_load_error_strings, "SSL_load_error_strings");
  Bind(h, f.TLS_client_method, "TLS_client_method", "SSLv23_client_method");
  f.hasSslLibraryInit = Bind(h, f.SSL_library_init, "SSL_library_init");
  f.hasOpensslInitSsl = Bind(h, f.OPENSSL_init_ssl, "OPENSSL_init_ssl");
  Bind(h, f.SSL_CTX_new, "SSL_CTX_new");
  Bind(h, f.SSL_CTX_set_cipher_list, "SSL_CTX_set_cipher_list");
  Bind(h, f.SSL_CTX_free, "SSL_CTX_free");
  Bind(h, f.SSL_new, "SSL_new");
  Bind(h, f.SSL_clear, "SSL_clear");
  Bind(h, f.SSL_SESSION_set_timeout, "SSL_SESSION_set_timeout");
  Bind(h, f.SSL_get_session, "SSL_get_session");
  Bind(h, f.SSL_set_fd, "SSL_set_fd");
  Bind(h, f.SSL_set_connect_state, "SSL_set_connect_state");
  Bind(h, f.SSL_do_handshake, "SSL_do_handshake");
  Bind(h, f.SSL_CTX_set_verify, "SSL_CTX_set_verify");
  Bind(h, f.SSL_CTX_load_verify_locations, "SSL_CTX_load_verify_locations");
  Bind(h, f.SSL_CTX_set_default_verify_paths, "SSL_CTX_set_default_verify_paths");
  Bind(h, f.SSL_CTX_use_certificate_file, "SSL_CTX_use_certificate_file");
  Bind(h, f.SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file");
  Bind(h, f.SSL_CTX_check_private_key, "SSL_CTX_check_private_key");
  Bind(h, f.SSL_CTX_ctrl, "SSL_CTX_ctrl");
  Bind(h, f.DH_new, "DH_new");
  Bind(h, f.DH_free, "DH_free");
  f.hasAddAllAlgorithms =
      Bind(h, f.OPENSSL_add_all_algorithms_noconf, "OPENSSL_add_all_algorithms_noconf", "OpenSSL_add_all_algorithms");
  Bind(h, f.BN_bin2bn, "BN_bin2bn");
  Bind(h, f.X509_get_subject_name, "X509_get_subject_name");
  Bind(h, f.X509_NAME_oneline, "X509_NAME_oneline");
  Bind(h, f.X509_STORE_CTX_get_error_depth, "X509_STORE_CTX_get_error_depth");
  Bind(h, f.X509_STORE_CTX_get_error, "X509_STORE_CTX_get_error");
  Bind(h, f.X509_STORE_CTX_get_current_cert, "X509_STORE_CTX_get_current_cert");
  Bind(h, f.X509_get_issuer_name, "X509_get_issuer_name");
  Bind(h, f.SSL_pending, "SSL_pending");
  Bind(h, f.SSL_get_verify_result, "SSL_get_verify_result");
  Bind(h, f.X509_verify_cert_error_string, "X509_verify_cert_error_string");
  Bind(h, f.SSL_get1_peer_certificate, "SSL_get1_peer_certificate", "SSL_get_peer_certificate");
  Bind(h, f.X509_free, "X509_free");
  Bind(h, f.X509_check_host, "X509_check_host");
  Bind(h, f.X509_check_ip_asc, "X509_check_ip_asc");
  Bind(h, f.ERR_get_error, "ERR_get_error");
  Bind(h, f.ERR_error_string_n, "ERR_error_string_n");
  Bind(h, f.ERR_clear_error, "ERR_clear_error");
  Bind(h, f.SSL_CTX_set_default_passwd_cb, "SSL_CTX_set_default_passwd_cb");
  bool bio = Bind(h, f.BIO_get_new_index, "BIO_get_new_index");
  // Bind runs before the && so every BIO function is bound even after one is missing. With bio
  // written first, short-circuiting would leave the later entries null.
  bio = Bind(h, f.BIO_meth_new, "BIO_meth_new") && bio;
  bio = Bind(h, f.BIO_meth_free, "BIO_meth_free") && bio;
  bio = Bind(h, f.BIO_meth_set_write, "BIO_meth_set_write") && bio;
  bio = Bind(h, f.BIO_meth_set_read, "BIO_meth_set_read") && bio;
  bio = Bind(h, f.BIO_meth_set_ctrl, "BIO_meth_set_ctrl") && bio;
  bio = Bind(h, f.BIO_new, "BIO_new") && bio;
  bio = Bind(h, f.BIO_set_data, "BIO_set_data") && bio;
  bio = Bind(h, f.BIO_get_data, "BIO_get_data") && bio;
  bio = Bind(h, f.BIO_set_init, "BIO_set_init") && bio;
  bio = Bind(h, f.BIO_set_flags, "BIO_set_flags") && bio;
  bio = Bind(h, f.BIO_clear_flags, "BIO_clear_flags") && bio;
  bio = Bind(h, f.SSL_set_bio, "SSL_set_bio") && bio;
  f.hasBioMethods = bio;
}

// The descriptor a socket BIO stands for.
int BioSocket(ossl::BIO* b) { return int(reinterpret_cast<intptr_t>(g_fn.BIO_get_data(b))); }

// The result of the socket BIO's read or write; a timeout or an interrupted
// call asks OpenSSL to retry, as its own socket BIO does (errno stays for
// the caller).
int BioResult(ossl::BIO* b, ssize_t n, int direction) {
  // A negative result with EINTR, EAGAIN or EWOULDBLOCK sets the retry flag together with the
  // direction. A zero result from a closed peer passes through without it.
  if (n < 0) {
    const int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)
      g_fn.BIO_set_flags(b, direction | osslc::kBioFlagsShouldRetry);
    errno = err;
  }
  return int(n);
}

int BioRead(ossl::BIO* b, char* buffer, int count) {
  // Flags left by an earlier call are cleared first, so a retry flag never outlives the call that
  // set it.
  g_fn.BIO_clear_flags(b, osslc::kBioFlagsRws | osslc::kBioFlagsShouldRetry);
  return BioResult(b, recv(BioSocket(b), buffer, size_t(count), 0), osslc::kBioFlagsRead);
}

int BioWrite(ossl::BIO* b, const char* buffer, int count) {
  g_fn.BIO_clear_flags(b, osslc::kBioFlagsRws | osslc::kBioFlagsShouldRetry);
  return BioResult(b, SendWithinTimeout(BioSocket(b), buffer, size_t(count)), osslc::kBioFlagsWrite);
}

long BioCtrl(ossl::BIO*, int cmd, long, void*) {
  // Writes go straight to the socket: nothing to flush. Other requests
  // (descriptor queries, kernel TLS) are not supported.
  return cmd == osslc::kBioCtrlFlush ? 1 : 0;
}

}  // namespace

void SslModuleInitialize() {
  // A second call keeps the existing mutex.
  if (g_lock == nullptr) g_lock = new std::mutex;
}

void SslModuleFinalize() {
  // The BIO method is freed while the library is still open, since its free function comes from
  // there. The table is then reset to null entries and the mutex deleted last.
  if (g_socketBio != nullptr) g_fn.BIO_meth_free(g_socketBio);
  g_socketBio = nullptr;
  if (g_handle != nullptr) dlclose(g_handle);
  g_handle = nullptr;
  g_fn = TSslFunctions{};
  g_initialized = false;
  g_libraryName.clear();
  delete g_lock;
  g_lock = nullptr;
}

static std::mutex& Lock() {
  KW_ASSERT(g_lock != nullptr, "SSL binding used before library start-up");
  return *g_lock;
}

void SetSslLibraryName(std::string name) {
  std::lock_guard<std::mutex> guard(Lock());
  g_libraryName = std::move(name);
}

bool LoadSslLibrary(bool silent) {
  std::lock_guard<std::mutex> guard(Lock());
  // Once a handle is held this returns at once, so a later SetSslLibraryName takes effect only
  // after SslModuleFinalize.
  if (g_handle != nullptr) return true;
  // End-user systems often carry only the versioned names.
  static const char* const kDefaultNames[] = {"libssl.so", "libssl.so.3", "libssl.so.1.1"};
  std::string loaderText;
  void* handle = nullptr;
  // A configured name is the only one tried. Otherwise the defaults are tried in order, and the
  // first loader message is kept for the error text.
  if (!g_libraryName.empty()) {
    handle = dlopen(g_libraryName.c_str(), RTLD_LAZY);
    if (handle == nullptr)
      if (const char* e = dlerror()) loaderText = e;
  } else {
    for (const char* name : kDefaultNames) {
      handle = dlopen(name, RTLD_LAZY);
      if (handle != nullptr) break;
      if (const char* e = dlerror(); e && loaderText.empty()) loaderText = e;
    }
  }
  if (handle == nullptr) {
    // With silent set, the failure is reported by the return value instead of an EOSError.
    if (silent) return false;
    std::string msg = kCannotLoad;
    if (!loaderText.empty()) msg += "\r\n" + loaderText;
    throw EOSError(msg, 0);
  }
  // Binding fills a local table, which is published before the handle is recorded.
  TSslFunctions f{};
  BindAll(handle, f);
  g_fn = f;
  g_handle = handle;
  return true;
}

bool IsSslLibraryLoaded() {
  std::lock_guard<std::mutex> guard(Lock());
  return g_handle != nullptr;
}

const TSslFunctions& SslFunctions() {
  // Only the assertion takes the lock; the returned table is read without it.
  KW_ASSERT(IsSslLibraryLoaded(), "OpenSSL library is not loaded");
  return g_fn;
}

void InitializeSslLibrary() {
  // SslFunctions takes the mutex itself through IsSslLibraryLoaded, so it must run before the
  // guard, because std::mutex is not recursive.
  const TSslFunctions& f = SslFunctions();
  std::lock_guard<std::mutex> guard(Lock());
  if (g_initialized) return;
  int ok;
  // SSL_library_init is used when it is exported, and also when OPENSSL_init_ssl is missing. If
  // both are missing, its stub raises the not-linked error.
  if (f.hasSslLibraryInit || !f.hasOpensslInitSsl)
    ok = f.SSL_library_init();
  else
    ok = f.OPENSSL_init_ssl(osslc::kInitLoadSslStrings | osslc::kInitLoadCryptoStrings, nullptr);
  if (ok == 0) throw Exception(std::string_view("SSL library initialization failed"));
  // Newer libraries initialise themselves and no longer export these.
  if (f.hasAddAllAlgorithms) f.OPENSSL_add_all_algorithms_noconf();
  if (f.hasLoadErrorStrings) f.SSL_load_error_strings();
  g_initialized = true;
}

ossl::BIO_METHOD* SocketBioMethod() {
  const TSslFunctions& f = SslFunctions();
  if (!f.hasBioMethods) return nullptr;
  std::lock_guard<std::mutex> guard(Lock());
  if (g_socketBio == nullptr) {
    // A fresh type index is combined with the source/sink type flag.
    ossl::BIO_METHOD* m = f.BIO_meth_new(f.BIO_get_new_index() | osslc::kBioTypeSourceSink, "kelpwire socket");
    // A failed BIO_meth_new caches nothing, so a later call tries again.
    if (m == nullptr) return nullptr;
    f.BIO_meth_set_write(m, &BioWrite);
    f.BIO_meth_set_read(m, &BioRead);
    f.BIO_meth_set_ctrl(m, &BioCtrl);
    g_socketBio = m;
  }
  return g_socketBio;
}

std::string SslErrorReasons() {
  const TSslFunctions& f = SslFunctions();
  std::string out;
  // Drains OpenSSL's error queue, so each error is reported once; an empty queue gives an empty
  // string.
  for (unsigned long e = f.ERR_get_error(); e != 0; e = f.ERR_get_error()) {
    char buf[256];
    f.ERR_error_string_n(e, buf, sizeof buf);
    // "error:<code>:<library>:<function>:<reason>": the reason reads best.
    std::string text = buf;
    size_t at = 0;
    // Skips four colon-separated fields: in "error:1:lib:func:reason" the position ends just after
    // the fourth colon, leaving "reason". Text with fewer colons, or nothing after the fourth, is
    // kept whole.
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = text.find(':', at);
      if (at != std::string::npos) ++at;
    }
    if (at != std::string::npos && at < text.size()) text = text.substr(at);
    // Several errors are joined with "; ".
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

}  // namespace kw
