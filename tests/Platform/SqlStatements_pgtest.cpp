// The keywords the statement walk knows against the server's own list
// (pg_get_keywords() through libpq).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Platform/SqlStatements.h"
#include "support/DbxTestKit.h"
#include "support/PgTestEnv.h"

using namespace kw;

TEST(SqlStatementsServer, KeywordsAreTheServers) {
  REQUIRE_PG_CLUSTER();
  kwtest::PqOracle pq;
  std::set<std::string> server;
  for (const auto& row : pq.Rows("SELECT word FROM pg_get_keywords()")) server.insert(row[0]);
  ASSERT_GT(server.size(), 400u);
  // Each of them, in any case; and no word one letter longer or shorter
  // that the server does not list.
  for (const std::string& word : server) {
    SCOPED_TRACE(word);
    std::string upper = word;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(IsSqlKeyword(Utf8ToUtf16(word)));
    EXPECT_TRUE(IsSqlKeyword(Utf8ToUtf16(upper)));
    for (const std::string& other : {word + "s", word + "_", word.substr(1), word.substr(0, word.size() - 1)})
      EXPECT_EQ(IsSqlKeyword(Utf8ToUtf16(other)), server.count(other) > 0) << other;
  }
  for (const char* word : {"", " ", "password_encryption", "passwd", "app", "QjSecret", "select all"})
    EXPECT_FALSE(IsSqlKeyword(Utf8ToUtf16(word))) << word;
}
