// SQL text vocabulary shared by every layer that writes or reads SQL: the one
// quoting helper for identifiers and literals, and the kinds of statement.
#pragma once

#include <cstdint>

#include "Platform/SysUtils.h"

namespace kw {

// Quoting primitives. An identifier is wrapped in the quote characters with
// every embedded right quote doubled; a literal in single quotes with every
// quote doubled and, when the session does not use standard-conforming
// strings and the text holds a backslash, in the escape-string form E'...'
// with backslashes doubled.
UString QuoteIdentifier(UStringView value, char16_t leftQuote = u'"', char16_t rightQuote = u'"');
UString QuoteLiteral(UStringView value, bool standardConformingStrings = true);

// What a statement does, as far as executing and fetching need to know.
enum TParsedSQLType : int32_t {
  qtUnparsed,
  qtUnknown,
  qtSelect,
  qtCursor,  // the text names an open cursor
  qtInsert,
  qtUpdate,
  qtDelete,
  qtInsertReturning,
  qtUpdateReturning,
  qtExecuteBlock,
  qtCreate,
  qtDrop,
  qtSelectProc,
  qtSelectInto,
};

}  // namespace kw
