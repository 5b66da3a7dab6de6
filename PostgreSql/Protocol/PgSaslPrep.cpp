#include "PostgreSql/Protocol/PgSaslPrep.h"

#include <dlfcn.h>

#include <mutex>
#include <vector>

namespace kw {

namespace {

// libidn's ABI (stringprep.h): flags and the codes the call returns.
constexpr int kNoUnassigned = 4;  // STRINGPREP_NO_UNASSIGNED
constexpr int kOk = 0;            // STRINGPREP_OK
constexpr int kTooSmallBuffer = 100;

using StringprepFn = int (*)(char* in, size_t maxlen, int flags, const void* profile);

struct TIdn {
  void* handle = nullptr;
  StringprepFn stringprep = nullptr;
  const void* saslprep = nullptr;  // the Stringprep_profile table
};

std::mutex gLock;
TIdn gIdn;
bool gTried = false;

// Opens libidn once; false when it is not installed.
const TIdn* Idn() {
  std::lock_guard<std::mutex> lock(gLock);
  if (!gTried) {
    gTried = true;
    for (const char* name : {"libidn.so.12", "libidn.so.11", "libidn.so"}) {
      void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!h) continue;
      auto fn = reinterpret_cast<StringprepFn>(dlsym(h, "stringprep"));
      const void* profile = dlsym(h, "stringprep_saslprep");
      if (fn && profile) {
        gIdn = {h, fn, profile};
        break;
      }
      dlclose(h);
    }
  }
  return gIdn.handle ? &gIdn : nullptr;
}

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

bool PgSaslPrepAvailable() { return Idn() != nullptr; }

std::string PgSaslPrepPassword(std::string_view utf8Password) {
  // The server leaves ASCII passwords as they are.
  if (IsAscii(utf8Password)) return std::string(utf8Password);
  const TIdn* idn = Idn();
  if (!idn) return std::string(utf8Password);
  // Mapping can lengthen the text (a ligature becomes two letters).
  for (size_t room = utf8Password.size() * 4 + 16; room <= utf8Password.size() * 64 + 64; room *= 4) {
    std::vector<char> buf(room, '\0');
    std::copy(utf8Password.begin(), utf8Password.end(), buf.begin());
    const int rc = idn->stringprep(buf.data(), buf.size(), kNoUnassigned, idn->saslprep);
    if (rc == kTooSmallBuffer) continue;
    // Prohibited or unassigned characters and bidirectional failures: the
    // server then uses the password unchanged, and so must we.
    if (rc != kOk || buf[0] == '\0') return std::string(utf8Password);
    return std::string(buf.data());
  }
  return std::string(utf8Password);
}

void PgSaslPrepInit() {}

void PgSaslPrepFinal() {
  std::lock_guard<std::mutex> lock(gLock);
  if (gIdn.handle) dlclose(gIdn.handle);
  gIdn = {};
  gTried = false;
}

}  // namespace kw
