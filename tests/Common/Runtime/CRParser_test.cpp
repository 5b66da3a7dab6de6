#include "Common/Runtime/CRParser.h"

#include <gtest/gtest.h>

#include <functional>

#include "Common/Runtime/CLRClasses.h"
#include "Common/Runtime/CLREncoding.h"
#include "support/LexemDump.h"

using namespace kw;
using kwtest::LexAll;
using kwtest::Render;

namespace {

using Case = kwtest::LexCase;

std::string LexSQL(const std::string& text, const std::function<void(TParser&)>& setup = nullptr) {
  auto p = TSQLParser::Create(Utf8ToUtf16(text));
  if (setup) setup(*p);
  auto lexemes = LexAll(*p);
  return Render(lexemes);
}

std::string LexGeneric(const std::string& text) {
  auto p = TParser::Create(Utf8ToUtf16(text));
  return Render(LexAll(*p));
}

}  // namespace

TEST(CRParser, SqlDialectSequences) {
  const Case cases[] = {
      {"select a.b from t where x=1",
       "147:SELECT | -103:a | 14:. | -103:b | 116:FROM | -103:t | 155:WHERE | -103:x | 19:= | -105:1"},
      // Symbols outside the SQL table come back as single-character LexSymbol.
      {"a<b+c", "-103:a | -102:< | -103:b | -102:+ | -103:c"},
      {"a<>b", "-103:a | -102:< | -102:> | -103:b"},
      {"(*),./:;=?@", "8:( | 10:* | 9:) | 12:, | 14:. | 15:/ | 16:: | 17:; | 19:= | 21:? | 22:@"},
      // "#" and "$" are letters of the SQL dialect.
      {"#tmp a$b $1", "-103:#tmp | -103:a$b | -103:$1"},
      {"\"Select\" \"a b\"\"c\"", "-103:\"Select\" | -103:\"a b\" | -103:\"c\""},
      {"'it''s'", "-106:it | -106:s"},
      {"''", "-106:"},
      {"'unclosed", "-106:unclosed"},
      {"\"unclosed", "-103:\"unclosed"},
      // A double-quoted text is never a string in the SQL dialect.
      {"-- x\n1", "-108:-- x | -105:1"},
      {"a--b\r\nc", "-103:a | -108:--b | -103:c"},
      {"a//b", "-103:a | 15:/ | 15:/ | -103:b"},
      {"/* a\n b */x", "-108:/* a\n b */ | -103:x"},
      // The end marker is searched from the comment's first character here.
      {"/*/ x */1", "-108:/*/ | -103:x | 10:* | 15:/ | -105:1"},
      {"/* open", "-108:/* open"},
      {"12.5 12. .5 1e5", "-105:12.5 | -105:12 | 14:. | 14:. | -105:5 | -105:1 | -103:e5"},
      {"x::int", "-103:x | 16:: | 16:: | -103:int"},
      {"a[1:2]", "-103:a | -102:[ | -105:1 | 16:: | -105:2 | -102:]"},
      {"insert into t values (:p, :\"q\")",
       "121:INSERT | 123:INTO | -103:t | 157:VALUES | 8:( | 16:: | -103:p | 12:, | 16:: | -103:\"q\" | 9:)"},
      // Keywords in any letter case; ONLY is no keyword of the SQL table.
      {"SeLeCt Only returning", "147:SELECT | -103:Only | 143:RETURNING"},
      {"selectx _select select_", "-103:selectx | -103:_select | -103:select_"},
      {"\t \r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LexSQL(c.text), c.expected) << "text: " << c.text;
}

TEST(CRParser, GenericLexerSequences) {
  const Case cases[] = {
      {"a AND not b or c", "-103:a | 29:AND | 30:NOT | -103:b | 31:OR | -103:c"},
      {"'s' \"d\"", "-106:s | -106:d"},
      {"x<=y%z", "-103:x | 18:< | 19:= | -103:y | 5:% | -103:z"},
      {"#a $b", "3:# | -103:a | 4:$ | -103:b"},
      {"a // to end\nb", "-103:a | -108:// to end | -103:b"},
      {"a -- b", "-103:a | 13:- | 13:- | -103:b"},
      {"select 1.25", "-103:select | -105:1.25"},
      {"[\\]^`", "23:[ | 24:\\ | 25:] | 26:^ | 28:`"},
      {"{|}~", "-102:{ | -102:| | -102:} | -102:~"},
  };
  for (const auto& c : cases) EXPECT_EQ(LexGeneric(c.text), c.expected) << "text: " << c.text;
}

TEST(CRParser, Options) {
  struct OptCase {
    const char* text;
    std::function<void(TParser&)> setup;
    const char* expected;
  };
  const OptCase cases[] = {
      {"a  b\n", [](TParser& p) { p.SetOmitBlank(false); }, "-103:a | -107:   | -103:b | -107:\n"},
      {"-- x\n1", [](TParser& p) { p.SetOmitComment(true); }, "-105:1"},
      {"a /* c */ b", [](TParser& p) { p.SetOmitComment(true); }, "-103:a | -103:b"},
      {"a -- b", [](TParser& p) { p.SetOmitInlineComment(true); }, "-103:a | -102:- | -102:- | -103:b"},
      {"'it''s'", [](TParser& p) { p.SetQuotedString(true); }, "-106:'it' | -106:'s'"},
      {"'open", [](TParser& p) { p.SetQuotedString(true); }, "-106:'open"},
      {"select From", [](TParser& p) { p.SetUppered(false); }, "147:select | 116:From"},
      {"select From", [](TParser& p) { p.SetOmitKeywords(true); }, "-103:select | -103:From"},
      {"1,5 1.5", [](TParser& p) { p.SetDecSeparator(u','); }, "-105:1,5 | -105:1 | 14:. | -105:5"},
      // q-quoted strings.
      {"q'[a'b]' Q'!x!' q'<<>>' q'(a)", [](TParser& p) { p.SetAlternativeQuoting(true); },
       "-106:a'b | -106:x | -106:<> | -106:a)"},
      {"q'{a}'",
       [](TParser& p) {
         p.SetAlternativeQuoting(true);
         p.SetQuotedString(true);
       },
       "-106:q'{a}'"},
      {"q'{a}'", nullptr, "-103:q | -106:{a}"},
      // Dollar quoting needs "$" outside the letters: in the SQL dialect a
      // "$" still starts an identifier.
      {"$$a$$", [](TParser& p) { p.SetDollarQuoting(true); }, "-103:$$a$$"},
  };
  for (const auto& c : cases) EXPECT_EQ(LexSQL(c.text, c.setup), c.expected) << "text: " << c.text;
}

TEST(CRParser, DollarQuotingInGenericEngine) {
  const Case cases[] = {
      {"$$a'b$$ x", "-106:a'b | -103:x"},
      {"$tag$ $t$ $TAG$ $tag$", "-106: $t$ $TAG$ "},
      {"$1", "4:$ | -105:1"},
      {"$ x", "4:$ | -103:x"},
      {"$a b$", "4:$ | -103:a | -103:b$"},
      {"$q$open", "-106:open"},
  };
  for (const auto& c : cases) {
    auto p = TParser::Create(Utf8ToUtf16(c.text));
    p->SetDollarQuoting(true);
    EXPECT_EQ(Render(LexAll(*p)), c.expected) << "text: " << c.text;
  }
  auto p = TParser::Create(u"$x$body$x$");
  p->SetDollarQuoting(true);
  p->SetQuotedString(true);
  EXPECT_EQ(Render(LexAll(*p)), "-106:$x$body$x$");
}

TEST(CRParser, LinesAndPositions) {
  struct LineCase {
    const char16_t* text;
    bool advanced;
    int64_t line;
  };
  const LineCase cases[] = {
      {u"'a\r\nb'", true, 1}, {u"'a\n\nb'", true, 2},       {u"'a\r\rb'", true, 2},  {u"'a\r\nb'", false, 0},
      {u"\"a\nb\"", true, 1}, {u"/* a\r\n\n */", false, 2}, {u"\r\n\n\r", false, 3},
  };
  for (const auto& c : cases) {
    auto p = TSQLParser::Create(c.text);
    p->SetAdvancedStringParsing(c.advanced);
    LexAll(*p);
    EXPECT_EQ(p->CurrLine(), c.line) << Utf16ToUtf8(c.text) << " advanced=" << c.advanced;
  }

  auto p = TSQLParser::Create(u"ab cd\n  efg");
  EXPECT_EQ(p->PrevPrevPos(), 0);
  EXPECT_EQ(p->GetNextToken(), LexIdentifier);
  EXPECT_EQ(p->PrevPos(), 0);
  EXPECT_EQ(p->CurrPos(), 2);
  EXPECT_EQ(p->GetNextToken(), LexIdentifier);  // the scan for cd starts at the blank
  EXPECT_EQ(p->PrevPos(), 2);
  EXPECT_EQ(p->CurrPos(), 5);
  EXPECT_EQ(p->PrevPrevPos(), 0);
  EXPECT_EQ(p->GetNextToken(), LexIdentifier);
  EXPECT_EQ(p->Lexem(), u"efg");
  EXPECT_EQ(p->CurrLine(), 1);
  EXPECT_EQ(p->PrevLine(), 0);
  EXPECT_EQ(p->CurrCol(), 5);
  EXPECT_EQ(p->PrevCol(), 5);
  EXPECT_EQ(p->PrevPrevPos(), 2);
  EXPECT_EQ(p->GetNextToken(), LexEnd);
}

TEST(CRParser, BackRepeatsTheLexeme) {
  auto p = TSQLParser::Create(u"select\n  a, 'b'");
  std::vector<std::pair<int32_t, UString>> seen;
  for (;;) {
    int32_t code = p->GetNextToken();
    UString text = p->Lexem();
    int64_t line = p->CurrLine();
    int32_t col = p->CurrCol();
    p->Back();
    EXPECT_EQ(p->GetNextToken(), code);
    EXPECT_EQ(p->Lexem(), text);
    EXPECT_EQ(p->CurrLine(), line);
    EXPECT_EQ(p->CurrCol(), col);
    if (code == LexEnd) break;
    seen.emplace_back(code, text);
  }
  EXPECT_EQ(seen.size(), 4u);
  // ToBegin starts over.
  p->ToBegin();
  EXPECT_EQ(p->Token(), LexBlank);
  EXPECT_EQ(p->GetNextToken(), lxSELECT);
}

TEST(CRParser, UnknownControlCharacter) {
  auto p = TSQLParser::Create(UString(u"a \x01 b"));
  EXPECT_EQ(p->GetNextToken(), LexIdentifier);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      p->GetNextToken();
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), UString(u"Parser: The unknown symbol $0001  '\x01'"));
    }
    EXPECT_EQ(p->CurrPos(), 2);  // stays on the character
  }
  // NUL and form feed are control characters too; TAB, CR and LF are blanks.
  for (UString text : {UString(1, u'\0'), UString(u"\f"), UString(u"\x1f")}) {
    auto q = TSQLParser::Create(text);
    EXPECT_THROW(q->GetNextToken(), Exception);
  }
  // Inside strings and comments they are plain text.
  EXPECT_EQ(LexSQL("'\x01' /*\x02*/"), "-106:\x01 | -108:/*\x02*/");
}

TEST(CRParser, ToLexemCountsParentheses) {
  {
    auto p = TSQLParser::Create(u"select (select x from y) a from t");
    EXPECT_EQ(p->ToLexem(lxFROM, true), lxFROM);
    EXPECT_EQ(p->GetNextToken(), LexIdentifier);
    EXPECT_EQ(p->Lexem(), u"t");
  }
  {
    auto p = TSQLParser::Create(u"select (select x from y) a from t");
    EXPECT_EQ(p->ToLexem(lxFROM, false), lxFROM);
    EXPECT_EQ(p->GetNextToken(), LexIdentifier);
    EXPECT_EQ(p->Lexem(), u"y");
  }
  {
    auto p = TSQLParser::Create(u"select a into b from c");
    EXPECT_EQ(p->ToLexem({lxFROM, lxINTO}), lxINTO);
    EXPECT_EQ(p->ToLexem({lxWHERE}), LexEnd);
  }
  {
    // A ")" closing the enclosing level ends a nested search.
    auto p = TSQLParser::Create(u"a, (b where c) ) where d");
    EXPECT_EQ(p->ToLexem({lxWHERE}, true), lxRightBracket);
    EXPECT_EQ(p->ToLexem({lxWHERE}, true), lxWHERE);
  }
  {
    auto p = TSQLParser::Create(u"select x from tbl_name");
    EXPECT_TRUE(p->ToLexem(UStringView(u"TBL_NAME_LONGER")));  // a lexeme that is a prefix counts
    EXPECT_FALSE(p->ToLexem(UStringView(u"x")));
  }
}

TEST(CRParser, ClauseTableAndHelpers) {
  auto p = TSQLParser::Create(u"");
  struct Cmp {
    int32_t a, b, expected;
  };
  const Cmp cases[] = {
      {lxWHERE, lxORDER, -1},    {lxORDER, lxWHERE, 1},  {lxGROUP, lxGROUP, 0},   {lxClause122, lxUNION, 1},
      {lxMINUS, lxClause122, 1}, {lxLIMIT, lxWHERE, -2}, {lxWHERE, lxSELECT, -2},
  };
  for (const auto& c : cases) EXPECT_EQ(p->CompareClauseLexems(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  for (int32_t code : {lxWHERE, lxGROUP, lxHAVING, lxUNION, lxClause122, lxMINUS, lxORDER})
    EXPECT_TRUE(p->IsClauseLexem(code)) << code;
  EXPECT_FALSE(p->IsClauseLexem(lxLIMIT));
  EXPECT_TRUE(p->IsSelectModifier(lxALL));
  EXPECT_TRUE(p->IsSelectModifier(lxDISTINCT));
  EXPECT_FALSE(p->IsSelectModifier(lxSELECT));
  EXPECT_TRUE(p->IsMacroAllowed(LexIdentifier));
  EXPECT_FALSE(p->IsMacroAllowed(LexString));
  EXPECT_TRUE(p->IsFunctionOrConst(u"NULL"));
  EXPECT_FALSE(p->IsFunctionOrConst(u"null"));
  EXPECT_EQ(p->GetSymbolByCode(lxColon), u":");
  EXPECT_EQ(p->GetSymbolByCode(lxPlus), u"");  // not in the SQL table
  EXPECT_TRUE(TParser::IsSymbolCode(28));
  EXPECT_FALSE(TParser::IsSymbolCode(29));
}

TEST(CRParser, SharedTables) {
  // Every keyword of the SQL table lexes to its code; the codes without a
  // keyword are absent.
  TLexemList* kw = SQLKeywordLexems();
  ASSERT_NE(kw, nullptr);
  EXPECT_EQ(kw->Count(), 50);
  for (int32_t i = 0; i < kw->Count(); ++i) {
    auto p = TSQLParser::Create(kw->GetKey(i));
    EXPECT_EQ(p->GetNextToken(), kw->GetValue(i)) << Utf16ToUtf8(kw->GetKey(i));
    if (i > 0) {
      EXPECT_LT(kw->GetKey(i - 1), kw->GetKey(i));
    }
  }
  for (int32_t i = 0; i < kw->Count(); ++i)
    for (int32_t code : {107, 122, 133, 136, 138, 139, 140, 141}) EXPECT_NE(kw->GetValue(i), code);
  EXPECT_EQ(GeneralSymbolLexems()->Count(), 28);
  EXPECT_EQ(SQLSymbolLexems()->Count(), 11);
  EXPECT_EQ(SQLKeywordLexems()->MaxLength(), 11);  // TRANSACTION
  EXPECT_EQ(SQLClauseLexems()->Count(), 7);
}

TEST(CRParser, LexemListIndexFollowsChanges) {
  TLexemList list;
  list.Add(u"AB", 1);
  list.Add(u"C", 2);
  list.Add(u"DEF", 3);
  list.Add(u"GH", 4);
  ASSERT_NE(list.GetIndex(2), nullptr);
  EXPECT_EQ(*list.GetIndex(2), (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(list.MaxLength(), 3);
  EXPECT_EQ(list.GetIndex(4), nullptr);
  list.Add(u"IJKLM", 5);  // the index is rebuilt after a change
  EXPECT_EQ(list.MaxLength(), 5);
  EXPECT_TRUE(list.GetIndex(4)->empty());
  list.Sort();
  EXPECT_EQ(*list.GetIndex(2), (std::vector<int32_t>{0, 3}));
  list.Delete(0);
  EXPECT_EQ(*list.GetIndex(2), (std::vector<int32_t>{2}));
  list.Clear();
  EXPECT_EQ(list.MaxLength(), 0);
  EXPECT_EQ(list.GetIndex(1), nullptr);
}

// ---- stream mode ------------------------------------------------------------

namespace {

struct StreamSource {
  MemoryStream stream;
  explicit StreamSource(const TBytes& bytes) {
    stream.Write(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
    stream.SetPosition(0);
  }
};

std::vector<kwtest::Lexeme> LexText(const UString& text, bool keepBlanks) {
  auto p = TSQLParser::Create(text);
  p->SetOmitBlank(!keepBlanks);
  p->SetAdvancedStringParsing(true);  // stream mode always counts lines in strings
  return LexAll(*p);
}

std::vector<kwtest::Lexeme> LexStream(const TBytes& bytes, const Encoding* enc, bool keepBlanks) {
  StreamSource src(bytes);
  auto p = TSQLParser::Create(src.stream, enc);
  p->SetOmitBlank(!keepBlanks);
  return LexAll(*p);
}

void ExpectSameLexemes(const std::vector<kwtest::Lexeme>& a, const std::vector<kwtest::Lexeme>& b,
                       const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].code, b[i].code) << what << " lexeme " << i;
    ASSERT_EQ(a[i].text, b[i].text) << what << " lexeme " << i;
    ASSERT_EQ(a[i].pos, b[i].pos) << what << " lexeme " << i;
    ASSERT_EQ(a[i].line, b[i].line) << what << " lexeme " << i;
  }
}

}  // namespace

TEST(CRParser, StreamModeMatchesTextModeAcrossBlockEdges) {
  // A sample placed so that the 65536-byte block edge falls at each offset
  // inside it: every kind of lexeme, a CR LF pair, and multi-byte UTF-8.
  const UString sample =
      u"select \"Qu\u00f6ted id\", 'str''ing \u20ac\U0001F600', 12.75, -- note\r\n"
      u"/* block\r\n comment */ tbl.col_name <> :param;\r\n";
  const size_t sampleBytes = EncodeUtf8(sample).size();
  for (size_t split = 0; split <= sampleBytes + 1; ++split) {
    // Pad with short identifiers so that the block edge falls `split` bytes into the sample.
    size_t pad = 65536 - split;
    UString text = kwtest::PaddingOf(pad);
    text += sample;
    text += sample;
    for (bool keepBlanks : {false, true}) {
      auto expected = LexText(text, keepBlanks);
      ExpectSameLexemes(expected, LexStream(Encoding::UTF8()->GetBytes(text), Encoding::UTF8(), keepBlanks),
                        "utf-8 split " + std::to_string(split));
      ExpectSameLexemes(expected, LexStream(Encoding::Unicode()->GetBytes(text), Encoding::Unicode(), keepBlanks),
                        "utf-16 split " + std::to_string(split));
    }
  }
}

TEST(CRParser, StreamModeLongLexemesSizesAndTruncatedInput) {
  // A string literal over several blocks, in the middle of other text.
  UString big = u"select '" + UString(200000, u'x') + u"\u00e9' as v, /* " + UString(70000, u'c') + u" */ 1";
  for (const Encoding* enc : {Encoding::UTF8(), Encoding::Unicode(), Encoding::BigEndianUnicode()})
    ExpectSameLexemes(LexText(big, false), LexStream(enc->GetBytes(big), enc, false), "long lexemes");

  // Size limits the bytes read; the stream's position is where reading starts.
  {
    StreamSource src(Encoding::UTF8()->GetBytes(UStringView(u"skip select a from b")));
    src.stream.SetPosition(5);
    auto p = TSQLParser::Create(src.stream, 13, Encoding::UTF8());
    EXPECT_EQ(Render(LexAll(*p)), "147:SELECT | -103:a | 116:FROM");
    p->ToBegin();  // starts over at the recorded position
    EXPECT_EQ(Render(LexAll(*p)), "147:SELECT | -103:a | 116:FROM");
    EXPECT_EQ(p->GetStream(), &src.stream);
  }
  // A null encoding is the default one; a size beyond the stream is cut to it.
  {
    StreamSource src(Encoding::UTF8()->GetBytes(UStringView(u"a b")));
    auto p = TSQLParser::Create(src.stream, 1000, nullptr);
    EXPECT_EQ(Render(LexAll(*p)), "-103:a | -103:b");
  }
  // The system code page (UTF-8 here) keeps a character cut by the block
  // edge whole, as UTF-8 does.
  for (const Encoding* enc : {Encoding::ANSI(), Encoding::UTF8()}) {
    UString text = kwtest::PaddingOf(65535) + u"\u00e9t\u00e9";
    StreamSource src(enc->GetBytes(text));
    auto p = TSQLParser::Create(src.stream, enc);
    auto lexemes = LexAll(*p);
    ASSERT_FALSE(lexemes.empty());
    EXPECT_EQ(lexemes.back().text, u"\u00e9t\u00e9");
    EXPECT_EQ(p->CurrPos(), 65535 + 3);
  }
  // Input that stops inside a UTF-8 sequence ends (the cut sequence decodes
  // as a replacement character), also when the cut falls on a block edge.
  for (size_t len : {size_t(10), size_t(65537), size_t(131073)}) {
    TBytes bytes(len - 1, uint8_t('a'));
    bytes[len / 2] = ' ';
    bytes.push_back(0xE2);  // first byte of a three-byte sequence
    StreamSource src(bytes);
    auto p = TSQLParser::Create(src.stream, Encoding::UTF8());
    auto lexemes = LexAll(*p);
    ASSERT_EQ(lexemes.size(), 2u) << len;
    EXPECT_EQ(lexemes[1].text.back(), u'\uFFFD');
    EXPECT_EQ(p->CurrPos(), static_cast<int64_t>(len));
  }
}
