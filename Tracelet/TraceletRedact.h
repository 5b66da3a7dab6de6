// Keeps secrets out of what the monitor receives: SQL texts travel in clear
// to another process, possibly on another host.
#pragma once

#include "Platform/SysUtils.h"
#include "Tracelet/TraceletMessages.h"

namespace kw {

// Replaces the literal after each PASSWORD keyword ('...', E'...' or a
// dollar-quoted string) with '********'. Quoted identifiers, comments and
// other literals are skipped, so text inside them is never taken for the
// keyword. Everything else is returned unchanged.
UString MaskPasswordLiterals(UStringView sql);

// Whether the PASSWORD keyword occurs outside literals, quoted identifiers
// and comments.
bool HasPasswordKeyword(UStringView sql);

// A statement with the keyword may take the password from a parameter:
// then every parameter value is masked, in the list and where an execute
// text ("Execute: " + statement, then one line per parameter) shows it.
void MaskPasswordParams(UStringView sql, UString& description, TMsgSQLParams& params);

}  // namespace kw
