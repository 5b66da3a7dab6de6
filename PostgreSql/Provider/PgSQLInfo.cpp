#include "PostgreSql/Provider/PgSQLInfo.h"

#include "Common/RowStore/MemText.h"
#include "Common/Runtime/CRParser.h"
#include "PostgreSql/Protocol/PgParser.h"

namespace kw {

namespace {

TPgSQLInfo* g_pgSQLInfo = nullptr;

}  // namespace

std::unique_ptr<TSQLParser> NewPgLexer(UStringView text) { return TPgParser::Create(text); }

std::unique_ptr<TSQLInfo> NewPgSQLInfo(TParserClass parserClass) {
  return std::make_unique<TPgSQLInfo>(parserClass ? parserClass : NewPgLexer);
}

TPgSQLInfo& PgSQLInfo() {
  KW_ASSERT(g_pgSQLInfo != nullptr, "library not initialised");
  return *g_pgSQLInfo;
}

void PgSQLInfoInit() { g_pgSQLInfo = new TPgSQLInfo(NewPgLexer); }

void PgSQLInfoFinal() {
  delete g_pgSQLInfo;
  g_pgSQLInfo = nullptr;
}

void TPgSQLInfo::SkipTypeCast(TSQLParser& parser, int32_t& code, UString& lexem) {
  if (code != lxColon) return;
  if (parser.GetNextToken() != lxColon) {
    parser.Back();
    return;
  }
  // The type: a possibly qualified name of one or more words ("double
  // precision"), a modifier list and array brackets.
  code = parser.GetNextToken();
  while (code == LexIdentifier || code >= 100 || code == lxPoint) code = parser.GetNextToken();
  if (code == lxLeftBracket) {
    int depth = 1;
    while (depth > 0 && code != LexEnd) {
      code = parser.GetNextToken();
      if (code == lxLeftBracket)
        ++depth;
      else if (code == lxRightBracket)
        --depth;
    }
    if (code != LexEnd) code = parser.GetNextToken();
  }
  while (code == lxLeftSqBracket || (code == LexSymbol && parser.Lexem() == u"[")) {
    while (code != LexEnd && !(code == lxRightSqBracket || (code == LexSymbol && parser.Lexem() == u"]")))
      code = parser.GetNextToken();
    if (code != LexEnd) code = parser.GetNextToken();
  }
  lexem = parser.Lexem();
}

UString TPgSQLInfo::IdentifierIfNeed(const UString& name) {
  if (!name.empty() && !QuotesNeeded(name)) return name;
  return QuoteIdentifier(name, LeftQuote(), RightQuote());
}

UString TPgSQLInfo::QuoteSchemasIfNeed(const UString& list, std::vector<UString>& schemas) {
  schemas.clear();
  UString result;
  const char16_t q = LeftQuote();
  size_t start = 0;
  bool inQuote = false;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size()) {
      if (list[i] == q) inQuote = !inQuote;  // a doubled quote toggles twice
      if (inQuote || list[i] != u',') continue;
    }
    UString item = TrimText(UStringView(list).substr(start, i - start));
    start = i + 1;
    if (item.empty()) continue;
    // Only a well-formed quoted name loses its quotes; anything else is
    // taken as one name, so no text of the list reaches SQL unquoted.
    UString name = IsQuoted(item) ? UnQuote(item) : item;
    if (name.empty()) continue;
    if (!result.empty()) result += u',';
    result += IdentifierIfNeed(name);
    schemas.push_back(name);
  }
  return result;
}

}  // namespace kw
