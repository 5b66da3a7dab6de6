// Keeps passwords out of what a trace sends on: the trace callback's texts
// and the Tracelet monitor's messages, which travel in clear to another
// process, possibly on another host. One rule decides:
//
// A statement is judged once, when it is sent: it is sensitive when, read
// as the server reads it, any of its words, quoted names, literals,
// dollar-quoted bodies or comments, or any of its parameter values (the
// text or bytes of a value of any type), contains "password" or "passwd"
// (in any case) or a URI with a password in its user info as libpq reads
// one (scheme://user:secret@host, the user info running to the first "@"
// before any "/"). Literals and quoted names are read decoded
// (Platform/SqlLiterals.h: escapes, Unicode escapes with their UESCAPE,
// pieces continued across line breaks joined). Every event of a sensitive
// statement shows it as the command words of each of its statements
// followed by the mask (Platform/SqlStatements.h: its leading keywords,
// "ALTER ROLE ********; SELECT ********"), every parameter value masked,
// and the server's errors and notices for it, whenever they are read, show
// their severity and SQLSTATE only: no list of the forms a value can take
// in a text, and no search for echoes, could follow what the server
// accepts, decodes, cuts and joins. An error or notice whose own message
// names a password is shown so too, whatever the statement. A text of
// several statements is judged as a whole; a text that is not sensitive
// passes unchanged, and so do its errors and notices.
//
// A prepare's event is judged before parameter values exist: a text that
// only its values make sensitive shows as written there.
#pragma once

#include "Platform/SysUtils.h"
#include "Tracelet/TraceletMessages.h"

namespace kw {

// A failure or notice as a trace shows it: its message, or, masked, its
// severity and SQLSTATE.
struct TTraceReport {
  UString Severity;  // "ERROR", "NOTICE", ...; empty when the driver raised it
  UString SqlState;  // empty when there is none
  UString Message;
  bool Sensitive = false;  // it came for a sensitive statement, whenever it was read
};

// Whether a value or a server's message contains "password", "passwd" or
// a URI with a password.
bool NamesPassword(UStringView text);

// The verdict on a statement: the text as the server reads it, each
// parameter's shown value and its Sensitive mark.
bool IsSensitive(UStringView sql, const TMsgSQLParams& params, bool standardConformingStrings);

// A sensitive statement as it may leave the process: the command words of
// each of its statements and the mask, "; " between them.
UString MaskStatement(UStringView sql, bool standardConformingStrings);

// A connection option's value as a trace shows it: the mask when it can
// carry a password (it names one, or holds a URI with one: a host given as
// a URI or a connection string), else as it is.
UString OptionText(UStringView value);

// What a trace shows of a report: its message, or, when it belongs to a
// sensitive text (sensitive, or its own mark) or names a password itself,
// "SEVERITY SQLSTATE: " and the mask.
UString ReportText(const TTraceReport& report, bool sensitive);

// Masks an event of a statement in place by the verdict made when the
// statement was sent (sensitive): SQL, the statement in its Description and
// every parameter value, on the parameter lines of the Description too
// ("... = value \r\n", in order); ErrorText becomes the failure's
// ReportText when one is given.
void MaskEvent(TMonitorEvent& event, const TTraceReport* failure, bool sensitive, bool standardConformingStrings);

}  // namespace kw
