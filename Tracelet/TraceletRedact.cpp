#include "Tracelet/TraceletRedact.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace kw {

namespace {

constexpr char16_t kMask[] = u"********";

bool SameWordIgnoringCase(UStringView word, UStringView upper) {
  if (word.size() != upper.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char16_t c = word[k];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c != upper[k]) return false;
  }
  return true;
}

bool ContainsPasswordWord(UStringView s) {
  for (size_t i = 0; i + 8 <= s.size(); ++i)
    if (SameWordIgnoringCase(s.substr(i, 8), u"PASSWORD")) return true;
  return false;
}

// The body of a string lexeme ('...', '...' after an E prefix, $tag$...$tag$)
// as offsets into the lexeme; an unterminated string runs to its end.
std::pair<size_t, size_t> StringBody(UStringView lexeme) {
  if (!lexeme.empty() && lexeme[0] == u'$') {
    const size_t tag = lexeme.find(u'$', 1) + 1;
    const bool closed = lexeme.size() >= 2 * tag && lexeme.substr(lexeme.size() - tag) == lexeme.substr(0, tag);
    return {tag, closed ? lexeme.size() - tag : lexeme.size()};
  }
  const bool closed = lexeme.size() >= 2 && lexeme.back() == lexeme.front();
  return {1, closed ? lexeme.size() - 1 : lexeme.size()};
}

// Whether a lexeme ending at `end` prefixes a literal: a word glued to the
// quote (E'...', N'...') or glued to it through "&" (U&'...'), and that "&".
bool PrefixesLiteral(UStringView s, size_t end, UStringView lexeme, bool isWord) {
  const UStringView rest = s.substr(end);
  if (isWord) return rest.starts_with(u'\'') || rest.starts_with(u"&'");
  return lexeme == u"&" && rest.starts_with(u'\'');
}

// Where a password literal's text stands in the statement: [begin, end).
struct TSpan {
  size_t Begin, End;
};

// One pass of the caller's lexer over the text: masks the literal after
// each PASSWORD keyword into `out` (when given), notes where each one's text
// stands into `secrets` (when given) and tells whether the keyword occurs at
// all. The lexer decides what is a literal (a string continued over a line
// break is one), a quoted identifier or a comment, exactly as it does for
// parameter positions.
bool ScanPasswords(UStringView s, const TSQLLexerFactory& makeLexer, UString* out,
                   std::vector<TSpan>* secrets = nullptr);

// Whether the text, read as SQL, holds a string literal (or cannot be read).
bool HoldsLiteral(UStringView s, const TSQLLexerFactory& makeLexer) {
  try {
    auto lexer = makeLexer ? makeLexer(s) : TSQLParser::Create(s);
    lexer->SetQuotedString(true);
    for (int32_t code = lexer->GetNextToken(); code != LexEnd; code = lexer->GetNextToken())
      if (code == LexString) return true;
  } catch (const Exception&) {
    return true;
  }
  return false;
}

// Whether a literal is a secret as a whole: its text is code that runs
// later, where nothing masks it (a DO block, a statement for EXECUTE or
// dblink_exec). Such code may build a password statement from pieces
// (format('... PASSWORD %L', p), 'PASSWORD ' || quote_literal(p), a
// "password" option) at any depth of nesting, so the rule does not read
// the code: a literal whose text mentions the word password anywhere and
// holds a literal of its own is masked whole, with every literal nested in
// it. A literal without literals inside (a word, a message) stays.
bool CarriesPassword(UStringView lexeme, UStringView body, const TSQLLexerFactory& makeLexer) {
  if (!ContainsPasswordWord(body)) return false;
  // Inside a quoted literal a doubled (or, in an E-string, escaped) quote
  // stands for one; a dollar-quoted body is as it is.
  if (lexeme.empty() || lexeme[0] == u'$') return HoldsLiteral(body, makeLexer);
  UString plain;
  plain.reserve(body.size());
  for (size_t k = 0; k < body.size(); ++k) {
    if ((body[k] == u'\'' || body[k] == u'\\') && k + 1 < body.size() && body[k + 1] == u'\'') ++k;
    plain += body[k];
  }
  return HoldsLiteral(plain, makeLexer);
}

// Whether a lexeme is the quoted option name "password" of an OPTIONS list
// (after "(", "," or ADD / SET): the literal after it is a secret.
bool IsPasswordOption(UStringView lexeme, UStringView previous) {
  if (lexeme.size() != 10 || lexeme.front() != u'"' || lexeme.back() != u'"' ||
      !SameWordIgnoringCase(lexeme.substr(1, 8), u"PASSWORD"))
    return false;
  return previous == u"(" || previous == u"," || SameWordIgnoringCase(previous, u"ADD") ||
         SameWordIgnoringCase(previous, u"SET");
}

bool ScanPasswords(UStringView s, const TSQLLexerFactory& makeLexer, UString* out, std::vector<TSpan>* secrets) {
  bool found = false;
  bool afterPassword = false;   // the next literal is a secret
  size_t done = 0;              // text before this offset is emitted
  size_t maskedEnd = SIZE_MAX;  // end of the last masked string lexeme
  UStringView previous;         // the last lexeme other than a blank or comment
  auto emitUpTo = [&](size_t end) {
    if (out) out->append(s.substr(done, end - done));
    done = end;
  };
  try {
    auto lexer = makeLexer ? makeLexer(s) : TSQLParser::Create(s);
    lexer->SetOmitBlank(false);
    lexer->SetOmitComment(false);
    lexer->SetQuotedString(true);
    for (int32_t code = lexer->GetNextToken(); code != LexEnd; code = lexer->GetNextToken()) {
      const size_t begin = static_cast<size_t>(lexer->PrevPos());
      const size_t end = static_cast<size_t>(lexer->CurrPos());
      const UStringView lexeme = s.substr(begin, end - begin);
      if (code == LexString) {
        if (begin == maskedEnd) {
          // a lexer that gives 'it''s' as two adjacent lexemes: one literal
          done = begin + StringBody(lexeme).second;
          maskedEnd = end;
          if (secrets) secrets->back().End = done;
        } else if (const auto [bodyBegin, bodyEnd] = StringBody(lexeme);
                   afterPassword || CarriesPassword(lexeme, lexeme.substr(bodyBegin, bodyEnd - bodyBegin), makeLexer)) {
          found = true;
          emitUpTo(begin + bodyBegin);
          if (out) out->append(kMask);
          if (secrets) secrets->push_back({begin + bodyBegin, begin + bodyEnd});
          done = begin + bodyEnd;
          maskedEnd = end;
        }
        afterPassword = false;
        previous = lexeme;
      } else if (code == LexBlank || code == LexComment) {
        // a comment between the keyword and its literal keeps it pending
      } else if (afterPassword && PrefixesLiteral(s, end, lexeme, code == LexIdentifier)) {
        // the literal's prefix
      } else {
        afterPassword =
            (lexeme.size() == 8 && SameWordIgnoringCase(lexeme, u"PASSWORD")) || IsPasswordOption(lexeme, previous);
        found = found || afterPassword;
        previous = lexeme;
      }
    }
    emitUpTo(s.size());
  } catch (const Exception&) {
    // Text the lexer cannot read: the rest goes out masked when it might
    // hold a password, unchanged otherwise.
    const bool risky = afterPassword || ContainsPasswordWord(s.substr(done));
    if (out) out->append(risky ? UStringView(kMask) : s.substr(done));
    if (risky && secrets) secrets->push_back({done, s.size()});
    return found || risky;
  }
  return found;
}

// Masks each echo of a password's text in `text`: an occurrence of the
// literal's text right after the character that opens it in the statement
// (its quote, or the closing "$" of its dollar tag). Trailing blanks are left
// out, as the server may echo the statement trimmed.
void MaskEchoes(UString& text, UStringView sql, const TSpan& secret) {
  UStringView what = sql.substr(secret.Begin, secret.End - secret.Begin);
  while (!what.empty() && what.back() <= u' ') what.remove_suffix(1);
  if (what.empty() || secret.Begin == 0) return;
  const char16_t opener = sql[secret.Begin - 1];
  for (size_t at = text.find(what); at != UString::npos; at = text.find(what, at + 1)) {
    if (at == 0 || text[at - 1] != opener) continue;
    text.replace(at, what.size(), kMask);
  }
}

}  // namespace

UString MaskPasswordLiterals(UStringView s, const TSQLLexerFactory& lexer) {
  UString out;
  out.reserve(s.size());
  ScanPasswords(s, lexer, &out);
  return out;
}

bool HasPasswordKeyword(UStringView sql, const TSQLLexerFactory& lexer) { return ScanPasswords(sql, lexer, nullptr); }

void MaskPasswordParams(UStringView sql, UString& description, TMsgSQLParams& params, const TSQLLexerFactory& lexer) {
  if (params.empty()) return;
  const bool all = HasPasswordKeyword(sql, lexer);
  // The execute text: "Execute: " + statement + CR LF, then one line per
  // parameter ending in " = " + value + " " + CR LF when it shows a value.
  const UString head = UString(u"Execute: ") + UString(sql) + u"\r\n";
  size_t pos = description.compare(0, head.size(), head) == 0 ? head.size() : UString::npos;
  for (auto& p : params) {
    // Else a value whose own text sets a password (a statement for
    // EXECUTE or dblink_exec), read as SQL as the statement is.
    if (p.Value.empty() || (!all && !HasPasswordKeyword(p.Value, lexer))) continue;
    if (pos != UString::npos) {
      const UString needle = u" = " + p.Value + u" \r\n";
      const size_t at = description.find(needle, pos);
      if (at != UString::npos) {
        description.replace(at + 3, p.Value.size(), kMask);
        pos = at + needle.size() - p.Value.size() + (std::size(kMask) - 1);
      }
    }
    p.Value = kMask;
  }
}

UString MaskErrorText(UStringView sql, UStringView errorText, const TSQLLexerFactory& lexer) {
  UString out = MaskPasswordLiterals(errorText, lexer);
  std::vector<TSpan> secrets;
  if (sql.empty() || !ScanPasswords(sql, lexer, nullptr, &secrets)) return out;
  // A syntax error quotes the statement from the offending token on; unless
  // that piece stands wholly outside every password, it goes out masked.
  static constexpr UStringView kNear = u"at or near \"";
  const size_t near = out.find(kNear);
  const size_t close = out.rfind(u'"');
  if (near != UString::npos && close != UString::npos && close >= near + kNear.size()) {
    const size_t from = near + kNear.size();
    const UStringView piece = UStringView(out).substr(from, close - from);
    const size_t at = sql.find(piece);
    const bool clear =
        piece.empty() || (at != UString::npos && std::none_of(secrets.begin(), secrets.end(), [&](const TSpan& p) {
                            return p.Begin < at + piece.size() && at < p.End;
                          }));
    if (!clear) out.replace(from, close - from, kMask);
  }
  // Any other echo of a password's text (a server in another language).
  for (const TSpan& p : secrets) MaskEchoes(out, sql, p);
  return out;
}

UString MaskEventText(UStringView sql, UString description, TMsgSQLParams& params, const TSQLLexerFactory& lexer) {
  MaskPasswordParams(sql, description, params, lexer);
  return MaskPasswordLiterals(description, lexer);
}

}  // namespace kw
