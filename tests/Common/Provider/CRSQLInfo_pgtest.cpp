// The server is the oracle for the quoting helpers: quote_ident(),
// quote_literal(), its keyword list, and how it reads back what we quote.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "Common/Provider/CRSQLInfo.h"
#include "support/PgTestEnv.h"

using namespace kw;

namespace {

// Reports lower-case folding, as the server folds unquoted names, so QuoteIfNeed leaves an
// all-lower-case plain name bare, just as quote_ident does.
struct PgLowerInfo : TSQLInfo {
  PgLowerInfo() : TSQLInfo(nullptr) {}
  TIdentCase IdentCase() override { return icLower; }
};

// Runs a script through psql as kw_trust on kwtest; one output line per row.
std::vector<std::string> Psql(const std::string& script) {
  char path[] = "/tmp/kwsqlinfoXXXXXX";
  // mkstemp fills in the XXXXXX and creates the file; the descriptor is closed at once because the
  // script is written through an ofstream on the same path.
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << script;
  const auto& env = kwtest::PgEnv();
  std::string cmd = "psql -X -q -At -v ON_ERROR_STOP=1 -h " + env.host + " -p " + std::to_string(env.port) +
                    " -U kw_trust -d kwtest -f " + path + " 2>&1";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  // pclose gives a non-zero status when psql stops on an error; the last output line is then the
  // server's message, thanks to 2>&1, so it is shown with the failure.
  EXPECT_EQ(pclose(p), 0) << (lines.empty() ? "" : lines.back());
  unlink(path);
  return lines;
}

// The raw text as a dollar-quoted constant (the server's own, not ours).
std::string Raw(const std::string& s) { return "$kwq$" + s + "$kwq$"; }

// The names cover case, a leading digit or underscore, a space, punctuation, embedded and doubled
// quotes, reserved and unreserved keywords, a dotted name and a non-ASCII UTF-8 name.
const std::vector<std::string> kNames = {
    "abc",  "Abc",  "ABC",   "a1_b",    "1abc",     "a b",    "a-b",
    "a\"b", "\"",   "\"\"x", "x\"\"",   "o'neil",   "select", "order",
    "user", "from", "table", "Select",  "Order By", "a.b",    "\xc3\xa9t\xc3\xa9",
    "_abc", "a$b",  "begin", "analyse", "\\x",
};

}  // namespace

TEST(CRSQLInfoPg, IdentifiersMatchQuoteIdentAndReadBackUnchanged) {
  REQUIRE_PG_CLUSTER();
  PgLowerInfo info;
  std::ostringstream sql;
  // All quote_ident queries come first, so their results fill the first kNames.size() output
  // lines, ahead of the per-name checks.
  for (const auto& n : kNames) sql << "SELECT quote_ident(" << Raw(n) << ");\n";
  for (size_t i = 0; i < kNames.size(); ++i) {
    // Both the forced and the as-needed quoting must name exactly this column.
    std::string forced = Utf16ToUtf8(info.Quote(Utf8ToUtf16(kNames[i])));
    std::string asNeeded = Utf16ToUtf8(info.QuoteIfNeed(Utf8ToUtf16(kNames[i])));
    // attnum 1 is the column created with the forced quoting, so comparing its attname with the
    // raw text shows the server stored exactly that name. count() over the as-needed form only
    // runs if that form resolves to a column; on an empty table it gives 0.
    sql << "CREATE TEMP TABLE kwq" << i << " (" << forced << " int, x" << i << " int);\n"
        << "SELECT attname = " << Raw(kNames[i]) << " FROM pg_attribute WHERE attrelid = 'kwq" << i
        << "'::regclass AND attnum = 1;\n"
        << "SELECT count(" << asNeeded << ") = 0 FROM kwq" << i << ";\n";
  }
  auto out = Psql(sql.str());
  // One quote_ident line plus two 't' lines per name, since CREATE prints nothing under -q. For
  // the 26 names that is 78 lines.
  ASSERT_EQ(out.size(), kNames.size() * 3);
  for (size_t i = 0; i < kNames.size(); ++i) {
    SCOPED_TRACE(kNames[i]);
    std::string ours = Utf16ToUtf8(info.QuoteIfNeed(Utf8ToUtf16(kNames[i])));
    // Known, harmless differences: we quote a leading "_" and leave "$" bare.
    if (kNames[i] != "_abc" && kNames[i] != "a$b") {
      EXPECT_EQ(ours, out[i]);
    }
    EXPECT_EQ(out[kNames.size() + 2 * i], "t");
    EXPECT_EQ(out[kNames.size() + 2 * i + 1], "t");
  }
}

TEST(CRSQLInfoPg, ReservedWordsAreTheServersNonUnreservedKeywords) {
  REQUIRE_PG_CLUSTER();
  TSQLInfo info(nullptr);
  // catcode 'U' marks unreserved keywords; every other category must count as reserved here. Words
  // are upper-cased before the check.
  auto words = Psql("SELECT upper(word) FROM pg_get_keywords() WHERE catcode <> 'U' ORDER BY 1;\n");
  // Guards against an empty or short result, which would let the loop below pass vacuously.
  ASSERT_GT(words.size(), 100u);
  for (const auto& w : words) EXPECT_TRUE(info.IsReservedWord(Utf8ToUtf16(w))) << w;
  auto unreserved = Psql("SELECT upper(word) FROM pg_get_keywords() WHERE catcode = 'U' ORDER BY 1;\n");
  for (const auto& w : unreserved) EXPECT_FALSE(info.IsReservedWord(Utf8ToUtf16(w))) << w;
}

TEST(CRSQLInfoPg, LiteralsMatchQuoteLiteralUnderBothStringModes) {
  REQUIRE_PG_CLUSTER();
  const std::vector<std::string> values = {"",         "abc",       "O'Brien", "a\\b", "\\", "\\'", "'; SELECT 1; --",
                                           "\\\\''\\", "tab\there", "\xc3\xa9"};
  TSQLInfo info(nullptr);
  std::ostringstream sql;
  for (const auto& v : values) sql << "SELECT quote_literal(" << Raw(v) << ");\n";
  for (bool scs : {true, false}) {
    // escape_string_warning is turned off so backslashes in plain strings under off raise no
    // warnings. Such warnings would arrive through 2>&1 as extra lines and shift the indexes.
    sql << "SET standard_conforming_strings = " << (scs ? "on" : "off") << ";\nSET escape_string_warning = off;\n";
    // ToStringConst follows the stored mode, so it is switched together with the server setting
    // before each batch of constants is built.
    info.SetStandardConformingStrings(scs);
    for (const auto& v : values)
      sql << "SELECT " << Utf16ToUtf8(info.ToStringConst(Utf8ToUtf16(v))) << " = " << Raw(v) << ";\n";
  }
  auto out = Psql(sql.str());
  // quote_literal lines, then one 't' line per value with the mode on, then one per value with it
  // off.
  ASSERT_EQ(out.size(), values.size() * 3);
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    // The server's own literal is our escape-string form.
    EXPECT_EQ(Utf16ToUtf8(QuoteLiteral(Utf8ToUtf16(values[i]), false)), out[i]);
    EXPECT_EQ(out[values.size() + i], "t");
    EXPECT_EQ(out[2 * values.size() + i], "t");
  }
}
