// Server functions that echo their argument, for the tests of the trace
// masking: the server quotes it back in an error or a notice of its own
// wording, which no search of the statement text could predict.
#pragma once

#include <string>

#include "support/DbxTestKit.h"

namespace kwtest {

struct EchoFunctions {
  // Creates them (names of this process) through pq, which must outlive them.
  explicit EchoFunctions(PqOracle& pq);
  ~EchoFunctions();  // drops them
  EchoFunctions(const EchoFunctions&) = delete;
  EchoFunctions& operator=(const EchoFunctions&) = delete;

  PqOracle& Pq;
  // (text) and (bytea, read as UTF-8): raise the error "weak: <p>"; the
  // name of the first says password, the other's does not.
  std::string Check, PlainCheck;
  // (text): raise the notice "got <p>", its name saying password, and the
  // notice "password: <p>", its name not.
  std::string Note, PlainNote;
};

}  // namespace kwtest
