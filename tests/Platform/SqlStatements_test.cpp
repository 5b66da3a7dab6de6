// The statement walk on the shared table of texts (support/SqlWalkCases.h).
#include "Platform/SqlStatements.h"

#include <gtest/gtest.h>

#include "support/SqlWalkCases.h"

using namespace kw;

namespace {

UStringView Trimmed(UStringView s) {
  const size_t b = s.find_first_not_of(u" \t\n\r\f");
  if (b == UStringView::npos) return {};
  return s.substr(b, s.find_last_not_of(u" \t\n\r\f") + 1 - b);
}

const char* EffectName(TSqlTransactionEffect e) {
  switch (e) {
    case TSqlTransactionEffect::None: return "None";
    case TSqlTransactionEffect::Begins: return "Begins";
    case TSqlTransactionEffect::Commits: return "Commits";
    case TSqlTransactionEffect::RollsBack: return "RollsBack";
    case TSqlTransactionEffect::Chains: return "Chains";
    case TSqlTransactionEffect::Savepoint: return "Savepoint";
  }
  return "?";
}

// One line per statement: piece | first | second | effect | chain.
std::vector<std::string> Describe(const kwtest::SqlWalkCase& k) {
  std::vector<std::string> lines;
  for (const auto& s : k.Statements)
    lines.push_back(Utf16ToUtf8(s.Piece) + " | " + Utf16ToUtf8(s.First) + " | " + Utf16ToUtf8(s.Second) + " | " +
                    EffectName(s.Effect) + (s.Chain ? " | chain" : ""));
  return lines;
}

std::vector<std::string> Walk(UStringView text, bool standardStrings) {
  std::vector<std::string> lines;
  TSqlStatements statements(text, standardStrings);
  for (TSqlStatement s; statements.Next(s);) {
    const UStringView piece = Trimmed(text.substr(s.Begin, s.End - s.Begin));
    lines.push_back(Utf16ToUtf8(piece) + " | " + Utf16ToUtf8(s.First) + " | " + Utf16ToUtf8(s.Second) + " | " +
                    EffectName(TransactionEffect(s)) + (s.Chain ? " | chain" : ""));
    // The statement starts with its first lexeme that is no blank or comment.
    const UStringView start = text.substr(s.Start, s.End - s.Start);
    EXPECT_TRUE(piece.ends_with(Trimmed(start)) && !start.empty() && Trimmed(start).data() == start.data() &&
                !start.starts_with(u"--") && !start.starts_with(u"/*"))
        << Utf16ToUtf8(start);
  }
  return lines;
}

}  // namespace

TEST(SqlStatements, TheTableOfTexts) {
  for (const auto& k : kwtest::SqlWalkCases()) {
    SCOPED_TRACE(Utf16ToUtf8(k.Text));
    EXPECT_EQ(Walk(k.Text, k.StandardStrings), Describe(k));
  }
}

// Whether the transaction is open after the text: the last statement that
// begins or ends one decides, savepoints decide nothing.
TEST(SqlStatements, TransactionOpenAfterTheTable) {
  for (const auto& k : kwtest::SqlWalkCases()) {
    for (bool open : {false, true}) {
      bool expected = open;
      for (const auto& s : k.Statements) {
        if (s.Effect == TSqlTransactionEffect::Begins || s.Effect == TSqlTransactionEffect::Chains) expected = true;
        if (s.Effect == TSqlTransactionEffect::Commits || s.Effect == TSqlTransactionEffect::RollsBack)
          expected = false;
      }
      EXPECT_EQ(TransactionOpenAfter(k.Text, k.StandardStrings, open), expected) << Utf16ToUtf8(k.Text) << open;
    }
  }
}

// A plain rollback and nothing else: only a spelling the server takes.
TEST(SqlStatements, RollsBackOnly) {
  for (const auto& k : kwtest::SqlWalkCases()) {
    const bool expected = k.Statements.size() == 1 && k.Statements[0].Effect == TSqlTransactionEffect::RollsBack;
    EXPECT_EQ(RollsBackOnly(k.Text, k.StandardStrings), expected) << Utf16ToUtf8(k.Text);
  }
  const struct {
    const char16_t* Text;
    bool RollsBackOnly;
  } spellings[] = {
      {u"ROLLBACK", true},
      {u" abort work; ", true},
      {u"Rollback Transaction", true},
      {u"/* c */ ROLLBACK WORK AND NO CHAIN -- c\n;;", true},
      {u"ROLLBACK AND CHAIN", false},
      {u"ROLLBACK TO a", false},
      {u"ROLLBACK PREPARED 'x'", false},
      {u"ROLLBACK; SELECT 1", false},
      {u"ROLLBACK x", false},
      {u"ROLLBACK 'x'", false},
      {u"ROLLBACK WORK WORK", false},
      {u"ROLLBACK AND NO", false},
      {u"ROLLBACK AND NO CHAIN x", false},
      {u"COMMIT", false},
      {u";", false},
  };
  for (const auto& k : spellings) EXPECT_EQ(RollsBackOnly(k.Text, true), k.RollsBackOnly) << Utf16ToUtf8(k.Text);
}

// A statement's command words: its leading unquoted keywords, whatever their
// case, blanks and comments between, up to the first lexeme that is no
// keyword (a name, a number, a string, a quoted name, a symbol).
TEST(SqlStatements, CommandWordsAreTheLeadingKeywords) {
  const struct {
    const char16_t* text;
    std::vector<std::string> words;  // each statement's
  } rows[] = {
      {u"ALTER ROLE bob PASSWORD 'x'", {"ALTER ROLE"}},
      {u"alter /* c */ user -- c\n current_user password null x", {"ALTER USER CURRENT_USER PASSWORD NULL"}},
      {u"SELECT f(1); select\tall 1; SELECT 'a'; SELECT \"select\"; SELECT *",
       {"SELECT", "SELECT ALL", "SELECT", "SELECT", "SELECT"}},
      {u"CREATE USER MAPPING FOR r SERVER s OPTIONS (password 'x')", {"CREATE USER MAPPING FOR"}},
      {u"SET app.password = x; set time zone 'UTC'; SET SESSION AUTHORIZATION DEFAULT",
       {"SET", "SET TIME ZONE", "SET SESSION AUTHORIZATION DEFAULT"}},
      {u"DO $$BEGIN END$$; (SELECT 1); 1; app.f(); U&\"SELECT\" 1", {"DO", "", "", "", ""}},
      {u"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END; COMMIT",
       {"CREATE FUNCTION", "COMMIT"}},
      {u"selectx 1; sele 1; ALTER$ROLE", {"", "", ""}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.text));
    std::vector<std::string> words;
    TSqlStatements statements(r.text);
    for (TSqlStatement s; statements.Next(s);) words.push_back(Utf16ToUtf8(CommandWords(r.text, s, true)));
    EXPECT_EQ(words, r.words);
  }
}
