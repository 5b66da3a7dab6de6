/*
 * Tests the row store's filter language: the LIKE matcher on its own, parsing and evaluating
 * filters over a five-row table, the node trees the parser builds, how bad or too-deep text is
 * refused, and field and record constraints built on the same expressions. Most cases go through
 * Filtered, which sets the text, applies it and reads back the IDs of the rows still visible, in
 * table order. One table from People serves a whole test, so each case replaces the previous
 * filter and resets the case and partial-match flags first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/RowStore/MemFilter.h"
#include "Common/RowStore/MemTable.h"
#include "support/MemTableFixture.h"
#include "Platform/DateUtils.h"

using namespace kw;
using namespace kwtest;

namespace {

// ID Name  A     D           B      P
//  1 John  3     2024-01-15  true   1.5
//  2 J_hn  1     2023-06-01  false  2
//  3 jane  5     null        true   null
//  4 Bob   null  2024-03-01  null   -4.25
//  5 Mary  0     2022-12-31  false  10
std::unique_ptr<TMemData> People() {
  // The "Order Date" column contains a space, so an expression can only name it in brackets; only
  // row 2 has a value there, 2020-02-02.
  auto d = MakeMemData({{u"ID", fdtInt32},
                        {u"Name", fdtWideString, 20},
                        {u"A", fdtInt32},
                        {u"D", fdtDate},
                        {u"B", fdtBoolean},
                        {u"P", fdtFloat},
                        {u"Order Date", fdtDate}});
  Variant null = Variant::Null();
  auto date = [](int y, int m, int dd) { return Variant::FromDate(EncodeDate(y, m, dd)); };
  AppendRow(*d, {Variant(1), Variant(u"John"), Variant(3), date(2024, 1, 15), Variant(true), Variant(1.5), null});
  // P is a float column, so whole numbers are given as 2.0 and 10.0.
  AppendRow(
      *d, {Variant(2), Variant(u"J_hn"), Variant(1), date(2023, 6, 1), Variant(false), Variant(2.0), date(2020, 2, 2)});
  AppendRow(*d, {Variant(3), Variant(u"jane"), Variant(5), null, Variant(true), null, null});
  AppendRow(*d, {Variant(4), Variant(u"Bob"), null, date(2024, 3, 1), null, Variant(-4.25), null});
  AppendRow(*d, {Variant(5), Variant(u"Mary"), Variant(0), date(2022, 12, 31), Variant(false), Variant(10.0), null});
  return d;
}

// Setting the text alone does not re-filter the rows; FilterUpdated applies it, and the visible
// record count then equals the size of the returned vector.
std::vector<int> Filtered(TMemData& d, const char16_t* text) {
  d.SetFilterText(text);
  d.FilterUpdated();
  return IntColumn(d, u"ID");
}

}  // namespace

// Empty matches only empty, % and * match any run including none, _ matches one character and \_ a
// literal underscore, while a backslash before an ordinary character stays literal. Matching is
// case-sensitive, so "J%" fails on "jo". With noPartial set, "a*" matches only the text "a*", yet
// "*a" still matches "bba" and % keeps working. The last case needs the matcher to rule out every
// way of spreading eight % runs over a long run of a's.
TEST(MemFilter, LikePattern) {
  struct Case {
    const char16_t* pattern;
    const char16_t* value;
    bool noPartial;
    bool match;
  } cases[] = {
      {u"", u"", false, true},
      {u"", u"a", false, false},
      {u"a", u"", false, false},
      {u"%", u"", false, true},
      {u"%", u"anything", false, true},
      {u"*", u"x", false, true},
      {u"J%", u"John", false, true},
      {u"J%", u"jo", false, false},
      {u"%n", u"John", false, true},
      {u"%oh%", u"John", false, true},
      {u"%x%", u"John", false, false},
      {u"J_hn", u"John", false, true},
      {u"J_hn", u"Jhn", false, false},
      {u"J\\_hn", u"J_hn", false, true},
      {u"J\\_hn", u"John", false, false},
      {u"a\\b", u"a\\b", false, true},
      {u"ab", u"abc", false, false},
      {u"abc", u"ab", false, false},
      {u"a%b%c", u"aXbYc", false, true},
      {u"a%b%c", u"aXbY", false, false},
      {u"%%%a", u"bbba", false, true},
      {u"a*", u"a*", true, true},
      {u"a*", u"abc", true, false},
      {u"a*", u"abc", false, true},
      {u"*a", u"bba", true, true},
      {u"Jo%", u"John", true, true},
      {u"%a%a%a%a%a%a%a%a%b", u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},
  };
  for (const auto& c : cases) {
    // Labels any failure with the pattern and value, converted to UTF-8.
    SCOPED_TRACE(Utf16ToUtf8(c.pattern) + " / " + Utf16ToUtf8(c.value));
    EXPECT_EQ(MatchLikePattern(c.pattern, c.value, c.noPartial), c.match);
  }
}

// A plain = with % in the literal filters like LIKE (rows 1 and 2) unless noPartial is set, while
// LIKE keeps its wildcards either way. Row 4's null A fails A > 1, BETWEEN and NOT BETWEEN, but
// NOT (A > 1) and NOT IN both keep it. NOT binds tighter than AND, and AND tighter than OR. Other
// cases cover doubled quotes, double-quoted strings, field names in another case, date literals
// given as strings, 1 read as true, and a non-numeric 'x' in an IN list that simply matches
// nothing.
TEST(MemFilter, ExpressionsSelectRows) {
  struct Case {
    const char16_t* text;
    std::vector<int> ids;
    bool caseInsensitive = false;
    bool noPartial = false;
  } cases[] = {
      {u"Name = 'J%'", {1, 2}},
      {u"Name = 'John'", {1}},
      {u"Name = 'Jo%'", {}, false, true},
      {u"Name LIKE 'J%'", {1, 2}, false, true},
      {u"Name LIKE 'J_hn'", {1, 2}},
      {u"Name LIKE 'J\\_hn'", {2}},
      {u"Name NOT LIKE 'J%'", {3, 4, 5}},
      {u"Name <> 'John'", {2, 3, 4, 5}},
      {u"Name = 'j%'", {1, 2, 3}, true},
      {u"Name = \"Bob\"", {4}},
      {u"[Name] = 'Bob'", {4}},
      {u"Name = 'it''s'", {}},
      {u"A > 1", {1, 3}},
      {u"a >= 1 and A <= 3", {1, 2}},
      {u"A < 3", {2, 5}},
      {u"A BETWEEN 1 AND 3", {1, 2}},
      {u"A BETWEEN 3 AND 5", {1, 3}},
      {u"A NOT BETWEEN 1 AND 3", {3, 5}},
      {u"A IN (1, 5, 'x')", {2, 3}},
      {u"A NOT IN (0, 1)", {1, 3, 4}},
      {u"A IN (-2, +3)", {1}},
      {u"A IS NULL", {4}},
      {u"A IS NOT NULL", {1, 2, 3, 5}},
      {u"NOT (A > 1)", {2, 4, 5}},
      {u"NOT A > 1 AND ID < 5", {2, 4}},
      {u"B = TRUE", {1, 3}},
      {u"B = 1", {1, 3}},
      {u"B = FALSE OR B IS NULL", {2, 4, 5}},
      {u"D > '2024-01-01'", {1, 4}},
      {u"D = '2023-06-01'", {2}},
      {u"[Order Date] < '2021-01-01'", {2}},
      {u"LOWER(Name) = 'jane'", {3}},
      {u"UPPER(Name) = 'JOHN'", {1}},
      {u"Name = UPPER('bob')", {}},
      {u"P < 0", {4}},
      {u"P = 1.5", {1}},
      {u"P > -5 AND P < 2", {1, 4}},
      {u"P IN (1.5, 10)", {1, 5}},
      {u"ID = 1 OR ID = 5", {1, 5}},
      {u"(ID = 1 OR ID = 2) AND B = FALSE", {2}},
      {u"ID = 1 OR ID = 2 AND B = FALSE", {1, 2}},
      {u"TRUE", {1, 2, 3, 4, 5}},
      {u"FALSE", {}},
      {u"", {1, 2, 3, 4, 5}},
  };
  auto d = People();
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    // Both flags are set on every case, so one case's options never carry into the next.
    d->FFilterCaseInsensitive = c.caseInsensitive;
    d->FFilterNoPartialCompare = c.noPartial;
    EXPECT_EQ(Filtered(*d, c.text), c.ids);
    EXPECT_EQ(d->GetRecordCount(), static_cast<int>(c.ids.size()));
  }
}

// Each text must be refused by SetFilterText itself. Syntax errors share one message, while an
// unknown field is named in the message without its brackets.
TEST(MemFilter, MalformedExpressionsAreRefused) {
  struct Case {
    const char16_t* text;
    const char16_t* message;
  } cases[] = {
      {u"A = 1 B", u"Illegal filter expression"},     {u"A IN ()", u"Illegal filter expression"},
      {u"A =", u"Illegal filter expression"},         {u"(A = 1", u"Illegal filter expression"},
      {u"A BETWEEN 1", u"Illegal filter expression"}, {u"A BETWEEN 1 AND ID", u"Illegal filter expression"},
      {u"A IS 5", u"Illegal filter expression"},      {u"A NOT 5", u"Illegal filter expression"},
      {u"A", u"Illegal filter expression"},           {u"= 1", u"Illegal filter expression"},
      {u"A = -x", u"Illegal filter expression"},      {u"LOWER(A = 1", u"Illegal filter expression"},
      {u"Zzz = 1", u"Field Zzz not found"},           {u"[No Such] = 1", u"Field No Such not found"},
  };
  auto d = People();
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    try {
      d->SetFilterText(c.text);
      // Reached only if the text was accepted without an exception.
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(MemFilter, TreeShapes) {
  auto d = People();
  // BETWEEN has no node type of its own: it becomes an AND of >= and <= whose left operands are
  // one shared node, not two copies.
  TFilter f(d.get(), u"A BETWEEN 1 AND 5");
  f.CreateExpression();
  const TExpressionNode* root = f.Expression();
  ASSERT_EQ(root->NodeType, ntAnd);
  EXPECT_EQ(root->LeftOperand->NodeType, ntMoreEqual);
  EXPECT_EQ(root->RightOperand->NodeType, ntLessEqual);
  EXPECT_EQ(root->LeftOperand->LeftOperand, root->RightOperand->LeftOperand);  // one shared operand

  // The IN list is kept as one variant array in the right operand's Value, each item with its own
  // type: integer, negative integer, string with the doubled quote undone, double.
  TFilter in(d.get(), u"A IN (1, -2, 'x''y', 2.5)");
  in.CreateExpression();
  const Variant& list = in.Expression()->RightOperand->Value;
  ASSERT_EQ(list.VarType(), varVariantArray);
  ASSERT_EQ(list.Items().size(), 4u);
  EXPECT_EQ(list.Items()[0].VarType(), varInteger);
  EXPECT_EQ(list.Items()[1].AsInteger(), -2);
  EXPECT_EQ(list.Items()[2].AsString(), u"x'y");
  EXPECT_DOUBLE_EQ(list.Items()[3].AsDouble(), 2.5);

  // A signed literal compared with the float column P is stored as a double.
  TFilter sign(d.get(), u"P > -5");
  sign.CreateExpression();
  EXPECT_EQ(sign.Expression()->RightOperand->Value.VarType(), varDouble);

  // A function on a field is kept as the field node's LeftOperand instead of wrapping it, and a
  // filter naming only data fields leaves UseCalculatedFields false.
  TFilter fn(d.get(), u"LOWER(Name) = 'x'");
  fn.CreateExpression();
  const TExpressionNode* operand = fn.Expression()->LeftOperand;
  EXPECT_EQ(operand->NodeType, ntField);
  ASSERT_NE(operand->LeftOperand, nullptr);
  EXPECT_EQ(operand->LeftOperand->NodeType, ntLower);
  EXPECT_FALSE(fn.Expression()->UseCalculatedFields);
}

TEST(MemFilter, CalculatedFieldsAreMarked) {
  auto d = MakeMemData({{u"ID", fdtInt32}, {u"C", fdtInt32, 0, fdkCalculated}});
  // Naming a calculated field in just one OR branch is enough to mark the root.
  TFilter f(d.get(), u"ID = 1 OR C = 2");
  f.CreateExpression();
  EXPECT_TRUE(f.Expression()->UseCalculatedFields);
}

TEST(MemFilter, DeepAndLongExpressions) {
  auto d = People();
  // Nesting beyond the limit is refused, not a stack overflow.
  std::u16string deep(5000, u'(');
  deep += u"A = 1";
  deep += std::u16string(5000, u')');
  try {
    d->SetFilterText(deep);
    ADD_FAILURE() << "accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Illegal filter expression");
  }
  std::u16string nots;
  // Each NOT adds one level of nesting, so 5000 of them are refused like the parentheses.
  for (int i = 0; i < 5000; ++i) nots += u"NOT ";
  nots += u"A = 1";
  EXPECT_THROW(d->SetFilterText(nots), Exception);
  // A long flat chain parses and evaluates without deep recursion.
  std::u16string chain = u"ID = 0";
  // 20002 OR terms; only the last one, ID = 4, matches any row.
  for (int i = 0; i < 20000; ++i) chain += u" OR ID = 0";
  chain += u" OR ID = 4";
  EXPECT_EQ(Filtered(*d, chain.c_str()), (std::vector<int>{4}));
}

TEST(MemFilter, Constraints) {
  auto d = People();
  TFieldDesc* a = d->FieldByName(u"A");
  // An unknown name in a field constraint is the constrained field's alias.
  TFieldConstraint positive(d.get(), u"Value > 0", u"A must be positive", a, true);
  EXPECT_EQ(positive.Alias(), u"Value");
  EXPECT_FALSE(positive.ComplexConstraint());
  int32_t five = 5, minus = -1;
  RecBuf rec(*d);
  d->InitRecord(rec);
  d->FilterRecBuf = rec;
  EXPECT_TRUE(positive.Evaluate(*d, a, &five));
  EXPECT_FALSE(positive.Evaluate(*d, a, &minus));
  // Only once the constraint is in the record set's list and set as the field's custom constraint
  // does PutField check it; a failing value throws the constraint's own message, and a passing one
  // is stored.
  d->FFieldConstraints.Add(new TFieldConstraint(d.get(), u"A > 0", u"A must be positive", a, true));
  a->FCustomConstraint = d->FFieldConstraints.Last();
  try {
    d->PutField(a, rec, &minus);
    ADD_FAILURE() << "stored";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"A must be positive");
  }
  d->PutField(a, rec, &five);
  // Naming another field makes the constraint complex.
  TFieldConstraint other(d.get(), u"A > ID", u"m", a, true);
  EXPECT_TRUE(other.ComplexConstraint());
  // A second unknown name is not the alias.
  EXPECT_THROW(TFieldConstraint(d.get(), u"X > 0 AND Y > 0", u"m", a, true), Exception);
  try {
    // Constraint parse errors use their own message, not the filter's.
    TConstraint bad(d.get(), u"A >", u"m", true);
    ADD_FAILURE() << "accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Illegal constraint expression");
  }
  TConstraint record(d.get(), u"ID < 3", u"too large", true);
  EXPECT_TRUE(record.HasExpression());
  // EmptyConstraint drops the error message as well as the expression.
  record.EmptyConstraint();
  EXPECT_FALSE(record.HasExpression());
  EXPECT_EQ(record.ErrorMessage(), u"");
}

TEST(MemFilter, FilterExpressionOfTheRecordSet) {
  auto d = People();
  // A new record set has no expression until a filter text is set.
  EXPECT_EQ(d->GetFilterExpression(), nullptr);  // no condition yet
  d->SetFilterText(u"A > 1");                    // open: parsed at once
  const TExpressionNode* root = d->GetFilterExpression();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->NodeType, ntMore);
  EXPECT_EQ(d->GetFilterText(), u"A > 1");
  d->Close();
  EXPECT_EQ(d->GetFilterExpression(), nullptr);  // freed with the rows
  d->SetFilterText(u"");
  EXPECT_EQ(d->GetFilterExpression(), nullptr);
}
