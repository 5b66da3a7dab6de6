// Property checks inside fuzz targets: a failed check prints what failed
// and aborts, which both libFuzzer and the corpus replay report as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Platform/SysUtils.h"

#define FUZZ_CHECK(cond, what)                                                                \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "fuzz check failed: %s (%s)\n", #cond, std::string(what).c_str()); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace kwfuzz {

// Runs f; a clean refusal (an Exception other than a failed assertion)
// is fine, anything else is a finding. Returns whether f completed.
template <class F>
bool Refusable(F&& f) {
  try {
    f();
    return true;
  } catch (const kw::EAssertionFailed& e) {
    FUZZ_CHECK(false, e.what());
  } catch (const kw::Exception&) {
    return false;
  }
  return false;
}

}  // namespace kwfuzz
