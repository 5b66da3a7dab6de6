// A stand-in for the driver library that the bench's own tests load in its
// place: every export is the driver's (the library links it), except the
// getters below, which pass their calls through and alter the one value
// KW_BENCH_ALTER names: "GetDouble:7" is the seventh value DBXRow_GetDouble
// returns in the process. A double moves up by one unit in the last place,
// a string and bytes have their first two units swapped, a true Boolean
// (counting true ones only) reads 2.
#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "kelpwire/dbx.h"

namespace {

// The driver's own export.
template <typename F>
F Real(const char* name) {
  static void* lib = dlopen(KW_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  void* f = lib ? dlsym(lib, name) : nullptr;
  if (!f) std::abort();
  return reinterpret_cast<F>(f);
}

// True for the call of `getter` that returns the value to alter.
bool AlterThis(const char* getter) {
  static const std::string spec = std::getenv("KW_BENCH_ALTER") ? std::getenv("KW_BENCH_ALTER") : "";
  static long calls = 0;
  const size_t colon = spec.find(':');
  if (colon == std::string::npos || spec.compare(0, colon, getter) != 0) return false;
  return ++calls == std::atol(spec.c_str() + colon + 1);
}

template <typename T>
void SwapFirstTwo(void* p, int64_t bytes) {
  if (bytes < static_cast<int64_t>(2 * sizeof(T))) return;
  T a, b;
  std::memcpy(&a, p, sizeof a);
  std::memcpy(&b, static_cast<char*>(p) + sizeof a, sizeof b);
  std::memcpy(p, &b, sizeof b);
  std::memcpy(static_cast<char*>(p) + sizeof a, &a, sizeof a);
}

}  // namespace

extern "C" {

DBX_API DBXResult DBXRow_GetDouble(DBXHandle row, int32_t ordinal, void* value, int32_t* isNull) {
  const DBXResult rc = Real<decltype(&DBXRow_GetDouble)>("DBXRow_GetDouble")(row, ordinal, value, isNull);
  if (rc == DBXErrNone && !*isNull && AlterThis("GetDouble")) {
    double v;
    std::memcpy(&v, value, sizeof v);
    v = std::nextafter(v, HUGE_VAL);
    std::memcpy(value, &v, sizeof v);
  }
  return rc;
}

DBX_API DBXResult DBXRow_GetBoolean(DBXHandle row, int32_t ordinal, void* value, int32_t* isNull) {
  const DBXResult rc = Real<decltype(&DBXRow_GetBoolean)>("DBXRow_GetBoolean")(row, ordinal, value, isNull);
  uint16_t v;
  std::memcpy(&v, value, sizeof v);
  if (rc == DBXErrNone && !*isNull && v != 0 && AlterThis("GetBoolean")) {
    v = 2;
    std::memcpy(value, &v, sizeof v);
  }
  return rc;
}

DBX_API DBXResult DBXRow_GetWideString(DBXHandle row, int32_t ordinal, void* value, int32_t* isNull) {
  const DBXResult rc = Real<decltype(&DBXRow_GetWideString)>("DBXRow_GetWideString")(row, ordinal, value, isNull);
  if (rc == DBXErrNone && !*isNull && AlterThis("GetWideString")) {
    const auto* p = static_cast<const char16_t*>(value);
    int64_t n = 0;
    while (p[n]) ++n;
    SwapFirstTwo<char16_t>(value, n * 2);
  }
  return rc;
}

DBX_API DBXResult DBXRow_GetBytes(DBXHandle row, int32_t ordinal, int64_t offset, void* value, int64_t lastIndex,
                                  int64_t valueOffset, int64_t length, int64_t* returnLength, int32_t* isNull) {
  const DBXResult rc = Real<decltype(&DBXRow_GetBytes)>("DBXRow_GetBytes")(row, ordinal, offset, value, lastIndex,
                                                                           valueOffset, length, returnLength, isNull);
  if (rc == DBXErrNone && !*isNull && AlterThis("GetBytes"))
    SwapFirstTwo<uint8_t>(static_cast<char*>(value) + valueOffset, *returnLength);
  return rc;
}
}
