/*
 * Unit tests for TSQLInfo's identifier and literal quoting, its case-dependent quoting rules, and
 * how it normalizes, splits and lists names. They also cover the TCRTablesInfo lookup list and the
 * parsing of FROM clauses and select lists. Most tests run a table of cases, each traced with
 * SCOPED_TRACE. LowerInfo and UpperInfo change only IdentCase, so the same base logic is checked
 * under each folding. ParsingInfo adds a TPgParser factory; ParseTablesInfo needs one and throws
 * without it.
 */
#include <gtest/gtest.h>

#include "Common/Runtime/CRParser.h"
#include "PostgreSql/Protocol/PgParser.h"
#include "Common/Provider/CRSQLInfo.h"

using namespace kw;

namespace {

struct LowerInfo : TSQLInfo {
  LowerInfo() : TSQLInfo(nullptr) {}
  TIdentCase IdentCase() override { return icLower; }
};
struct UpperInfo : TSQLInfo {
  UpperInfo() : TSQLInfo(nullptr) {}
  TIdentCase IdentCase() override { return icUpper; }
};

}  // namespace

TEST(CRSQLInfo, IdentifierQuotingDoublesEmbeddedQuotes) {
  TSQLInfo info(nullptr);
  struct Case {
    UString in, quoted, unquoted;
    bool isQuoted;
  } cases[] = {
      {u"abc", u"\"abc\"", u"abc", false},
      {u"\"abc\"", u"\"abc\"", u"abc", true},
      {u"a\"b", u"\"a\"\"b\"", u"a\"b", false},
      // Looks quoted but holds a lone quote inside: not a quoted name.
      {u"\"a\"b\"", u"\"\"\"a\"\"b\"\"\"", u"\"a\"b\"", false},
      {u"\"a\"\"b\"", u"\"a\"\"b\"", u"a\"b", true},
      {u"\"", u"\"\"\"\"", u"\"", false},
      {u"\"\"", u"\"\"", u"", true},  // the quoted empty name
      {u"", u"\"\"", u"", false},
  };
  // IsQuoted needs outer quotes with every inner quote doubled. Quote leaves such a name as it is
  // and otherwise wraps it, doubling any inner quotes.
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.in));
    EXPECT_EQ(info.Quote(c.in), c.quoted);
    EXPECT_EQ(info.IsQuoted(c.in), c.isQuoted);
    EXPECT_EQ(info.UnQuote(c.in), c.unquoted);
    // Quote then UnQuote returns the name for every name that was not quoted.
    if (!c.isQuoted) {
      EXPECT_EQ(info.UnQuote(QuoteIdentifier(c.in)), c.in);
    }
  }
}

// With the mode on, only single quotes are doubled and a backslash stays literal. With it off,
// backslashes are doubled too, and the E prefix is added only when one is present. So a\b becomes
// E'a\\b', while O'Brien stays '...' in both modes.
TEST(CRSQLInfo, LiteralQuotingFollowsStandardConformingStrings) {
  struct Case {
    UString in, on, off;
  } cases[] = {
      {u"abc", u"'abc'", u"'abc'"},
      {u"O'Brien", u"'O''Brien'", u"'O''Brien'"},
      {u"a\\b", u"'a\\b'", u"E'a\\\\b'"},
      {u"\\'; drop table t; --", u"'\\''; drop table t; --'", u"E'\\\\''; drop table t; --'"},
      {u"", u"''", u"''"},
  };
  TSQLInfo info(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.in));
    EXPECT_EQ(QuoteLiteral(c.in, true), c.on);
    EXPECT_EQ(QuoteLiteral(c.in, false), c.off);
    // The mode is set again before each call because the loop toggles it within every case.
    info.SetStandardConformingStrings(true);
    EXPECT_EQ(info.ToStringConst(c.in), c.on);
    info.SetStandardConformingStrings(false);
    EXPECT_EQ(info.ToStringConst(c.in), c.off);
  }
}

// Mixed case never quotes for letter case. Lower quotes any upper-case letter and upper quotes any
// lower-case one. A leading digit or underscore, a space, hyphen, quote, non-ASCII letter or
// reserved word always needs quotes. Note users is plain while user is reserved, "$" is allowed
// after the first character, and the empty name needs none.
TEST(CRSQLInfo, QuotesNeededPerIdentCase) {
  TSQLInfo mixed(nullptr);
  LowerInfo lower;
  UpperInfo upper;
  struct Case {
    UString name;
    bool mixed, lower, upper;
  } cases[] = {
      {u"abc", false, false, true},  {u"ABC", false, true, false},         {u"aBc", false, true, true},
      {u"a1_$", false, false, true}, {u"A1_$", false, true, false},        {u"1abc", true, true, true},
      {u"_abc", true, true, true},   {u"a b", true, true, true},           {u"a-b", true, true, true},
      {u"a\"b", true, true, true},   {u"\u00e9t\u00e9", true, true, true}, {u"select", true, true, true},
      {u"Order", true, true, true},  {u"user", true, true, true},          {u"users", false, false, true},
      {u"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    EXPECT_EQ(mixed.QuotesNeeded(c.name), c.mixed);
    EXPECT_EQ(lower.QuotesNeeded(c.name), c.lower);
    EXPECT_EQ(upper.QuotesNeeded(c.name), c.upper);
    // QuoteIfNeed must give exactly the full QuoteIdentifier form when quotes are needed, and the
    // name unchanged otherwise.
    EXPECT_EQ(lower.QuoteIfNeed(c.name), c.lower ? QuoteIdentifier(c.name) : c.name);
  }
}

// NormalizeName splits on dots outside quotes and works part by part: bare parts are folded for
// the dialect, while quoted parts keep their case. With unQuote the quotes are dropped. Without it
// they stay only where still needed, so "abc" in quotes stays quoted. Under mixed case nothing is
// folded.
TEST(CRSQLInfo, NormalizeNameTable) {
  LowerInfo lower;
  TSQLInfo mixed(nullptr);
  struct Case {
    TSQLInfo* info;
    UString in;
    bool quoteNames, unQuote;
    UString out;
  } cases[] = {
      // Comparing field names: unquoted, case folded for the dialect.
      {&lower, u"Abc", false, true, u"abc"},
      {&lower, u"\"Abc\"", false, true, u"Abc"},
      {&lower, u"S.\"T x\"", false, true, u"s.T x"},
      // Comparing table names: quoted only where needed.
      {&lower, u"Public.Tab", false, false, u"public.tab"},
      {&lower, u"\"My.Schema\".Tab", false, false, u"\"My.Schema\".tab"},
      {&lower, u"\"a\"\".b\".c", false, false, u"\"a\"\".b\".c"},
      {&lower, u"\"abc\"", false, false, u"\"abc\""},
      {&lower, u"\"order\"", false, false, u"\"order\""},
      // Quoting every part.
      {&lower, u"s.tab", true, false, u"\"s\".\"tab\""},
      {&lower, u"s.\"Tab\"", true, true, u"s.\"Tab\""},
      {&lower, u"a\"b", true, false, u"\"a\"\"b\""},
      {&mixed, u"Abc.Def", false, false, u"Abc.Def"},
      {&mixed, u"Abc", true, true, u"Abc"},
      {&mixed, u"", false, false, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.in));
    EXPECT_EQ(c.info->NormalizeName(c.in, c.quoteNames, c.unQuote), c.out);
  }
}

// Parts are taken from the right: name, then schema, then catalog, and any further leading part is
// dropped. A dot inside quotes does not split, and quoted parts keep their quotes. Name starts as
// junk to show it is overwritten.
TEST(CRSQLInfo, SplitObjectName) {
  TSQLInfo info(nullptr);
  struct Case {
    UString in, catalog, schema, name;
  } cases[] = {
      {u"t", u"", u"", u"t"},
      {u"s.t", u"", u"s", u"t"},
      {u"c.s.t", u"c", u"s", u"t"},
      {u"x.c.s.t", u"c", u"s", u"t"},
      {u"\"a.b\".t", u"", u"\"a.b\"", u"t"},
      {u"s.\"t.\"\".u\"", u"", u"s", u"\"t.\"\".u\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.in));
    TSQLObjectInfo o;
    o.Name = u"junk";
    info.SplitObjectName(c.in, o);
    EXPECT_EQ(o.Catalog, c.catalog);
    EXPECT_EQ(o.Schema, c.schema);
    EXPECT_EQ(o.Name, c.name);
  }
}

TEST(CRSQLInfo, NameLists) {
  LowerInfo info;
  std::vector<UString> list;
  // Splits on ';' and ',', trims spaces, drops empty entries, and with normalizing on folds bare
  // names while unquoting "C" with its case kept. The list is replaced, not appended to, as the
  // second call shows.
  info.NamesToList(u"  A ; b,, \"C\" ;", list, true);
  EXPECT_EQ(list, (std::vector<UString>{u"a", u"b", u"C"}));
  info.NamesToList(u" A ; b", list, false);
  EXPECT_EQ(list, (std::vector<UString>{u"A", u"b"}));
  // With quoting on, "A" is folded to a and "b c" is quoted because of its space; with it off, the
  // names are joined as given.
  EXPECT_EQ(info.NamesFromList({u"A", u"b c"}, u", ", true), u"a, \"b c\"");
  EXPECT_EQ(info.NamesFromList({u"A", u"b c"}, u";", false), u"A;b c");
}

TEST(CRSQLInfo, TablesInfoLookups) {
  TCRTablesInfo tables;
  auto* a = tables.Add();
  a->SetTableName(u"emp");
  a->SetTableAlias(u"e");
  auto* b = tables.Add();
  b->SetTableName(u"dept");
  EXPECT_EQ(tables.GetCount(), 2);
  EXPECT_EQ(b->GetIndex(), 1);
  // Name and alias lookups ignore case until SetCaseSensitive(true), after which DEPT no longer
  // finds dept and gives -1.
  EXPECT_EQ(tables.IndexByName(u"DEPT"), 1);
  EXPECT_EQ(tables.IndexByAlias(u"E"), 0);
  EXPECT_EQ(tables.FindByNameAndAlias(u"dept", u"d"), b);  // an empty alias matches any
  EXPECT_EQ(tables.FindByNameAndAlias(u"emp", u"x"), nullptr);
  tables.SetCaseSensitive(true);
  EXPECT_EQ(tables.IndexByName(u"DEPT"), -1);
  EXPECT_EQ(tables.IndexOf(a), 0);
  try {
    tables.GetItem(2);
    FAIL();
  } catch (const EListError& e) {
    // An out-of-range GetItem throws EListError whose message names the index.
    EXPECT_STREQ(e.what(), "List index out of bounds (2)");
  }
  tables.Clear();
  EXPECT_EQ(tables.GetCount(), 0);
}

TEST(CRSQLInfo, DefaultInstanceExistsAfterLoad) {
  // The default instance has no parser class, and its Quote always wraps the name.
  EXPECT_EQ(DefaultSQLInfo().Quote(u"x"), u"\"x\"");
  EXPECT_EQ(DefaultSQLInfo().GetParserClass(), nullptr);
}

namespace {

// The factory handed to TSQLInfo; it builds a TPgParser over the given text.
std::unique_ptr<TSQLParser> Lexer(UStringView text) { return TPgParser::Create(text); }

// The PostgreSQL-like rules: lower case, ONLY before a table name.
struct ParsingInfo : TSQLInfo {
  ParsingInfo() : TSQLInfo(Lexer) {}
  TIdentCase IdentCase() override { return icLower; }
  bool OnlyKeywordAllowed() override { return true; }
};

// Lists each parsed table as name/alias, joined by ';', e.g. "emp/e;dept/" for a table with alias
// e followed by one without.
std::string Tables(const UString& sql) {
  ParsingInfo info;
  TCRTablesInfo tables;
  info.ParseTablesInfo(sql, tables);
  std::string s;
  for (int32_t i = 0; i < tables.GetCount(); ++i)
    s += (i ? ";" : "") + Utf16ToUtf8(tables.GetItem(i)->GetTableName()) + "/" +
         Utf16ToUtf8(tables.GetItem(i)->GetTableAlias());
  return s;
}

}  // namespace

// Only plain table references are listed. Subqueries in FROM or WHERE, function calls and the
// tables inside a CTE are not. A repeated table and alias is listed once, ONLY is skipped and bare
// names are folded to lower case. Quoted names keep their quotes and doubled quotes.
TEST(CRSQLInfo, TablesOfTheFromClause) {
  struct Case {
    UString sql;
    std::string tables;
  } cases[] = {
      {u"select * from emp e join dept on e.d = dept.id, (select 1 from z) x where a = 1", "emp/e;dept/"},
      {u"select * from t a, t a", "t/a"},
      {u"SELECT * FROM ONLY Public.T AS x", "public.t/x"},
      {u"select * from generate_series(1,3) g", ""},
      {u"select * from (a join b on a.x = b.x) j left outer join c on true", "a/;b/;c/"},
      {u"with q as (select 1 from z) select * from q", "q/"},
      {u"select * from t limit 5", "t/"},
      {u"select * from a natural join b cross join c", "a/;b/;c/"},
      {u"select * from \"My Tab\" m order by 1", "\"My Tab\"/m"},
      {u"select * from \"My\"\"T\" m, s.\"a\"\"\"\"b\"", "\"My\"\"T\"/m;s.\"a\"\"\"\"b\"/"},
      {u"select 1", ""},
      {u"select * from s.t where x in (select y from u)", "s.t/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.sql));
    EXPECT_EQ(Tables(c.sql), c.tables);
  }
  TSQLInfo noParser(nullptr);
  TCRTablesInfo t;
  // Without a parser factory, ParseTablesInfo fails an assertion instead of returning an empty
  // list.
  EXPECT_THROW(noParser.ParseTablesInfo(u"select 1", t), EAssertionFailed);
}

TEST(CRSQLInfo, ColumnsOfTheSelectList) {
  ParsingInfo info;
  TCRColumnsInfo cols;
  // DISTINCT is not an item. A qualified column splits its prefix into Table, folded, so s.t.c
  // gives table s.t. Calls, null and arithmetic set Expr and leave Name empty.
  info.ParseColumnsInfo(u"select distinct T.A as X, count(*) n, b, *, null, 1 + 2 tot, s.t.c from t", cols);
  struct Want {
    std::string table, name, alias;
    bool expr;
  } want[] = {{"t", "a", "x", false}, {"", "", "n", true},   {"", "b", "", false},   {"", "*", "", false},
              {"", "", "", true},     {"", "", "tot", true}, {"s.t", "c", "", false}};
  ASSERT_EQ(cols.Count(), 7);
  for (int32_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    TCRColumnInfo* c = cols.GetItem(i);
    EXPECT_EQ(Utf16ToUtf8(c->Table), want[i].table);
    EXPECT_EQ(Utf16ToUtf8(c->Name), want[i].name);
    EXPECT_EQ(Utf16ToUtf8(c->Alias), want[i].alias);
    EXPECT_EQ(!c->Expr.empty(), want[i].expr);
    // Only the select list is parsed and no table list is matched, so each column keeps TableIndex
    // -1.
    EXPECT_EQ(c->TableIndex, -1);
  }
}
