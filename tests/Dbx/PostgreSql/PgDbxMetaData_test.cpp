// Metadata request arguments read with the PostgreSQL lexer.
#include <gtest/gtest.h>

#include "Dbx/Common/DbxMetaData.h"
#include "PostgreSql/Protocol/PgParser.h"

using namespace kw;

namespace {

// Wraps ParseMetaArguments so that each piece of text is lexed by TPgParser, which makes quoting
// and splitting follow PostgreSQL rules. Sub and package default to false.
TMetaArguments Parse(UStringView args, bool sub = false, bool package = false) {
  return ParseMetaArguments(args, sub, package,
                            [](UStringView t) -> std::unique_ptr<TSQLParser> { return TPgParser::Create(t); });
}

// Prefixes "q:" to a quoted name, so one string checks both the text and the Quoted flag. An unset
// name shows as "".
std::string Show(const TMetaName& n) { return (n.Quoted ? "q:" : "") + Utf16ToUtf8(n.Text); }

}  // namespace

// With Sub set, "s.t" reads as object s with sub-object t, while without it "s . t" gives schema s
// and object t. A lone "%" leaves its slot empty. Doubled quotes inside quotes collapse in pairs
// ("a""""b" gives a""b), and dots inside quotes do not split. Words after the name are counted in
// Words, and with Package the first one also fills Package.
TEST(PgDbxMetaData, ArgumentsSplitIntoNames) {
  const struct {
    const char16_t* Args;
    bool Sub, Package;
    const char* Catalog;
    const char* Schema;
    const char* Object;
    const char* SubObject;
    const char* Package_;
    size_t Words;
  } cases[] = {
      {u"", false, false, "", "", "", "", "", 0},
      {u"t", false, false, "", "", "t", "", "", 0},
      {u"t", true, false, "", "", "t", "", "", 0},
      {u"s.t", true, false, "", "", "s", "t", "", 0},
      {u"s.t.%", true, false, "", "s", "t", "", "", 0},
      {u"c.s.t.col", true, false, "c", "s", "t", "col", "", 0},
      {u"%", false, false, "", "", "", "", "", 0},
      {u"% View", false, false, "", "", "", "", "", 1},
      {u"s.% Table View", false, false, "", "s", "", "", "", 2},
      {u"\"S\".\"My\"\"T\"", false, false, "", "q:S", "q:My\"T", "", "", 0},
      {u"\"a\"\"\"\"b\" View", false, false, "", "", "q:a\"\"b", "", "", 1},
      {u"\"a.b\".\"%\"", false, false, "", "q:a.b", "q:%", "", "", 0},
      {u"s.f pkg", false, true, "", "s", "f", "", "pkg", 1},
      {u"  s . t  ", false, false, "", "s", "t", "", "", 0},
  };
  // Each case checks all five name slots and the number of trailing words, labelled with its
  // input.
  for (const auto& c : cases) {
    const TMetaArguments a = Parse(c.Args, c.Sub, c.Package);
    const std::string label = Utf16ToUtf8(c.Args);
    EXPECT_EQ(Show(a.Catalog), c.Catalog) << label;
    EXPECT_EQ(Show(a.Schema), c.Schema) << label;
    EXPECT_EQ(Show(a.Object), c.Object) << label;
    EXPECT_EQ(Show(a.SubObject), c.SubObject) << label;
    EXPECT_EQ(Show(a.Package), c.Package_) << label;
    EXPECT_EQ(a.Words.size(), c.Words) << label;
  }
}
