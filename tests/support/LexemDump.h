// Lexer test helpers: run a lexer to the end and render its lexemes as
// "code:text | code:text ..." so tables of expected sequences stay readable.
#pragma once

#include <string>
#include <vector>

#include "Common/Runtime/CRParser.h"
#include "Platform/SysUtils.h"

namespace kwtest {

// One row of a table of (text -> rendered lexemes).
struct LexCase {
  const char* text;
  const char* expected;
};

struct Lexeme {
  int32_t code;
  kw::UString text;
  int64_t pos;   // absolute start of the scan (PrevPos)
  int64_t line;  // CurrLine after the lexeme
};

// Every lexeme up to, not including, LexEnd (bounded, so a lexer that stops
// advancing fails the test instead of hanging it).
inline std::vector<Lexeme> LexAll(kw::TParser& p, size_t limit = 1000000) {
  std::vector<Lexeme> out;
  for (size_t i = 0; i < limit; ++i) {
    int32_t code = p.GetNextToken();
    if (code == kw::LexEnd) return out;
    out.push_back({code, p.Lexem(), p.PrevPos(), p.CurrLine()});
  }
  out.push_back({kw::LexEnd, u"<lexer did not reach the end>", -1, -1});
  return out;
}

// ASCII text of exactly `length` characters (length >= 11) that lexes to
// a few lexemes: places what follows at a chosen block edge of a stream.
inline kw::UString PaddingOf(size_t length) { return u"ab cd /*" + kw::UString(length - 11, u'x') + u"*/ "; }

inline std::string Render(const std::vector<Lexeme>& lexemes) {
  std::string s;
  for (const auto& l : lexemes) {
    if (!s.empty()) s += " | ";
    s += std::to_string(l.code) + ":" + kw::Utf16ToUtf8(l.text);
  }
  return s;
}

}  // namespace kwtest
