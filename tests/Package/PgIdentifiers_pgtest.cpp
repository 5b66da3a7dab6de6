#include <gtest/gtest.h>

#include "Package/PgIdentifiers.h"
#include "PqOracle.h"

using namespace fenwrap;
using dbxfw::UString;

// The keywords that need quotes are the server's reserved, type/function-name
// and column-name keywords, no more and no fewer.
TEST(PgIdentifiers, KeywordsAreTheServersNonUnreservedKeywords) {
  REQUIRE_PG_CLUSTER();
  fwtest::PqOracle pg;
  auto words = pg.Rows(u"SELECT upper(word) FROM pg_get_keywords() WHERE catcode IN ('R', 'T', 'C') ORDER BY 1");
  std::vector<UString> mine;
  for (size_t i = 0; i < PgKeywordCount(); ++i) mine.emplace_back(PgKeyword(i));
  std::sort(words.begin(), words.end());
  EXPECT_EQ(mine, words);
  for (auto& w : pg.Rows(u"SELECT upper(word) FROM pg_get_keywords() WHERE catcode = 'U'"))
    EXPECT_FALSE(IsPgKeyword(w)) << dbxfw::ToUtf8(w);
}
