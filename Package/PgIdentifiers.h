// PostgreSQL's identifier rule for the DDL the package writes: a name is
// written as it stands only when it is plain lower case and no keyword that
// PostgreSQL refuses as a name.
#pragma once

#include "Framework/DBXRuntime.h"

namespace fenwrap {

// True for the words PostgreSQL does not accept as plain names (its
// reserved, type/function-name and column-name keywords); upper-case input.
// The driver quotes by the same list (its SQL-info module); a test keeps the
// two equal and checks both against the server's pg_get_keywords().
bool IsPgKeyword(dbxfw::UStringView upperWord);
size_t PgKeywordCount();
dbxfw::UStringView PgKeyword(size_t index);

// Not [a-z_][a-z0-9_$]*, or a keyword.
bool PgIdentifierNeedsQuotes(dbxfw::UStringView name);

}  // namespace fenwrap
