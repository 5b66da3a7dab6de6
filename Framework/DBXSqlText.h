// Reading SQL texts the way the server does, as far as the framework needs:
// where quoted strings, quoted identifiers, dollar quotes and comments end,
// the named parameters (":NAME") outside them, and the statements of a
// script. The lexemes and statements are the platform's
// (Platform/SqlStatements.h), the ones the driver reads too.
#pragma once

#include <vector>

#include "Framework/DBXRuntime.h"

namespace dbxfw {

// Characters of an unquoted name or keyword as the server reads them (every
// non-ASCII character counts as a letter).
bool IsSqlIdentStart(char16_t c) noexcept;
bool IsSqlIdentChar(char16_t c) noexcept;

// When a string (with its prefix: E'...', N'...', B'...', X'...', U&'...',
// and the strings that continue it after blanks holding a line break),
// quoted identifier, dollar-quoted string or comment starts at `pos`, the
// position just after it (the text's end when it is not closed); otherwise
// `pos`. `pos` is where a token may start: callers step over names whole,
// since a "$" or a quote that follows a name's letters belongs to the name
// ("a$b$") or is no prefix.
size_t SkipQuotedOrComment(UStringView sql, size_t pos);

struct TDBXParameterMarker {
  size_t Offset;  // of the ':'
  size_t Length;  // ':' and the name
  UString Name;
};

// The ":NAME" markers outside strings and comments ("::" is a cast).
std::vector<TDBXParameterMarker> FindNamedParameters(UStringView sql);
// The distinct names in the order of their first occurrence (ASCII letter
// case ignored).
std::vector<UString> DistinctParameterNames(UStringView sql);

// The statements of a script, as kw::TSqlStatements reads them: split at
// each ";" outside strings and comments that ends a statement (not inside
// parentheses, nor inside the BEGIN ATOMIC ... END body of a function or
// procedure); pieces holding only blanks and comments are left out; each
// statement is returned trimmed, without its ";", with the comments before
// it.
std::vector<UString> SplitScript(UStringView script);

}  // namespace dbxfw
