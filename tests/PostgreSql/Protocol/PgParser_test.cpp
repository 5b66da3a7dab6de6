#include "PostgreSql/Protocol/PgParser.h"

#include <gtest/gtest.h>

#include "Common/Runtime/CLRClasses.h"
#include "Common/Runtime/CLREncoding.h"
#include "support/LexemDump.h"

using namespace kw;
using kwtest::LexAll;
using kwtest::Render;

namespace {

using Case = kwtest::LexCase;

std::string LexPg(const std::string& text, bool quoted = false) {
  auto p = TPgParser::Create(Utf8ToUtf16(text));
  p->SetQuotedString(quoted);
  return Render(LexAll(*p));
}

void ExpectTable(const Case* begin, const Case* end, bool quoted = false) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(LexPg(c->text, quoted), c->expected) << "text: " << c->text;
}

}  // namespace

TEST(PgParser, EscapeStrings) {
  const Case cases[] = {
      {R"(E'it\'s')", R"(-103:E | -106:'it\'s')"},
      // Without the E a backslash is plain text: the string ends at the second quote.
      {R"('it\'s')", R"(-106:'it\' | -103:s | -106:')"},
      {R"(E'a\\' x)", R"(-103:E | -106:'a\\' | -103:x)"},
      // The server takes e as E.
      {R"(e'it\'s')", R"(-103:e | -106:'it\'s')"},
      // An odd run of backslashes escapes the quote, an even one does not.
      {R"(E'a\\\'b')", R"(-103:E | -106:'a\\\'b')"},
      {R"(E'a\\\\' b)", R"(-103:E | -106:'a\\\\' | -103:b)"},
      // A doubled quote stays inside the escape string.
      {R"(E'a''b\'c')", R"(-103:E | -106:'a''b\'c')"},
      // The E must stand alone: here it ends a longer word.
      {R"(xe'a\' b)", R"(-103:xe | -106:'a\' | -103:b)"},
      {R"(_E'a\' b)", R"(-103:_E | -106:'a\' | -103:b)"},
      // "#" is an operator to the server, "$" after a non-tag too.
      {R"(#e'a\'b')", R"(-103:#e | -106:'a\'b')"},
      {R"($e'a\'b')", R"(-102:$ | -103:e | -106:'a\'b')"},
      {R"('x'e'a\'b')", R"(-106:'x' | -103:e | -106:'a\'b')"},
      // A quoted E is an identifier, not a prefix.
      {R"("E"'a\' b)", R"(-103:"E" | -106:'a\' | -103:b)"},
      // Quote, blanks with a line break, quote: the escape string goes on.
      {"E'a'\n'b\\'c' d", "-103:E | -106:'a'\n'b\\'c' | -103:d"},
      {"E'a' -- note\n -- more\n\t'b\\'c'", "-103:E | -106:'a' -- note\n -- more\n\t'b\\'c'"},
      {"E'a'\r\n\r\n'\\''", "-103:E | -106:'a'\r\n\r\n'\\''"},
      // Without a line break it does not.
      {"E'a' 'b\\' c", "-103:E | -106:'a' | -106:'b\\' | -103:c"},
      {"E'a' /* c */\n'b\\' c", "-103:E | -106:'a' | -108:/* c */ | -106:'b\\' | -103:c"},
      {R"(E'open\')", R"(-103:E | -106:'open\')"},
      {R"(U&'a\' b)", R"(-103:U | -102:& | -106:'a\' | -103:b)"},
  };
  ExpectTable(std::begin(cases), std::end(cases), true);
  // Without the quotes kept, the lexeme is the text between them.
  EXPECT_EQ(LexPg(R"(E'it\'s')"), R"(-103:E | -106:it\'s)");
}

// A standard string is one lexeme however the server lets it go on: doubled
// quotes, and pieces joined by a line break (with blanks and "--" comments).
TEST(PgParser, StandardStringsAreWholeLiterals) {
  const Case cases[] = {
      {"'it''s' x", "-106:'it''s' | -103:x"},
      {"'a'\n'b' c", "-106:'a'\n'b' | -103:c"},
      {"'a' -- n\n\n  'b''c'\r\n'd'", "-106:'a' -- n\n\n  'b''c'\r\n'd'"},
      {"'a\\'\n'b\\' c", "-106:'a\\'\n'b\\' | -103:c"},
      {"U&'a''b'\n'c' UESCAPE '!'", "-103:U | -102:& | -106:'a''b'\n'c' | -103:UESCAPE | -106:'!'"},
      // No line break, or a block comment in between: separate literals.
      {"'a' 'b'", "-106:'a' | -106:'b'"},
      {"'a' /* c */\n'b'", "-106:'a' | -108:/* c */ | -106:'b'"},
      {"'a'\n-- c", "-106:'a' | -108:-- c"},
      {"'a'''", "-106:'a'''"},
  };
  ExpectTable(std::begin(cases), std::end(cases), true);
}

// A quoted name is one identifier however many doubled quotes it holds.
TEST(PgParser, QuotedNamesWithDoubledQuotes) {
  const Case cases[] = {
      {R"("My""T" x)", R"(-103:"My""T" | -103:x)"},
      {R"("""" x)", R"(-103:"""" | -103:x)"},
      {R"("a""""b"."c""")", R"(-103:"a""""b" | 14:. | -103:"c""")"},
      {R"("a" "b")", R"(-103:"a" | -103:"b")"},
      {R"("a""b)", R"(-103:"a""b)"},
      {R"("x"")", R"(-103:"x"")"},
  };
  ExpectTable(std::begin(cases), std::end(cases), true);
  ExpectTable(std::begin(cases), std::end(cases), false);
}

TEST(PgParser, StringsWithoutStandardConformingStrings) {
  const Case cases[] = {
      {R"('it\'s')", R"(-106:'it\'s')"},          {R"('a\\' b)", R"(-106:'a\\' | -103:b)"},
      {R"('a\\\'b')", R"(-106:'a\\\'b')"},        {"'a'\n'b\\'c'", "-106:'a'\n'b\\'c'"},
      {R"("a\" 'b')", R"(-103:"a\" | -106:'b')"},
  };
  for (const auto& c : cases) {
    auto p = TPgParser::Create(Utf8ToUtf16(c.text));
    EXPECT_TRUE(p->StandardConformingStrings());
    p->SetStandardConformingStrings(false);
    p->SetQuotedString(true);
    EXPECT_EQ(Render(LexAll(*p)), c.expected) << "text: " << c.text;
    p->ToBegin();  // a setting, kept when the lexer starts over
    EXPECT_EQ(Render(LexAll(*p)), c.expected) << "text: " << c.text;
  }
}

TEST(PgParser, DollarQuotes) {
  const Case cases[] = {
      {"$$a'b$$", "-106:a'b"},
      {"$1", "-102:$ | -105:1"},
      {"$12 $1$", "-102:$ | -105:12 | -102:$ | -105:1 | -102:$"},
      {"$a$x$A$y$a$ z", "-106:x$A$y | -103:z"},
      {"$a$x$$a$", "-106:x$"},
      {"$ab$x$a$$ab$", "-106:x$a$"},
      {"$_1$ -- /* ' $_1$", "-106: -- /* ' "},
      {"$\xc3\xa9$x$\xc3\xa9$", "-106:x"},
      {"$a$open", "-106:open"},
      // Not a delimiter: a lone "$".
      {"$ x", "-102:$ | -103:x"},
      {"$a b$", "-102:$ | -103:a | -103:b$"},
      {"$a-$", "-102:$ | -103:a | -102:- | -102:$"},
      // "$" continues a word, but "#" ends the server's word.
      {"a$b$ c", "-103:a$b$ | -103:c"},
      {"#$a$x$a$", "-103:# | -106:x"},
      {"x#1$a$y$a$", "-103:x#1 | -106:y"},
      {"x#y$a$", "-103:x#y$a$"},
  };
  ExpectTable(std::begin(cases), std::end(cases));
  EXPECT_EQ(LexPg("$t$b$t$", true), "-106:$t$b$t$");
}

TEST(PgParser, NestedComments) {
  const Case cases[] = {
      {"/* a /* b */ c */ 1", "-108:/* a /* b */ c */ | -105:1"},
      // "/*/" does not close a comment here.
      {"/*/ x */ 1", "-108:/*/ x */ | -105:1"},
      {"/**/1", "-108:/**/ | -105:1"},
      {"/* a */ */", "-108:/* a */ | 10:* | 15:/"},
      {"/* a **/ b", "-108:/* a **/ | -103:b"},
      {"/* /*/ */ */x", "-108:/* /*/ */ */ | -103:x"},
      {"/* a /* b */", "-108:/* a /* b */"},
      {"/* ' */ 'x'", "-108:/* ' */ | -106:x"},
      {"a--b /* c\nd", "-103:a | -108:--b /* c | -103:d"},
      {"1-- c", "-105:1 | -108:-- c"},
  };
  ExpectTable(std::begin(cases), std::end(cases));
}

TEST(PgParser, MarkersCastsAndSlices) {
  const Case cases[] = {
      {"select :p::int", "147:SELECT | 16:: | -103:p | 16:: | 16:: | -103:int"},
      {"arr[1:2] arr[:n]",
       "-103:arr | -102:[ | -105:1 | 16:: | -105:2 | -102:] | -103:arr | -102:[ | 16:: | -103:n | -102:]"},
      {"x := 1", "-103:x | 16:: | 19:= | -105:1"},
      {"':p' \":p\" /* :p */", "-106::p | -103:\":p\" | -108:/* :p */"},
      {"$$:p$$:p", "-106::p | 16:: | -103:p"},
  };
  ExpectTable(std::begin(cases), std::end(cases));
}

TEST(PgParser, KeywordsAndClauses) {
  EXPECT_EQ(LexPg("alter between create except only ilike like minus select"),
            "1000:ALTER | 1001:BETWEEN | 1002:CREATE | 1003:EXCEPT | 133:ONLY | 1004:ILIKE | 1005:LIKE | "
            "129:MINUS | 147:SELECT");
  // ONLY has its code only in this dialect.
  auto sql = TSQLParser::Create(u"only");
  EXPECT_EQ(sql->GetNextToken(), LexIdentifier);
  EXPECT_EQ(PgKeywordLexems()->Count(), SQLKeywordLexems()->Count() + 7);
  // The factories give each dialect.
  EXPECT_EQ(NewPgParser(u"only")->GetNextToken(), lxONLY);
  EXPECT_EQ(NewSQLParser(u"only")->GetNextToken(), LexIdentifier);

  // Clause positions of a query.
  const UString query =
      u"select a from t where x group by a having y union select 1 except select 2 order by 1 limit 2 offset 3 "
      u"for update";
  auto p = TPgParser::Create(query);
  std::vector<int32_t> clauses;
  std::vector<int64_t> positions;
  for (int32_t code = p->GetNextToken(); code != LexEnd; code = p->GetNextToken())
    if (p->IsClauseLexem(code)) {
      clauses.push_back(code);
      positions.push_back(p->PrevPos() + 1);  // the scan starts at the blank before the word
    }
  EXPECT_EQ(clauses,
            (std::vector<int32_t>{lxWHERE, lxGROUP, lxHAVING, lxUNION, lxEXCEPT, lxORDER, lxLIMIT, lxOFFSET, lxFOR}));
  auto keywordOf = [](int32_t code) {
    TLexemList* t = PgKeywordLexems();
    for (int32_t i = 0; i < t->Count(); ++i)
      if (t->GetValue(i) == code) return t->GetKey(i);
    return UString();
  };
  for (size_t i = 0; i < clauses.size(); ++i) {
    UString key = keywordOf(clauses[i]);
    UString word = query.substr(static_cast<size_t>(positions[i]), key.size());
    for (auto& c : word) c = static_cast<char16_t>(c >= u'a' && c <= u'z' ? c - 32 : c);
    EXPECT_EQ(Utf16ToUtf8(word), Utf16ToUtf8(key)) << i;
  }
  EXPECT_FALSE(p->IsClauseLexem(lxMINUS));
  EXPECT_EQ(p->CompareClauseLexems(lxEXCEPT, lxUNION), 1);
  EXPECT_EQ(p->CompareClauseLexems(lxLIMIT, lxOFFSET), -1);
  EXPECT_EQ(p->CompareClauseLexems(lxFOR, lxORDER), 1);
  EXPECT_EQ(p->CompareClauseLexems(lxMINUS, lxORDER), -2);
}

TEST(PgParser, LinesInsideEscapeStringsAndComments) {
  auto p = TPgParser::Create(u"E'a\\\n'\n'b'\n/* x /* \r\n */ */ c");
  p->SetAdvancedStringParsing(true);
  auto lexemes = LexAll(*p);
  ASSERT_EQ(Render(lexemes), "-103:E | -106:a\\\n'\n'b | -108:/* x /* \r\n */ */ | -103:c");
  EXPECT_EQ(lexemes[1].line, 2);
  EXPECT_EQ(p->CurrLine(), 4);
  EXPECT_EQ(p->CurrCol(), 8);
}

// Stream mode: the block edge falls at every offset of a sample full of the
// dialect's look-behind and nesting cases; the lexemes equal text mode's.
TEST(PgParser, StreamModeMatchesTextMode) {
  const UString sample =
      u"x E'a\\'b''c\\\\' e'\\\\\\'' E'd'\r\n -- k\n'\\'' $tag$ $t$ '\u00e9 $tag$ #e'\\'' "
      u"/* a /* b */ /*/ */ */ arr[1:2]::int :p $1 $$$$ 's''t'\r\n -- c\n'u';\n";
  const size_t sampleBytes = Encoding::UTF8()->GetBytes(sample).size();
  for (size_t split = 0; split <= sampleBytes + 1; ++split) {
    size_t pad = 65536 - split;
    UString text = kwtest::PaddingOf(pad);
    text += sample;
    text += sample;
    auto textLexer = TPgParser::Create(text);
    textLexer->SetAdvancedStringParsing(true);
    textLexer->SetOmitBlank(false);
    auto expected = LexAll(*textLexer);
    for (const Encoding* enc : {Encoding::UTF8(), Encoding::Unicode()}) {
      TBytes bytes = enc->GetBytes(text);
      MemoryStream stream;
      stream.Write(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
      stream.SetPosition(0);
      auto p = TPgParser::Create(stream, enc);
      p->SetOmitBlank(false);
      auto got = LexAll(*p);
      ASSERT_EQ(got.size(), expected.size()) << "split " << split;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].code, expected[i].code) << "split " << split << " lexeme " << i;
        ASSERT_EQ(got[i].text, expected[i].text) << "split " << split << " lexeme " << i;
        ASSERT_EQ(got[i].pos, expected[i].pos) << "split " << split << " lexeme " << i;
        ASSERT_EQ(got[i].line, expected[i].line) << "split " << split << " lexeme " << i;
      }
    }
  }
}
