// Reading SQL texts the way the server does, as far as the framework needs:
// where quoted strings, quoted identifiers, dollar quotes and comments end,
// the named parameters (":NAME") outside them, and the statements of a
// script.
#pragma once

#include <vector>

#include "Framework/DBXRuntime.h"

namespace dbxfw {

// Characters of an unquoted name or keyword as the server reads them (every
// non-ASCII character counts as a letter).
bool IsSqlIdentStart(char16_t c) noexcept;
bool IsSqlIdentChar(char16_t c) noexcept;

// When a string (E'...' with its E, with the strings that continue it after
// blanks holding a line break), quoted identifier, dollar-quoted string or
// comment starts at `pos`, the position just after it (the text's end when
// it is not closed); otherwise `pos`. `pos` is where a token may start:
// callers step over names whole (SkipSqlName), since a "$" or a quote that
// follows a name's letters belongs to the name ("a$b$") or is no E prefix.
size_t SkipQuotedOrComment(UStringView sql, size_t pos);
// True when a "--" or "/*" comment starts at `pos`.
bool IsSqlCommentStart(UStringView sql, size_t pos) noexcept;
// When an unquoted name or keyword starts at `pos`, the position after it
// ("$" and digits continue it); otherwise `pos`.
size_t SkipSqlName(UStringView sql, size_t pos);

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

// The statements of a script: split at each ";" outside strings and
// comments, as the driver's lexer and the server read them, that ends a
// statement as psql reads it (not inside parentheses, nor inside the
// BEGIN ... END body of a function or procedure); pieces holding only
// blanks and comments are left out; each statement is returned without its
// ";".
std::vector<UString> SplitScript(UStringView script);

}  // namespace dbxfw
