#include "PostgreSql/Protocol/PgParser.h"

namespace kw {

namespace {

TLexemList* g_PgKeywords = nullptr;
TClauseList* g_PgClauses = nullptr;

constexpr char16_t kCR = u'\r';
constexpr char16_t kLF = u'\n';

inline bool IsHorizSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\f'; }
inline bool IsNewline(char16_t c) { return c == kCR || c == kLF; }

}  // namespace

TLexemList* PgKeywordLexems() { return g_PgKeywords; }
TClauseList* PgClauseLexems() { return g_PgClauses; }

void PgParserInit() {
  KW_ASSERT(SQLKeywordLexems() != nullptr, "SQL lexer tables not built");
  auto* list = new TLexemList();
  list->Assign(*SQLKeywordLexems());
  list->Add(u"ALTER", lxALTER);
  list->Add(u"BETWEEN", lxBETWEEN);
  list->Add(u"CREATE", lxCREATE);
  list->Add(u"EXCEPT", lxEXCEPT);
  list->Add(u"ONLY", lxONLY);
  list->Add(u"ILIKE", lxILIKE);
  list->Add(u"LIKE", lxLIKE);
  list->Sort();
  list->BuildIndex();
  g_PgKeywords = list;
  g_PgClauses =
      new TClauseList{lxWHERE, lxGROUP, lxHAVING, lxUNION, lxClause122, lxEXCEPT, lxORDER, lxLIMIT, lxOFFSET, lxFOR};
}

void PgParserFinal() {
  delete g_PgClauses;
  g_PgClauses = nullptr;
  delete g_PgKeywords;
  g_PgKeywords = nullptr;
}

std::unique_ptr<TPgParser> TPgParser::Create(UStringView text) {
  std::unique_ptr<TPgParser> p(new TPgParser());
  p->SetupText(text);
  return p;
}

std::unique_ptr<TPgParser> TPgParser::Create(MemoryStream& stream, int64_t size, const Encoding* encoding) {
  std::unique_ptr<TPgParser> p(new TPgParser());
  p->SetupStream(stream, size, encoding);
  return p;
}

std::unique_ptr<TSQLParser> NewPgParser(const UString& text) { return TPgParser::Create(text); }

TSQLLexerFactory PgLexerFactory(bool standardConformingStrings) {
  return [standardConformingStrings](UStringView text) -> std::unique_ptr<TSQLParser> {
    auto p = TPgParser::Create(text);
    p->SetStandardConformingStrings(standardConformingStrings);
    return p;
  };
}

void TPgParser::InitParser() {
  TSQLParser::InitParser();
  FKeywordLexems = g_PgKeywords;
  FClauses = g_PgClauses;
  FCommentBegin = u"/*";
  FCommentEnd = u"*/";
  FDollarQuoting = true;
  // The server's block comments nest.
  FNestedComments = true;
}

void TPgParser::ToBegin() {
  TSQLParser::ToBegin();
  FEscapeQuotePos = -1;
}

void TPgParser::PositionsShifted(int32_t count) {
  if (FEscapeQuotePos >= 0) FEscapeQuotePos -= count;
}

bool TPgParser::IsAlpha(char16_t ch) const {
  return (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || ch == u'_' || ch == u'#' || ch >= 128;
}

// "#" is a letter here but an operator to the server, so a run such as
// "#$a$" or "x#1$" splits where the server splits it: a "$" continues the
// run only inside a word that starts with a letter after the last "#".
int32_t TPgParser::ScanIdentifier(int32_t start) {
  int32_t word = GetCharAt(start) == u'#' ? start + 1 : start;
  int32_t p = start + 1;
  while (HasChar(p)) {
    char16_t c = GetCharAt(p);
    if (c == u'#') {
      word = ++p;
    } else if (IsAlpha(c) || IsNumber(c)) {
      ++p;
    } else if (c == u'$' && word < p && !IsNumber(GetCharAt(word))) {
      ++p;
    } else {
      break;
    }
  }
  // A word that is just E or e, directly before a quote, opens an escape string.
  if (p - word == 1 && (GetCharAt(word) == u'E' || GetCharAt(word) == u'e') && HasChar(p) && GetCharAt(p) == u'\'')
    FEscapeQuotePos = p;
  return p;
}

void TPgParser::ToRightQuote(char16_t quote) {
  if (quote == u'\'') {
    ToStringEnd(Pos == FEscapeQuotePos || !FStandardConformingStrings);
    return;
  }
  // A doubled quote inside a quoted name stands for one quote: the name
  // goes on ("My""T" is one identifier to the server).
  TSQLParser::ToRightQuote(quote);
  while (quote == u'"' && HasChar(Pos + 1) && GetCharAt(Pos + 1) == u'"') {
    ++Pos;
    TSQLParser::ToRightQuote(quote);
  }
}

// A '...' string is one literal to the server: a doubled quote stands for one
// quote, and the string goes on after "quote, blanks with a line break,
// quote". In an escape string a backslash also escapes the next character (so
// only an odd run of backslashes escapes a quote).
void TPgParser::ToStringEnd(bool backslashEscapes) {
  const bool countLines = FAdvancedStringParsing || IsStreamMode();
  auto step = [&] {
    if (countLines && IsNewline(GetCharAt(Pos)))
      StepCountingLines();
    else
      ++Pos;
  };
  ++Pos;
  while (HasChar(Pos)) {
    char16_t c = GetCharAt(Pos);
    if (c == u'\\' && backslashEscapes) {
      ++Pos;
      if (!HasChar(Pos)) return;
      step();
    } else if (c == u'\'') {
      if (HasChar(Pos + 1) && GetCharAt(Pos + 1) == u'\'') {
        Pos += 2;
        continue;
      }
      int32_t next = QuoteContinuation(Pos + 1);
      if (next < 0) return;
      ++Pos;
      while (Pos < next) step();
      ++Pos;
    } else {
      step();
    }
  }
}

int32_t TPgParser::QuoteContinuation(int32_t pos) {
  int32_t p = pos;
  auto commentEnd = [&](int32_t from) {  // "--" up to, not including, the line break
    int32_t q = from + 2;
    while (HasChar(q) && !IsNewline(GetCharAt(q))) ++q;
    return q;
  };
  auto isComment = [&](int32_t at) { return HasChar(at + 1) && GetCharAt(at) == u'-' && GetCharAt(at + 1) == u'-'; };
  // Blanks and comments on the rest of the line, then the line break.
  for (;;) {
    if (!HasChar(p)) return -1;
    char16_t c = GetCharAt(p);
    if (IsHorizSpace(c))
      ++p;
    else if (isComment(p))
      p = commentEnd(p);
    else
      break;
  }
  if (!IsNewline(GetCharAt(p))) return -1;
  ++p;
  // Any blanks, and comments that end with a line break.
  for (;;) {
    if (!HasChar(p)) return -1;
    char16_t c = GetCharAt(p);
    if (IsHorizSpace(c) || IsNewline(c)) {
      ++p;
    } else if (isComment(p)) {
      int32_t q = commentEnd(p);
      if (!HasChar(q)) return -1;
      p = q + 1;
    } else {
      break;
    }
  }
  return GetCharAt(p) == u'\'' ? p : -1;
}

}  // namespace kw
