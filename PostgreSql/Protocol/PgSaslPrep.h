// SASLprep (RFC 4013) of a SCRAM password, through GNU libidn's stringprep
// with its SASLprep profile, loaded at run time like OpenSSL (the library
// links only the system C, thread, dynamic-loading and math libraries).
#pragma once

#include <string>
#include <string_view>

namespace kw {

// The password the server used for its SCRAM secret: SASLprep of the UTF-8
// password, or the password unchanged where the server would take it so
// (pure ASCII, a prohibited or unassigned character, a failed bidirectional
// check, an empty result) and where libidn is not installed.
std::string PgSaslPrepPassword(std::string_view utf8Password);

// Whether SASLprep is available (libidn could be loaded); loads it on first use.
bool PgSaslPrepAvailable();

// Ordered library start-up and unload (the handle is opened on first use).
void PgSaslPrepInit();
void PgSaslPrepFinal();

}  // namespace kw
