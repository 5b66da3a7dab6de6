// Keeps passwords out of what a trace sends on: the trace callback's texts
// and the Tracelet monitor's messages, which travel in clear to another
// process, possibly on another host. One rule decides:
//
// A text is sensitive when any of its words, quoted names, literals,
// dollar-quoted bodies or comments, or any of its parameter values,
// contains "password" or "passwd" (in any case) or a URI with a password in
// its user info (scheme://user:secret@host). In a sensitive text every
// literal, every dollar-quoted body, the token after the PASSWORD of a role
// statement (CREATE or ALTER ROLE, USER or GROUP; whatever the token is,
// with what is glued to it) and every parameter value are masked; in its
// error text every quoted piece ("..." or '...') and every echo of what was
// masked. A text of several statements is judged as a whole. A text that is
// not sensitive passes unchanged.
//
// The text is read as the server reads it (Platform/SqlStatements.h), with
// the session's standard_conforming_strings deciding whether a backslash
// escapes in '...'.
#pragma once

#include "Platform/SysUtils.h"
#include "Tracelet/TraceletMessages.h"

namespace kw {

// Whether the rule masks anything of the text and its parameter values.
bool IsSensitive(UStringView sql, const TMsgSQLParams& params, bool standardConformingStrings);

// The statement as it may leave the process.
UString MaskStatement(UStringView sql, const TMsgSQLParams& params, bool standardConformingStrings);

// An event's description as it may leave the process; params are masked in
// place. The description shows the statement (an execute text: "Execute: "
// + statement + CR LF, then one line per parameter ending in " = " + value
// + " " + CR LF); without a statement it is read as the text itself (a
// notice).
UString MaskEventText(UStringView sql, UStringView description, TMsgSQLParams& params, bool standardConformingStrings);

// A failed statement's error text as it may leave the process.
UString MaskErrorText(UStringView sql, const TMsgSQLParams& params, UStringView errorText,
                      bool standardConformingStrings);

}  // namespace kw
