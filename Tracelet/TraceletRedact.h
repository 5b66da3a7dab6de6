// Keeps secrets out of what the monitor receives: SQL texts travel in clear
// to another process, possibly on another host.
#pragma once

#include "Common/Runtime/CRParser.h"
#include "Platform/SysUtils.h"
#include "Tracelet/TraceletMessages.h"

namespace kw {

// Each function reads the text with the lexer that `lexer` makes (the
// connection's dialect and session settings; empty: the generic SQL lexer),
// so what is a literal, a quoted identifier or a comment is decided as the
// server decides it.

// Replaces the literal after each PASSWORD keyword (or after the quoted
// option name "password" in an OPTIONS list) with '********', and those
// written right after it (blanks or comments between): the server reads
// them as its rest or refuses the statement. Quoted
// identifiers, comments and other literals are skipped, so text inside them
// is never taken for the keyword; but a literal whose text may be code that
// sets a password (it mentions the word and holds literals of its own: a DO
// block's EXECUTE of an ALTER ROLE ... PASSWORD) is masked as a whole, and
// in a literal holding a connection string ('host=... password=...') the
// password's value is, as is a URI's ('postgresql://user:password@host');
// when such a value is not in the literal ('password=' || p, format(
// 'password=%s', p)), the statement's later literals are. A literal
// assigned to or compared with a name ending in "password" (SET app.password
// TO '...', set_config('app.password', '...', false), UPDATE ... SET
// password = '...', WHERE '...' = password), the literals of a function's
// call there (password = md5('...')), and a literal landing in such a
// column through a column list (INSERT INTO t (id, password) VALUES (1,
// '...'), UPDATE t SET (password, x) = ('...', 1); by position in each row,
// or every literal of a query or row whose positions cannot be matched) are
// masked too. Everything else is returned unchanged.
UString MaskPasswordLiterals(UStringView sql, const TSQLLexerFactory& lexer);

// Whether the PASSWORD keyword occurs outside literals, quoted identifiers
// and comments, or a literal sets a password or holds a connection
// string's password key (as above).
bool HasPasswordKeyword(UStringView sql, const TSQLLexerFactory& lexer);

// A statement with the keyword may take the password from a parameter:
// then every parameter value is masked, in the list and where an execute
// text ("Execute: " + statement, then one line per parameter) shows it.
// Otherwise a value is masked so when its own text, read as a literal
// whatever the value's type, sets or holds a password (as above).
void MaskPasswordParams(UStringView sql, UString& description, TMsgSQLParams& params, const TSQLLexerFactory& lexer);

// A failed statement's error text as it may leave the process. When sql
// carries a password, the server may quote the statement back ("unterminated
// quoted string at or near "'...": a literal left open runs to the end):
// such a quoted piece, and any password literal's text, is masked too.
UString MaskErrorText(UStringView sql, UStringView errorText, const TSQLLexerFactory& lexer);

// An event's text as it may leave the process (to the monitor or to a
// trace callback): no password, whether sql writes it as a literal or
// takes it from a parameter; params are masked with it.
UString MaskEventText(UStringView sql, UString description, TMsgSQLParams& params, const TSQLLexerFactory& lexer);

}  // namespace kw
