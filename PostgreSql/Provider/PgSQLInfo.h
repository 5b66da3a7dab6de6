// PostgreSQL identifier rules and statement analysis: unquoted names fold to
// lower case, "::" casts are skipped in select lists, ONLY may precede a
// table name, RETURNING makes an INSERT or UPDATE return rows; and the
// splitting of a schema list into names for the search path.
#pragma once

#include <vector>

#include "Common/Provider/CRSQLInfo.h"

namespace kw {

class TPgSQLInfo : public TSQLInfo {
public:
  explicit TPgSQLInfo(TParserClass parserClass) : TSQLInfo(parserClass) {}

  void SkipTypeCast(TSQLParser& parser, int32_t& code, UString& lexem) override;
  bool OnlyKeywordAllowed() override { return true; }
  TIdentCase IdentCase() override { return icLower; }
  bool DetectReturningSQLType() override { return true; }

  // Splits a comma-separated schema list into names (a quoted name loses its
  // quotes, an unquoted one keeps its letters; empty items are dropped) and
  // returns the list rewritten for SQL: each name written as an identifier,
  // quoted whenever it needs quotes, joined by "," without blanks. The
  // rewritten text holds exactly one identifier per name whatever the input.
  UString QuoteSchemasIfNeed(const UString& list, std::vector<UString>& schemas);
  // A name as an identifier: unchanged when it needs no quotes, otherwise
  // quoted with embedded quotes doubled.
  UString IdentifierIfNeed(const UString& name);
};

std::unique_ptr<TSQLInfo> NewPgSQLInfo(TParserClass parserClass);
// A lexer of the PostgreSQL dialect (the parser class of TPgSQLInfo).
std::unique_ptr<TSQLParser> NewPgLexer(UStringView text);

// The shared PostgreSQL SQL info (with the PostgreSQL lexer), built at
// library load; for identifier rules only (literals depend on the session,
// see TSQLInfo::ToStringConst of a connection's own SQL info).
TPgSQLInfo& PgSQLInfo();
void PgSQLInfoInit();
void PgSQLInfoFinal();

}  // namespace kw
