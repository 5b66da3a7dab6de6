// libFuzzer target: the SQL lexer reading a text and reading the same text
// from a stream (UTF-8 and UTF-16, with the stream's block edge placed near
// the text) must give the same lexemes, positions and lines, and stop with
// the same refusal, in every dialect: generic, SQL, PostgreSQL with and
// without standard_conforming_strings.
//   byte 0: dialect (bits 0-1), options (bits 2-5), padding (bit 6), the
//   padded run's encoding (bit 7); bytes 1-2: with padding, where the block
//   edge falls in the text; the rest: the text as UTF-8. (Padding fills most
//   of a block, so such runs are slow.)
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/Runtime/CLRClasses.h"
#include "Common/Runtime/CLREncoding.h"
#include "Common/Runtime/CRParser.h"
#include "Platform/LibInit.h"
#include "PostgreSql/Protocol/PgParser.h"
#include "fuzz/FuzzCheck.h"
#include "support/LexemDump.h"

using namespace kw;

namespace {

constexpr size_t kBlockBytes = 65536;

struct Options {
  uint8_t dialect;
  bool omitBlank, omitComment, quotedString, omitKeywords;
};

template <class Source>
std::unique_ptr<TParser> Make(const Options& o, Source&& source) {
  std::unique_ptr<TParser> p;
  switch (o.dialect) {
    case 0: p = source.template Make<TParser>(); break;
    case 1: p = source.template Make<TSQLParser>(); break;
    default: {
      auto pg = source.template Make<TPgParser>();
      pg->SetStandardConformingStrings(o.dialect == 2);
      p = std::move(pg);
    }
  }
  p->SetAdvancedStringParsing(true);  // count lines inside strings, as stream mode always does
  p->SetOmitBlank(o.omitBlank);
  p->SetOmitComment(o.omitComment);
  p->SetQuotedString(o.quotedString);
  p->SetOmitKeywords(o.omitKeywords);
  return p;
}

struct TextSource {
  UStringView text;
  template <class P>
  std::unique_ptr<P> Make() {
    return P::Create(text);
  }
};

struct StreamSource {
  MemoryStream& stream;
  const Encoding* encoding;
  template <class P>
  std::unique_ptr<P> Make() {
    return P::Create(stream, encoding);
  }
};

struct Run {
  std::vector<kwtest::Lexeme> lexemes;
  std::string refusal;
};

Run LexToEnd(TParser& p) {
  Run r;
  try {
    r.lexemes = kwtest::LexAll(p, 200000);
  } catch (const EAssertionFailed& e) {
    FUZZ_CHECK(false, e.what());
  } catch (const Exception& e) {
    r.refusal = e.what();
  }
  return r;
}

void Compare(const Run& expected, const Run& got, const char* how) {
  FUZZ_CHECK(got.refusal == expected.refusal, std::string(how) + ": " + got.refusal + " / " + expected.refusal);
  FUZZ_CHECK(got.lexemes.size() == expected.lexemes.size(), how);
  for (size_t i = 0; i < got.lexemes.size(); ++i) {
    const auto& a = got.lexemes[i];
    const auto& b = expected.lexemes[i];
    const std::string where = std::string(how) + " lexeme " + std::to_string(i);
    FUZZ_CHECK(a.code == b.code, where);
    FUZZ_CHECK(a.text == b.text, where);
    FUZZ_CHECK(a.pos == b.pos, where);
    FUZZ_CHECK(a.line == b.line, where);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LibraryInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const Options o{uint8_t(data[0] & 3), (data[0] & 4) != 0, (data[0] & 8) != 0, (data[0] & 16) != 0,
                  (data[0] & 32) != 0};
  const bool padded = (data[0] & 64) != 0;
  const size_t edge = size_t(data[1]) | size_t(data[2]) << 8;
  const UString body = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data + 3), size - 3));

  for (const Encoding* enc : {Encoding::UTF8(), Encoding::Unicode()}) {
    // Padded, one encoding (bit 7) is read, with the block edge `edge` bytes
    // into the text (wrapped to its length).
    if (padded && (enc == Encoding::Unicode()) != ((data[0] & 128) != 0)) continue;
    UString text;
    if (padded) {
      const size_t unit = enc == Encoding::Unicode() ? 2 : 1;
      const size_t into = edge % (enc->GetBytes(body).size() + 1);
      text.assign((kBlockBytes - into) / unit, u' ');  // blanks: the cheapest text to lex
    }
    text += body;
    const Run expected = LexToEnd(*Make(o, TextSource{text}));
    TBytes bytes = enc->GetBytes(text);
    MemoryStream stream;
    stream.Write(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
    stream.SetPosition(0);
    const Run got = LexToEnd(*Make(o, StreamSource{stream, enc}));
    Compare(expected, got, enc == Encoding::Unicode() ? "UTF-16 stream" : "UTF-8 stream");
  }
  return 0;
}
