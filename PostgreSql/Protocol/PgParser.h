// The PostgreSQL dialect of the SQL lexer: its keyword and clause tables,
// nested block comments, dollar quotes and E'...' escape strings, read the
// way the server reads them (parameter literals are written into the SQL
// text at the positions this lexer finds).
#pragma once

#include <memory>

#include "Common/Runtime/CRParser.h"

namespace kw {

// PostgreSQL keywords beyond the SQL table (ONLY takes the free code 133).
constexpr int32_t lxALTER = 1000, lxBETWEEN = 1001, lxCREATE = 1002, lxEXCEPT = 1003, lxILIKE = 1004, lxLIKE = 1005;

TLexemList* PgKeywordLexems();
TClauseList* PgClauseLexems();

void PgParserInit();
void PgParserFinal();

class TPgParser : public TSQLParser {
public:
  static std::unique_ptr<TPgParser> Create(UStringView text);
  static std::unique_ptr<TPgParser> Create(MemoryStream& stream, int64_t size, const Encoding* encoding);
  static std::unique_ptr<TPgParser> Create(MemoryStream& stream, const Encoding* encoding) {
    return Create(stream, -1, encoding);
  }

  void ToBegin() override;

  // The session's standard_conforming_strings: when off, the server reads
  // every '...' string as an escape string, and so does the lexer. On by
  // default (the server's default since 9.1).
  bool StandardConformingStrings() const noexcept { return FStandardConformingStrings; }
  void SetStandardConformingStrings(bool v) noexcept { FStandardConformingStrings = v; }

protected:
  TPgParser() = default;
  void InitParser() override;
  bool IsAlpha(char16_t ch) const override;
  void ToRightQuote(char16_t quote) override;
  int32_t ScanIdentifier(int32_t start) override;
  void PositionsShifted(int32_t count) override;

private:
  // Where "quote, blanks with a line break, quote" continues a string:
  // the position of the second quote, or -1.
  int32_t QuoteContinuation(int32_t pos);
  void ToStringEnd(bool backslashEscapes);

  // Position of the quote that opens an escape string (after a lone E or e).
  int32_t FEscapeQuotePos = -1;
  bool FStandardConformingStrings = true;
};

// The dialect as a factory (the "parser class" of the PostgreSQL SQL info).
std::unique_ptr<TSQLParser> NewPgParser(const UString& text);

// The dialect reading with a session's standard_conforming_strings.
TSQLLexerFactory PgLexerFactory(bool standardConformingStrings);

}  // namespace kw
