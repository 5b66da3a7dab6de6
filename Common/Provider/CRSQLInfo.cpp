/*
 * Handles SQL identifiers and statement shapes for one dialect. It quotes, unquotes and case-folds
 * names, and splits dotted names. It also scans a SELECT with a token parser to record the tables
 * of its FROM list in a TCRTablesInfo and the items of its select list in a TCRColumnsInfo, and
 * converts between name lists and delimited strings. Table data flows ParseTablesInfo, then
 * WalkFrom, then NormalizeName, then TCRTablesInfo::Add. Every mutation of a table collection or
 * of an owned item's name or alias bumps the owner's FChanges counter. SQLInfoInit must run before
 * DefaultSQLInfo is used, and SQLInfoFinal ends that instance.
 */
#include "Common/Provider/CRSQLInfo.h"

#include "Common/Runtime/CRParser.h"
#include "Common/Runtime/CRTypes.h"
#include "Common/RowStore/MemText.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kw {

namespace {

// Maps only the ASCII letters a to z; every other character, including accented letters, comes
// back unchanged.
char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// Thin wrappers so the code below reads the same whether folding, trimming or comparing.
UString UpperStr(UStringView s) { return AsciiUpperCase(s); }
UString LowerStr(UStringView s) { return AsciiLowerCase(s); }
UString TrimStr(UStringView s) { return TrimText(s); }

// Equal only when CompareKeys reports 0, so the match rules are whatever CompareKeys applies.
bool SameTextAscii(UStringView a, UStringView b) { return CompareKeys(a, b) == 0; }

// End (index after the closing quote) of the quoted identifier starting at
// `start`, honouring doubled quotes; npos when it is not closed.
size_t QuotedEnd(const UString& s, size_t start, char16_t rq) {
  // Scanning starts just after the opening quote. For the text "a""b" (six characters) the pair at
  // 2 and 3 is skipped as one escaped quote, and the quote at 5 closes it, giving 6.
  size_t i = start + 1;
  while (i < s.size()) {
    if (s[i] == rq) {
      if (i + 1 < s.size() && s[i + 1] == rq) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return UString::npos;
}

// Words PostgreSQL does not accept as plain names (its reserved,
// type/function-name and column-name keywords), sorted.
constexpr std::array<std::u16string_view, 151> kReservedWords = {u"ALL",
                                                                 u"ANALYSE",
                                                                 u"ANALYZE",
                                                                 u"AND",
                                                                 u"ANY",
                                                                 u"ARRAY",
                                                                 u"AS",
                                                                 u"ASC",
                                                                 u"ASYMMETRIC",
                                                                 u"AUTHORIZATION",
                                                                 u"BETWEEN",
                                                                 u"BIGINT",
                                                                 u"BINARY",
                                                                 u"BIT",
                                                                 u"BOOLEAN",
                                                                 u"BOTH",
                                                                 u"CASE",
                                                                 u"CAST",
                                                                 u"CHAR",
                                                                 u"CHARACTER",
                                                                 u"CHECK",
                                                                 u"COALESCE",
                                                                 u"COLLATE",
                                                                 u"COLLATION",
                                                                 u"COLUMN",
                                                                 u"CONCURRENTLY",
                                                                 u"CONSTRAINT",
                                                                 u"CREATE",
                                                                 u"CROSS",
                                                                 u"CURRENT_CATALOG",
                                                                 u"CURRENT_DATE",
                                                                 u"CURRENT_ROLE",
                                                                 u"CURRENT_SCHEMA",
                                                                 u"CURRENT_TIME",
                                                                 u"CURRENT_TIMESTAMP",
                                                                 u"CURRENT_USER",
                                                                 u"DEC",
                                                                 u"DECIMAL",
                                                                 u"DEFAULT",
                                                                 u"DEFERRABLE",
                                                                 u"DESC",
                                                                 u"DISTINCT",
                                                                 u"DO",
                                                                 u"ELSE",
                                                                 u"END",
                                                                 u"EXCEPT",
                                                                 u"EXISTS",
                                                                 u"EXTRACT",
                                                                 u"FALSE",
                                                                 u"FETCH",
                                                                 u"FLOAT",
                                                                 u"FOR",
                                                                 u"FOREIGN",
                                                                 u"FREEZE",
                                                                 u"FROM",
                                                                 u"FULL",
                                                                 u"GRANT",
                                                                 u"GREATEST",
                                                                 u"GROUP",
                                                                 u"GROUPING",
                                                                 u"HAVING",
                                                                 u"ILIKE",
                                                                 u"IN",
                                                                 u"INITIALLY",
                                                                 u"INNER",
                                                                 u"INOUT",
                                                                 u"INT",
                                                                 u"INTEGER",
                                                                 u"INTERSECT",
                                                                 u"INTERVAL",
                                                                 u"INTO",
                                                                 u"IS",
                                                                 u"ISNULL",
                                                                 u"JOIN",
                                                                 u"LATERAL",
                                                                 u"LEADING",
                                                                 u"LEAST",
                                                                 u"LEFT",
                                                                 u"LIKE",
                                                                 u"LIMIT",
                                                                 u"LOCALTIME",
                                                                 u"LOCALTIMESTAMP",
                                                                 u"NATIONAL",
                                                                 u"NATURAL",
                                                                 u"NCHAR",
                                                                 u"NONE",
                                                                 u"NORMALIZE",
                                                                 u"NOT",
                                                                 u"NOTNULL",
                                                                 u"NULL",
                                                                 u"NULLIF",
                                                                 u"NUMERIC",
                                                                 u"OFFSET",
                                                                 u"ON",
                                                                 u"ONLY",
                                                                 u"OR",
                                                                 u"ORDER",
                                                                 u"OUT",
                                                                 u"OUTER",
                                                                 u"OVERLAPS",
                                                                 u"OVERLAY",
                                                                 u"PLACING",
                                                                 u"POSITION",
                                                                 u"PRECISION",
                                                                 u"PRIMARY",
                                                                 u"REAL",
                                                                 u"REFERENCES",
                                                                 u"RETURNING",
                                                                 u"RIGHT",
                                                                 u"ROW",
                                                                 u"SELECT",
                                                                 u"SESSION_USER",
                                                                 u"SETOF",
                                                                 u"SIMILAR",
                                                                 u"SMALLINT",
                                                                 u"SOME",
                                                                 u"SUBSTRING",
                                                                 u"SYMMETRIC",
                                                                 u"TABLE",
                                                                 u"TABLESAMPLE",
                                                                 u"THEN",
                                                                 u"TIME",
                                                                 u"TIMESTAMP",
                                                                 u"TO",
                                                                 u"TRAILING",
                                                                 u"TREAT",
                                                                 u"TRIM",
                                                                 u"TRUE",
                                                                 u"UNION",
                                                                 u"UNIQUE",
                                                                 u"USER",
                                                                 u"USING",
                                                                 u"VALUES",
                                                                 u"VARCHAR",
                                                                 u"VARIADIC",
                                                                 u"VERBOSE",
                                                                 u"WHEN",
                                                                 u"WHERE",
                                                                 u"WINDOW",
                                                                 u"WITH",
                                                                 u"XMLATTRIBUTES",
                                                                 u"XMLCONCAT",
                                                                 u"XMLELEMENT",
                                                                 u"XMLEXISTS",
                                                                 u"XMLFOREST",
                                                                 u"XMLNAMESPACES",
                                                                 u"XMLPARSE",
                                                                 u"XMLPI",
                                                                 u"XMLROOT",
                                                                 u"XMLSERIALIZE",
                                                                 u"XMLTABLE"};

// Set by SQLInfoInit and cleared by SQLInfoFinal; DefaultSQLInfo asserts while it is null.
TSQLInfo* g_defaultSQLInfo = nullptr;

}  // namespace

// Copies the view, then folds each character in place; non-ASCII text keeps its case.
UString AsciiUpperCase(UStringView s) {
  UString r(s);
  for (auto& c : r) c = AsciiUpper(c);
  return r;
}

UString AsciiLowerCase(UStringView s) {
  UString r(s);
  for (auto& c : r) c = AsciiLower(c);
  return r;
}

// The parser factory may be null, as SQLInfoInit passes. ParseTablesInfo and ParseColumnsInfo then
// fail their assertion.
TSQLInfo::TSQLInfo(TParserClass parserClass) : FParserClass(parserClass) {}
TSQLInfo::~TSQLInfo() = default;

// Leaves the parser, code and lexeme untouched, so a type cast after a column name is not skipped
// at this level.
void TSQLInfo::SkipTypeCast(TSQLParser&, int32_t&, UString&) {}

// Under icUpper only A to Z may start a plain name and under icLower only a to z; otherwise either
// case. A leading digit, '_' or '$' therefore needs quotes in every case.
bool TSQLInfo::FirstCharQuotesNeed(char16_t ch, TIdentCase identCase) {
  switch (identCase) {
    case icUpper: return !(ch >= u'A' && ch <= u'Z');
    case icLower: return !(ch >= u'a' && ch <= u'z');
    default:
      if (ch >= u'A' && ch <= u'Z') return false;
      return !(ch >= u'a' && ch <= u'z');
  }
}

// Digits, '_' and '$' are always fine after the first character. Letters must match the identifier
// case: under icUpper the 'a' in "Name" forces quotes.
bool TSQLInfo::NextCharQuotesNeed(char16_t ch, TIdentCase identCase) {
  if (ch == u'$' || ch == u'_' || (ch >= u'0' && ch <= u'9')) return false;
  bool upper = ch >= u'A' && ch <= u'Z';
  bool lower = ch >= u'a' && ch <= u'z';
  switch (identCase) {
    case icUpper: return !upper;
    case icLower: return !lower;
    default: return !(upper || lower);
  }
}

// Does nothing here, so WalkFrom goes on reading the alias at the current token.
void TSQLInfo::AfterParseTableName(TSQLParser&, int32_t&, UString&, const UString&) {}

// No SQL type counts as a cursor type at this level.
bool TSQLInfo::IsCursorSQLType(int32_t) { return false; }

// The binary search relies on kReservedWords staying in ascending order, and the caller must pass
// the word already upper-cased. A word inserted out of order could stop being found.
bool TSQLInfo::IsReservedWord(UStringView upperWord) {
  return std::binary_search(kReservedWords.begin(), kReservedWords.end(), upperWord);
}

// Needs at least two characters with the given quotes at both ends, and the first unescaped right
// quote must be the last character. For "a"b" QuotedEnd stops at 3, not 5, so it is rejected.
// [a]]b] is accepted because the inner ]] is doubled.
bool TSQLInfo::IsQuotedWith(const UString& value, char16_t lq, char16_t rq) const {
  if (value.size() < 2 || value.front() != lq || value.back() != rq) return false;
  // Well formed only: every right quote inside is doubled.
  return QuotedEnd(value, 0, rq) == value.size();
}

// Text that is not well quoted comes back as it is. Otherwise the outer quotes are dropped and
// each doubled right quote becomes one, so "a""b" gives a"b. The reserve is an upper bound.
UString TSQLInfo::UnQuoteWith(const UString& value, char16_t lq, char16_t rq) const {
  if (!IsQuotedWith(value, lq, rq)) return value;
  UString r;
  r.reserve(value.size() - 2);
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    r += value[i];
    // Skipping the second quote of the pair keeps it from being copied too.
    if (value[i] == rq) ++i;  // the doubled quote stands for one
  }
  return r;
}

UString TSQLInfo::Quote(const UString& value, char16_t leftQuote, char16_t rightQuote) {
  // Already well-quoted text is returned unchanged, so quoting twice never nests quotes.
  if (IsQuotedWith(value, leftQuote, rightQuote)) return value;
  return QuoteIdentifier(value, leftQuote, rightQuote);
}

// Uses the dialect's own quote characters; UnQuoteWith and IsQuotedWith take explicit ones.
UString TSQLInfo::UnQuote(const UString& value) { return UnQuoteWith(value, LeftQuote(), RightQuote()); }

bool TSQLInfo::IsQuoted(const UString& value) { return IsQuotedWith(value, LeftQuote(), RightQuote()); }

// An empty name never needs quotes. Otherwise the first character, then each later one, is checked
// against the identifier case, and last the upper-cased word against the reserved list. Under
// icLower, "order_id" passes but "select" is caught as SELECT.
bool TSQLInfo::QuotesNeeded(const UString& value) {
  if (value.empty()) return false;
  TIdentCase c = IdentCase();
  if (FirstCharQuotesNeed(value[0], c)) return true;
  for (size_t i = 1; i < value.size(); ++i)
    if (NextCharQuotesNeed(value[i], c)) return true;
  return IsReservedWord(UpperStr(value));
}

UString TSQLInfo::NormalizeName(const UString& value, bool quoteNames, bool unQuote) {
  return NormalizeName(value, LeftQuote(), RightQuote(), quoteNames, unQuote);
}

// Splits at the first dot outside a leading quoted part and normalizes each side recursively, so
// every part of a dotted name is treated alone. "My.Schema".tab splits at 11 into "My.Schema" and
// tab. For sch."a.b" the right side "a.b" is closed at its end with no dot after it, so it stays
// one part. Empty input comes back empty.
UString TSQLInfo::NormalizeName(const UString& value, char16_t leftQuote, char16_t rightQuote, bool quoteNames,
                                bool unQuote) {
  if (value.empty()) return value;
  size_t split;
  if (value[0] == leftQuote) {
    size_t end = QuotedEnd(value, 0, rightQuote);
    // An unclosed leading quote, or a closing quote not followed by '.', means no split, and the
    // whole value is one part.
    split = (end != UString::npos && end < value.size() && value[end] == u'.') ? end : UString::npos;
  } else {
    split = value.find(u'.');
  }
  if (split != UString::npos)
    return NormalizeName(value.substr(0, split), leftQuote, rightQuote, quoteNames, unQuote) + u"." +
           NormalizeName(value.substr(split + 1), leftQuote, rightQuote, quoteNames, unQuote);
  return NormalizePart(value, leftQuote, rightQuote, quoteNames, unQuote);
}

// Under icLower with no quoting, Name becomes name and, needing no quotes, is returned bare. A
// quoted "Order" is never folded. QuotesNeeded always holds for it because its first character is
// a quote, so it stays quoted unless unQuote is set.
UString TSQLInfo::NormalizePart(const UString& part, char16_t lq, char16_t rq, bool quoteNames, bool unQuote) {
  UString p = part;
  bool quoted = IsQuotedWith(p, lq, rq);
  if (!quoteNames && !quoted) {
    if (IdentCase() == icUpper)
      p = UpperStr(p);
    else if (IdentCase() == icLower)
      p = LowerStr(p);
  }
  // Quotes are stripped only when asked or when the bare name is plain. With quoteNames set they
  // are put back only if the stripped name still needs them.
  if (unQuote || (!quoteNames && !QuotesNeeded(p))) {
    p = UnQuoteWith(p, lq, rq);
    if (quoteNames && QuotesNeeded(p)) p = Quote(p, lq, rq);
    return p;
  }
  return Quote(p, lq, rq);
}

// Walks the name from the right, splitting at dots outside quotes. The last part goes to Name,
// then Schema, then Catalog, and quotes stay in the parts. cat.sch."t.x" gives Name "t.x", Schema
// sch, Catalog cat. DBLink is cleared and not set here, and parts to the left of a third are
// counted but stored nowhere.
void TSQLInfo::SplitObjectName(const UString& name, TSQLObjectInfo& info) {
  info.Name.clear();
  info.Schema.clear();
  info.Catalog.clear();
  info.DBLink.clear();
  char16_t lq = LeftQuote(), rq = RightQuote();
  bool inQuote = false;
  size_t end = name.size();  // the previous split point
  int part = 0;
  auto take = [&](size_t from) {
    UString s = name.substr(from, end - from);
    if (part == 0)
      info.Name = s;
    else if (part == 1)
      info.Schema = s;
    else if (part == 2)
      info.Catalog = s;
    ++part;
  };
  for (size_t i = name.size(); i-- > 0;) {
    char16_t c = name[i];
    // Reading backwards, a right quote opens a quoted run and a left quote closes it. This still
    // works when both quote characters are the same, and with doubled quotes.
    if (!inQuote && c == rq)
      inQuote = true;
    else if (inQuote && c == lq)
      inQuote = false;
    else if (!inQuote && c == u'.') {
      take(i + 1);
      end = i;
    }
  }
  take(0);
}

namespace {

// The lexeme as written in the text (keywords come back upper-cased).
UString Raw(TSQLParser& p, const UString& sql) {
  // For anything but an identifier, returns the len characters that end at CurrPos. That keeps the
  // text's own spelling instead of the upper-cased keyword. When the lexeme is longer than the
  // position it falls back to Lexem.
  size_t len = p.Lexem().size();
  size_t end = static_cast<size_t>(p.CurrPos());
  if (p.Token() == LexIdentifier || len > end) return p.Lexem();
  return sql.substr(end - len, len);
}

// Codes of 100 and up are accepted as names as well as plain identifiers.
bool IsNameCode(int32_t code) { return code == LexIdentifier || code >= 100; }

bool IsJoinWord(int32_t code) {
  return code == lxFULL || code == lxINNER || code == lxJOIN || code == lxLEFT || code == lxOUTER || code == lxRIGHT;
}

// Words that follow a table reference and are no alias.
bool IsNotAlias(TSQLParser& p, int32_t code) {
  // NATURAL and CROSS are checked here only when lexed as plain identifiers; other words come by
  // code.
  if (code == LexIdentifier) {
    const UString& w = p.Lexem();
    return CompareKeys(w, u"NATURAL") == 0 || CompareKeys(w, u"CROSS") == 0;
  }
  return p.IsClauseLexem(code) || IsJoinWord(code) || code == lxON || code == lxLIMIT || code == lxOFFSET ||
         code == lxFOR || code == lxFETCH;
}

// Reads past the ")" that closes a "(" already read; returns the code after it.
int32_t SkipParenthesis(TSQLParser& p) {
  // Counts nesting so inner pairs are skipped whole. After "(" in "(a(b))x" the depth returns to 0
  // at the second ")", and the code of x is returned. At the end of the text LexEnd is returned
  // without reading further.
  int depth = 1;
  int32_t code;
  do {
    code = p.GetNextToken();
    if (code == lxLeftBracket)
      ++depth;
    else if (code == lxRightBracket)
      --depth;
  } while (depth > 0 && code != LexEnd);
  return code == LexEnd ? code : p.GetNextToken();
}

}  // namespace

// Reads one FROM item per pass. It skips join words and commas, steps over derived tables, and
// recurses into other parenthesized groups. It collects a dotted name and an optional alias, then
// skips to the next item past ON conditions and bracketed text. At top level it stops at a clause
// word; in a nested call only ")" or the end stops it.
void TSQLInfo::WalkFrom(TSQLParser& p, const UString& sql, int32_t& code, bool nested, TCRTablesInfo& tables) {
  while (code != LexEnd) {
    if ((!nested && p.IsClauseLexem(code)) || code == lxRightBracket) return;
    if (IsJoinWord(code) || code == lxComma) {
      code = p.GetNextToken();
      continue;
    }
    if (code == lxLeftBracket) {
      code = p.GetNextToken();
      // A bracket opening SELECT or WITH is a subquery: it is skipped by depth counting, and none
      // of its tables are recorded.
      if (code == lxSELECT || code == lxWITH) {
        // A derived table contributes nothing.
        int depth = 1;
        while (depth > 0 && code != LexEnd) {
          code = p.GetNextToken();
          if (code == lxLeftBracket)
            ++depth;
          else if (code == lxRightBracket)
            --depth;
        }
      } else {
        WalkFrom(p, sql, code, true, tables);
      }
      if (code == LexEnd) return;
      code = p.GetNextToken();
    } else {
      // ONLY before a table name is dropped only when the dialect allows it.
      if (OnlyKeywordAllowed() && code == lxONLY) code = p.GetNextToken();
      UString name;
      if (IsNameCode(code)) {
        name = Raw(p, sql);
        code = p.GetNextToken();
        while (code == lxPoint) {
          name += u'.';
          code = p.GetNextToken();
          if (!IsNameCode(code)) break;
          name += Raw(p, sql);
          code = p.GetNextToken();
        }
      }
      if (!name.empty()) {
        if (TableAliasAsAllowed() && code == lxAS) code = p.GetNextToken();
        UString lexem = p.Lexem();
        // The hook gets the name and may move the parser on, so code is used only as it stands
        // after this call.
        AfterParseTableName(p, code, lexem, name);
        UString alias;
        // A following name is taken as alias only if it is not a word that ends the item, such as
        // JOIN, ON or a clause keyword.
        if (IsNameCode(code) && !IsNotAlias(p, code)) {
          alias = Raw(p, sql);
          code = p.GetNextToken();
        }
        // A name followed by "(" is not recorded.
        if (code != lxLeftBracket) {
          UString n = NormalizeName(name, false, false);
          UString a = NormalizeName(alias, false, false);
          // An existing entry with an empty alias matches any alias. With "FROM t, t x" only t is
          // recorded, with no alias, and the second reference adds nothing.
          if (!tables.FindByNameAndAlias(n, a)) {
            TCRTableInfo* t = tables.Add();
            t->SetTableName(n);
            t->SetTableAlias(a);
          }
        }
      }
    }
    // Up to the next table item.
    for (;;) {
      if (code == LexEnd) return;
      if (code == lxLeftBracket) {
        code = SkipParenthesis(p);
        continue;
      }
      // A join word other than OUTER, or a comma, starts the next item, so the scan breaks after
      // reading past it.
      if ((IsJoinWord(code) && code != lxOUTER) || code == lxComma) {
        code = p.GetNextToken();
        break;
      }
      if (code == lxRightBracket || (!nested && p.IsClauseLexem(code))) return;
      code = p.GetNextToken();
    }
  }
}

// The parser skips blanks and comments and takes quoted strings as single tokens. Entries already
// in tablesInfo are kept, so new ones are added after them subject to the duplicate check. Text
// with no SELECT, or no FROM after it, adds nothing.
void TSQLInfo::ParseTablesInfo(const UString& sql, TCRTablesInfo& tablesInfo) {
  KW_ASSERT(FParserClass != nullptr, "Assertion failure");
  auto p = FParserClass(sql);
  p->SetOmitBlank(true);
  p->SetOmitComment(true);
  p->SetQuotedString(true);
  tablesInfo.BeginUpdate();
  // The guard calls EndUpdate on every return path, including the early ones and exceptions, so
  // BeginUpdate is always balanced.
  struct End {
    TCRTablesInfo& t;
    ~End() { t.EndUpdate(); }
  } end{tablesInfo};
  int32_t code = p->ToLexem({lxWITH, lxSELECT});
  if (code == lxWITH) code = p->ToLexem(lxSELECT, true);
  if (code != lxSELECT) return;
  if (p->ToLexem(lxFROM, true) != lxFROM) return;
  code = p->GetNextToken();
  WalkFrom(*p, sql, code, false, tablesInfo);
}

// Adds one TCRColumnInfo per select-list item up to FROM or the end of the text. A leading name
// keeps up to three qualifiers: s.t.c AS x gives table s.t, name c and alias x. Anything more
// turns the item into an expression.
void TSQLInfo::ParseColumnsInfo(const UString& sql, TCRColumnsInfo& columnsInfo) {
  KW_ASSERT(FParserClass != nullptr, "Assertion failure");
  auto p = FParserClass(sql);
  p->SetOmitBlank(true);
  p->SetOmitComment(true);
  p->SetQuotedString(true);
  int32_t code = p->ToLexem({lxWITH, lxSELECT});
  // Stepping back lets the ToLexem call below find this same SELECT; after WITH it moves on to the
  // next SELECT instead.
  if (code == lxSELECT) p->Back();
  if (code == LexEnd || p->ToLexem(lxSELECT, true) != lxSELECT) return;
  code = p->GetNextToken();
  while (code != lxFROM && code != LexEnd) {
    while (p->IsSelectModifier(code)) code = p->GetNextToken();
    UString name, table, alias, expr;
    bool isExpr = false;
    if (code == LexIdentifier || code == lxAsterisk || (code >= 100 && code != lxFROM)) {
      name = Raw(*p, sql);
      code = p->GetNextToken();
      for (int steps = 0; steps < 3 && code == lxPoint; ++steps) {
        table = table.empty() ? name : table + u"." + name;
        name.clear();
        code = p->GetNextToken();
        if (IsNameCode(code) || code == lxAsterisk) {
          name = Raw(*p, sql);
          code = p->GetNextToken();
        }
      }
      UString lexem = p->Lexem();
      SkipTypeCast(*p, code, lexem);
      if (code == lxAS) code = p->GetNextToken();
      if (code == LexIdentifier || (code >= 100 && code != lxFROM)) {
        alias = Raw(*p, sql);
        code = p->GetNextToken();
      }
    }
    int depth = 0;
    int32_t prev = LexEnd;
    // Runs until a top-level comma or FROM ends the item. The first token here turns the item into
    // an expression that starts with the qualified name read so far. Blanks are omitted, so pieces
    // join with no spaces.
    while (code != LexEnd && !(depth == 0 && (code == lxComma || code == lxFROM))) {
      if (!isExpr) {
        isExpr = true;
        expr = table.empty() ? name : table + u"." + name;
        name.clear();
        table.clear();
        alias.clear();
      }
      if (code == lxLeftBracket)
        ++depth;
      else if (code == lxRightBracket)
        --depth;
      if (depth == 0 && code == lxAS) {
        prev = code;
        code = p->GetNextToken();
        continue;
      }
      // A name right after an operand-like token or AS is the alias. For "a + b total" the
      // expression is a+b and the alias is total.
      if (depth == 0 && IsNameCode(code) &&
          (prev == LexIdentifier || prev == LexNumber || prev == LexString || prev >= 100 || prev == lxRightBracket ||
           prev == lxAS))
        alias = Raw(*p, sql);
      else if (depth == 0 || (depth == 1 && code == lxLeftBracket))
        expr += Raw(*p, sql);
      prev = code;
      code = p->GetNextToken();
    }
    // A bare unqualified word the parser reports as a function or constant is stored as an
    // expression, not as a column name.
    if (!isExpr && table.empty() && p->IsFunctionOrConst(UpperStr(name))) {
      isExpr = true;
      expr = name;
    }
    TCRColumnInfo* c = columnsInfo.Add();
    if (isExpr) {
      c->Expr = expr;
    } else {
      // Names, tables and aliases are unquoted while normalizing; expressions keep their raw text.
      c->Name = NormalizeName(name, false, true);
      c->Table = NormalizeName(table, false, true);
    }
    // Set to -1 for every column here.
    c->TableIndex = -1;
    c->Alias = NormalizeName(alias, false, true);
    if (code == lxComma) code = p->GetNextToken();
  }
}

// Joins the names with the delimiter between them; an empty list gives an empty string.
UString TSQLInfo::NamesFromList(const std::vector<UString>& list, const UString& delimiter, bool normalizedName) {
  UString r;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) r += delimiter;
    r += normalizedName ? NormalizeName(list[i], false, false) : list[i];
  }
  return r;
}

// Splits on ',' or ';', trims each part and drops empty ones, so " a ; ;b" gives a and b. Running
// i up to size makes the text after the last separator count as a part. With normalizedName set,
// parts are unquoted while normalizing.
void TSQLInfo::NamesToList(const UString& names, std::vector<UString>& list, bool normalizedName) {
  list.clear();
  UString s = TrimStr(names);
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == u',' || s[i] == u';') {
      UString part = TrimStr(UStringView(s).substr(start, i - start));
      if (normalizedName) part = NormalizeName(part, false, true);
      if (!part.empty()) list.push_back(part);
      start = i + 1;
    }
  }
}

std::unique_ptr<TSQLInfo> NewSQLInfo(TParserClass parserClass) { return std::make_unique<TSQLInfo>(parserClass); }

// Asserts unless SQLInfoInit has run, and after SQLInfoFinal.
TSQLInfo& DefaultSQLInfo() {
  KW_ASSERT(g_defaultSQLInfo != nullptr, "library not initialised");
  return *g_defaultSQLInfo;
}

// The default instance has no parser factory, so only the name helpers are usable on it.
void SQLInfoInit() { g_defaultSQLInfo = new TSQLInfo(nullptr); }

// Nulling the pointer makes a later DefaultSQLInfo call hit the assertion.
void SQLInfoFinal() {
  delete g_defaultSQLInfo;
  g_defaultSQLInfo = nullptr;
}

// --- tables and columns ---

TCRTableInfo::TCRTableInfo(TCRTablesInfo* owner) : FOwner(owner) {}
TCRTableInfo::~TCRTableInfo() = default;
// The owner's change counter moves before the name is stored; an item with no owner just stores
// it.
void TCRTableInfo::SetTableName(const UString& value) {
  if (FOwner) ++FOwner->FChanges;
  FTableName = value;
}

void TCRTableInfo::SetTableAlias(const UString& value) {
  if (FOwner) ++FOwner->FChanges;
  FTableAlias = value;
}

// The default factory used when TCRTablesInfo gets none.
std::unique_ptr<TCRTableInfo> NewTableInfo(TCRTablesInfo* owner) { return std::make_unique<TCRTableInfo>(owner); }

// A null factory falls back to NewTableInfo, so Add always has one to call.
TCRTablesInfo::TCRTablesInfo(TTableInfoClass tableInfoClass)
    : FTableInfoClass(tableInfoClass ? tableInfoClass : NewTableInfo) {}
TCRTablesInfo::~TCRTablesInfo() = default;

// The index is the count before the push, so FIndex matches the item's position in FList.
// IndexByName and FindByName depend on that.
TCRTableInfo* TCRTablesInfo::Add() {
  auto item = FTableInfoClass(this);
  item->FOwner = this;
  item->FIndex = GetCount();
  ++FChanges;
  FList.push_back(std::move(item));
  return FList.back().get();
}

void TCRTablesInfo::Clear() {
  ++FChanges;
  FList.clear();
}

// FCaseSensitive chooses exact comparison; otherwise CompareKeys decides.
bool TCRTablesInfo::Same(const UString& a, const UString& b) const {
  return FCaseSensitive ? a == b : SameTextAscii(a, b);
}

// Uses the FIndex of the first name match as the list position.
TCRTableInfo* TCRTablesInfo::FindByName(const UString& name) const {
  int32_t i = IndexByName(name);
  return i < 0 ? nullptr : FList[static_cast<size_t>(i)].get();
}

// Compares pointers, not names; -1 when the item is not in this list.
int32_t TCRTablesInfo::IndexOf(const TCRTableInfo* item) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i].get() == item) return static_cast<int32_t>(i);
  return -1;
}

// Returns the first match, so a table listed twice under different aliases is found at its earlier
// entry.
int32_t TCRTablesInfo::IndexByName(const UString& name) const {
  for (const auto& t : FList)
    if (Same(t->FTableName, name)) return t->FIndex;
  return -1;
}

int32_t TCRTablesInfo::IndexByAlias(const UString& alias) const {
  for (const auto& t : FList)
    if (Same(t->FTableAlias, alias)) return t->FIndex;
  return -1;
}

// A stored empty alias matches any alias asked for; a stored alias must match as Same judges it.
TCRTableInfo* TCRTablesInfo::FindByNameAndAlias(const UString& name, const UString& alias) const {
  for (const auto& t : FList)
    if (Same(t->FTableName, name) && (t->FTableAlias.empty() || Same(t->FTableAlias, alias))) return t.get();
  return nullptr;
}

// CheckListIndex rejects an index outside 0 to count - 1.
TCRTableInfo* TCRTablesInfo::GetItem(int32_t index) const {
  CheckListIndex(index, GetCount());
  return FList[static_cast<size_t>(index)].get();
}

// An out-of-range index changes nothing. Otherwise the new item takes the slot's index and this
// owner, and the item it replaces is destroyed.
void TCRTablesInfo::SetItem(int32_t index, std::unique_ptr<TCRTableInfo> value) {
  if (index < 0 || index >= GetCount() || FList[static_cast<size_t>(index)] == value) return;
  value->FOwner = this;
  value->FIndex = index;
  ++FChanges;
  FList[static_cast<size_t>(index)] = std::move(value);
}

// CheckListIndex rejects an index outside 0 to count - 1.
TCRColumnInfo* TCRColumnsInfo::GetItem(int32_t index) const {
  CheckListIndex(index, Count());
  return FItems[static_cast<size_t>(index)].get();
}

// New columns are default-constructed; ParseColumnsInfo fills their fields after Add.
TCRColumnInfo* TCRColumnsInfo::Add() {
  FItems.push_back(std::make_unique<TCRColumnInfo>());
  return FItems.back().get();
}

}  // namespace kw
