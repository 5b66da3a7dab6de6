#include "Tracelet/TraceletRedact.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/Runtime/CRSQLText.h"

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

// Whether a connection string's password value is a format() placeholder
// (%s, %L, %I, with a position, flags or width: %1$s, %-10s, %*s).
bool IsFormatPlaceholder(UStringView value) {
  if (value.size() < 2 || value[0] != u'%') return false;
  size_t k = 1;
  while (k < value.size() &&
         ((value[k] >= u'0' && value[k] <= u'9') || value[k] == u'$' || value[k] == u'*' || value[k] == u'-'))
    ++k;
  return k + 1 == value.size() && (value[k] == u's' || value[k] == u'I' || value[k] == u'L');
}

// Notes the value of each password key of a connection string in a
// literal's text s[begin, end) (libpq's "keyword = value" form, blanks
// around "=" optional, a backslash escaping the next character; the key
// may also follow "?" or "&" of a URI's query): from after "=" up to the
// next blank or the literal's end. Tells whether such a key occurs. A
// quoted value holds a literal, so its literal is masked whole instead.
// `open` tells whether a value comes from elsewhere: the literal ends right
// after "=", or the value is a format() placeholder.
bool ConninfoPasswords(UStringView s, size_t begin, size_t end, std::vector<TSpan>& values, bool& open) {
  const auto blank = [](char16_t c) { return c <= u' '; };
  bool found = false;
  for (size_t at = begin; at + 8 <= end; ++at) {
    if (!SameWordIgnoringCase(s.substr(at, 8), u"PASSWORD")) continue;
    if (at > begin && !blank(s[at - 1]) && s[at - 1] != u'?' && s[at - 1] != u'&') continue;
    size_t k = at + 8;
    while (k < end && blank(s[k])) ++k;
    if (k == end || s[k] != u'=') continue;
    for (++k; k < end && blank(s[k]);) ++k;
    found = true;
    const size_t from = k;
    for (; k < end && !blank(s[k]); ++k)
      if (s[k] == u'\\' && k + 1 < end) ++k;
    if (k > from) values.push_back({from, k});
    open = open || from == end || IsFormatPlaceholder(s.substr(from, k - from));
    at = k;
  }
  return found;
}

// Notes the password of each URI's user info in a literal's text
// s[begin, end) ("scheme://user:password@host/..."): from the first ":"
// after "://" up to the last "@" before the host part ends (at "/", "?",
// "#", a blank or the literal's end). Tells whether one occurs.
bool UriPasswords(UStringView s, size_t begin, size_t end, std::vector<TSpan>& values) {
  bool found = false;
  const UStringView text = s.substr(0, end);
  for (size_t at = text.find(u"://", begin); at != UStringView::npos;) {
    const size_t from = at + 3;
    size_t stop = from, colon = UStringView::npos, atSign = UStringView::npos;
    for (; stop < end && s[stop] > u' ' && s[stop] != u'/' && s[stop] != u'?' && s[stop] != u'#'; ++stop) {
      if (s[stop] == u':' && colon == UStringView::npos) colon = stop;
      if (s[stop] == u'@') atSign = stop;
    }
    if (atSign != UStringView::npos && colon < atSign) {
      found = true;
      if (atSign > colon + 1) values.push_back({colon + 1, atSign});
    }
    // A "://" within the part read would hold its "/": the next one starts
    // at its end at the earliest, so each character is read once.
    at = text.find(u"://", stop - 1);
  }
  return found;
}

// Whether a name ends in "password" (password, app.password, "user_password").
bool NamesPassword(UStringView name) {
  if (name.size() >= 2 && name.front() == u'"' && name.back() == u'"') name = name.substr(1, name.size() - 2);
  return name.size() >= 8 && SameWordIgnoringCase(name.substr(name.size() - 8), u"PASSWORD");
}

// Whether a lexeme is a word (a name, a keyword, a quoted identifier).
bool IsWord(UStringView lexeme) {
  if (lexeme.empty()) return false;
  const char16_t c = lexeme[0];
  return c == u'"' || c == u'_' || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c > 0x7F;
}

// Where literals land in the columns of a column list (INSERT INTO t (a,
// password) VALUES (...), UPDATE t SET (a, password) = (...)): the list's
// password positions, then the rows that follow it.
struct TColumnRows {
  int32_t ListDepth = -1;       // depth inside the column list being read
  std::vector<bool> Passwords;  // whether each column of the list names a password
  bool Closed = false;          // the list just closed: VALUES, SELECT or "=" may follow
  int32_t RowsDepth = -1;       // depth the rows stand at (-1: not in rows)
  size_t Column = 0;            // the column of the row being read
  bool All = false;             // positions cannot be matched: the row's every literal
  bool Secret(int32_t depth) const {
    return RowsDepth >= 0 && depth > RowsDepth && (All || (Column < Passwords.size() && Passwords[Column]));
  }
};

bool ScanPasswords(UStringView s, const TSQLLexerFactory& makeLexer, UString* out, std::vector<TSpan>* secrets) {
  bool found = false;
  bool afterPassword = false;  // the next literal is a secret
  bool restSecret = false;     // every literal up to the statement's end is a secret
  bool settingName = false;    // the last lexeme names a password setting for set_config
  bool assignedValue = false;  // afterPassword comes from "=" or TO after a password name
  bool calling = false;        // a function's name after such "=": its call's literals are secrets
  bool continued = false;      // the last literal was masked whole: one right after it is its rest
  int32_t depth = 0;           // parentheses open
  int32_t callDepth = -1;      // literals at or below this depth are secrets (-1: none)
  TColumnRows rows;
  TSpan lastLiteral{SIZE_MAX, SIZE_MAX};  // the body of the last literal, when left in clear
  size_t clearEnd = SIZE_MAX;             // the end of its (last) lexeme
  bool previousClear = false;             // the last lexeme is that literal
  bool literalCompared = false;           // the last lexeme is "=" right after it
  size_t done = 0;                        // text before this offset is emitted
  size_t maskedEnd = SIZE_MAX;            // end of the last masked string lexeme
  UStringView previous;                   // the last lexeme other than a blank or comment
  UStringView earlier;                    // the one before it
  auto advance = [&](UStringView lexeme) {
    earlier = previous;
    previous = lexeme;
  };
  auto emitUpTo = [&](size_t end) {
    if (out) out->append(s.substr(done, end - done));
    done = end;
  };
  auto mask = [&](size_t from, size_t to) {
    found = true;
    emitUpTo(from);
    if (out) out->append(kMask);
    if (secrets) secrets->push_back({from, to});
    done = to;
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
                   afterPassword || restSecret || continued || (callDepth >= 0 && depth >= callDepth) ||
                   rows.Secret(depth) ||
                   CarriesPassword(lexeme, lexeme.substr(bodyBegin, bodyEnd - bodyBegin), makeLexer)) {
          mask(begin + bodyBegin, begin + bodyEnd);
          maskedEnd = end;
          continued = true;
          previousClear = false;
        } else {
          lastLiteral = {begin == clearEnd ? lastLiteral.Begin : begin + bodyBegin, begin + bodyEnd};
          clearEnd = end;
          previousClear = true;
          if (ContainsPasswordWord(lexeme) || lexeme.find(u"://") != UStringView::npos) {
            // A password key whose value is not in this literal ('password='
            // || p, format('password=%s', p)): the value is one of the
            // statement's later literals, so all of them up to the
            // statement's end (";") are masked.
            std::vector<TSpan> values;
            found = ConninfoPasswords(s, begin + bodyBegin, begin + bodyEnd, values, restSecret) || found;
            found = UriPasswords(s, begin + bodyBegin, begin + bodyEnd, values) || found;
            std::sort(values.begin(), values.end(), [](const TSpan& a, const TSpan& b) { return a.Begin < b.Begin; });
            std::vector<TSpan> merged;
            for (const TSpan& v : values)
              if (!merged.empty() && v.Begin <= merged.back().End)
                merged.back().End = std::max(merged.back().End, v.End);
              else
                merged.push_back(v);
            for (const TSpan& v : merged) mask(v.Begin, v.End);
          }
        }
        afterPassword = assignedValue = calling = literalCompared = false;
        // set_config('app.password', value, ...): the value is a secret.
        const auto [bodyBegin, bodyEnd] = StringBody(lexeme);
        settingName = previous == u"(" && earlier.size() >= 10 &&
                      SameWordIgnoringCase(earlier.substr(earlier.size() - 10), u"SET_CONFIG") &&
                      NamesPassword(lexeme.substr(bodyBegin, bodyEnd - bodyBegin));
        advance(lexeme);
      } else if (code == LexBlank || code == LexComment) {
        // a comment between the keyword and its literal keeps it pending
      } else if (afterPassword && PrefixesLiteral(s, end, lexeme, code == LexIdentifier)) {
        // the literal's prefix
      } else {
        continued = false;
        // A literal compared with a password name written after it
        // ('...' = password): masked now, when still in clear.
        if (literalCompared && NamesPassword(lexeme)) {
          const size_t from = std::max(done, lastLiteral.Begin);
          if (from < lastLiteral.End) mask(from, lastLiteral.End);
        }
        literalCompared = lexeme == u"=" && previousClear;
        previousClear = false;
        // The function called where a password is assigned or compared
        // (password = md5('...')): the literals of its call are secrets.
        const bool callOpens = calling && lexeme == u"(";
        calling = (assignedValue || calling) && (IsWord(lexeme) || lexeme == u".");
        // What follows a column list naming a password: rows of values
        // (VALUES (...), SET (...) = (...)) or a query, whose literals
        // cannot be matched to the columns.
        bool rowsStart = false;
        if (rows.Closed) {
          rows.Closed = false;
          if (SameWordIgnoringCase(lexeme, u"VALUES") || lexeme == u"=") {
            rowsStart = true;
            rows.RowsDepth = depth;
            rows.Column = 0;
            rows.All = false;
          } else if (SameWordIgnoringCase(lexeme, u"SELECT")) {
            restSecret = true;
          }
        }
        if (lexeme == u"(") {
          ++depth;
          if (callOpens && callDepth < 0) callDepth = depth;
          if (rows.RowsDepth >= 0) {
            if (depth == rows.RowsDepth + 1) {
              rows.Column = 0;
              rows.All = false;
            }
          } else {
            rows.ListDepth = depth;
            rows.Passwords.assign(1, false);
          }
        } else if (lexeme == u")") {
          if (depth == callDepth) callDepth = -1;
          if (depth == rows.ListDepth) {
            rows.ListDepth = -1;
            rows.Closed = std::find(rows.Passwords.begin(), rows.Passwords.end(), true) != rows.Passwords.end();
          }
          if (depth > 0) --depth;
        } else if (lexeme == u"," && depth == rows.ListDepth) {
          rows.Passwords.push_back(false);
        } else if (lexeme == u"," && rows.RowsDepth >= 0 && depth == rows.RowsDepth + 1) {
          ++rows.Column;
        } else if (depth == rows.ListDepth && (previous == u"(" || previous == u",") && NamesPassword(lexeme)) {
          rows.Passwords.back() = true;
        } else if (rows.RowsDepth >= 0 && depth > rows.RowsDepth && SameWordIgnoringCase(lexeme, u"SELECT")) {
          rows.All = true;
        }
        // The rows end at anything else between them (RETURNING, ON
        // CONFLICT, ";", the next assignment).
        if (rows.RowsDepth >= 0 && !rowsStart &&
            (depth < rows.RowsDepth || (depth == rows.RowsDepth && lexeme != u"," && lexeme != u"(" && lexeme != u")" &&
                                        !SameWordIgnoringCase(lexeme, u"ROW"))))
          rows.RowsDepth = -1;
        // A literal assigned to (or compared with) a name ending in
        // "password" (SET x.password TO '...', UPDATE ... SET password =
        // '...', WHERE password = '...') is a secret too.
        const bool assigned = (lexeme == u"=" || SameWordIgnoringCase(lexeme, u"TO")) && NamesPassword(previous);
        assignedValue = assigned;
        afterPassword =
            (lexeme.size() == 8 && SameWordIgnoringCase(lexeme, u"PASSWORD")) || IsPasswordOption(lexeme, previous);
        found = found || afterPassword;
        afterPassword = afterPassword || assigned || (settingName && lexeme == u",");
        settingName = false;
        if (lexeme == u";") restSecret = false;
        advance(lexeme);
      }
    }
    emitUpTo(s.size());
  } catch (const Exception&) {
    // Text the lexer cannot read: the rest goes out masked when it might
    // hold a password, unchanged otherwise.
    const bool risky = afterPassword || restSecret || ContainsPasswordWord(s.substr(done)) ||
                       s.substr(done).find(u"://") != UStringView::npos;
    if (out) out->append(risky ? UStringView(kMask) : s.substr(done));
    if (risky && secrets) secrets->push_back({done, s.size()});
    return found || risky;
  }
  return found;
}

// Where `what` first occurs in `s` (npos: nowhere), in time linear in both
// (Knuth-Morris-Pratt): the server may quote back a long piece of a long
// statement.
size_t FindLinear(UStringView s, UStringView what) {
  if (what.empty()) return 0;
  std::vector<size_t> border(what.size(), 0);  // longest proper border of what[0..k]
  for (size_t k = 1, b = 0; k < what.size(); ++k) {
    while (b > 0 && what[k] != what[b]) b = border[b - 1];
    if (what[k] == what[b]) ++b;
    border[k] = b;
  }
  for (size_t i = 0, m = 0; i < s.size(); ++i) {
    while (m > 0 && s[i] != what[m]) m = border[m - 1];
    if (s[i] == what[m] && ++m == what.size()) return i + 1 - m;
  }
  return UStringView::npos;
}

// Masks each echo of a password's text in `text`: an occurrence of the
// literal's text right after the character that opens it in the statement
// (its quote, or the closing "$" of its dollar tag). Trailing blanks are left
// out, as the server may echo the statement trimmed. All the passwords are
// looked for in one pass over the text (a trie of opener + text with
// failure links), so the cost is the statement's length plus the text's,
// however many passwords there are.
void MaskEchoes(UString& text, UStringView sql, const std::vector<TSpan>& secrets) {
  struct TNode {
    std::vector<std::pair<char16_t, int32_t>> Next;
    int32_t Fail = 0;
    size_t Longest = 0;  // the longest pattern ending here, with its opener
  };
  std::vector<TNode> nodes(1);
  std::unordered_map<uint64_t, int32_t> edges;  // node << 16 | character
  const auto child = [&](int32_t node, char16_t c) {
    const auto it = edges.find(static_cast<uint64_t>(node) << 16 | c);
    return it == edges.end() ? -1 : it->second;
  };
  for (const TSpan& secret : secrets) {
    UStringView what = sql.substr(secret.Begin, secret.End - secret.Begin);
    while (!what.empty() && what.back() <= u' ') what.remove_suffix(1);
    if (what.empty() || secret.Begin == 0 || what.size() >= text.size()) continue;
    int32_t node = 0;
    for (const char16_t c : UStringView(sql).substr(secret.Begin - 1, what.size() + 1)) {
      int32_t next = child(node, c);
      if (next < 0) {
        next = static_cast<int32_t>(nodes.size());
        nodes.emplace_back();
        nodes[static_cast<size_t>(node)].Next.emplace_back(c, next);
        edges.emplace(static_cast<uint64_t>(node) << 16 | c, next);
      }
      node = next;
    }
    nodes[static_cast<size_t>(node)].Longest = what.size() + 1;
  }
  if (nodes.size() == 1) return;
  const auto step = [&](int32_t node, char16_t c) {
    for (;; node = nodes[static_cast<size_t>(node)].Fail) {
      if (const int32_t next = child(node, c); next >= 0) return next;
      if (node == 0) return 0;
    }
  };
  // Breadth first: a node's failure link is set before its children's.
  std::vector<int32_t> order{0};
  for (size_t k = 0; k < order.size(); ++k) {
    const TNode& node = nodes[static_cast<size_t>(order[k])];
    for (const auto& [c, next] : node.Next) {
      TNode& n = nodes[static_cast<size_t>(next)];
      n.Fail = order[k] == 0 ? 0 : step(node.Fail, c);
      n.Longest = std::max(n.Longest, nodes[static_cast<size_t>(n.Fail)].Longest);
      order.push_back(next);
    }
  }
  // Marks what each echo covers (its opener stays), then writes the text
  // with each covered run as one mask.
  std::vector<int32_t> cover(text.size() + 1, 0);
  int32_t node = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    node = step(node, text[i]);
    if (const size_t length = nodes[static_cast<size_t>(node)].Longest; length > 0) {
      ++cover[i + 2 - length];
      --cover[i + 1];
    }
  }
  UString out;
  out.reserve(text.size());
  int32_t depth = 0;
  bool inRun = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool covered = (depth += cover[i]) > 0;
    if (!covered)
      out += text[i];
    else if (!inRun)
      out.append(kMask);
    inRun = covered;
  }
  text = std::move(out);
}

// A parameter value as the literal that holds it: a String value is shown
// as one already (quotes doubled), any other is shown as it is. The literal
// is written so that it reads the same whatever standard_conforming_strings.
UString ValueLiteral(const TMsgSQLParam& p) {
  const UStringView shown = p.Value;
  if (!p.DataType.starts_with(u"String") || shown.size() < 2 || shown.front() != u'\'' || shown.back() != u'\'')
    return QuoteLiteral(shown, false);
  UString text;
  for (size_t k = 1; k + 1 < shown.size(); ++k) {
    text += shown[k];
    if (shown[k] == u'\'' && shown[k + 1] == u'\'') ++k;
  }
  return QuoteLiteral(text, false);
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
    // EXECUTE or dblink_exec, a connection string), read as the literal
    // that holds it whatever its type.
    if (p.Value.empty() || (!all && !HasPasswordKeyword(ValueLiteral(p), lexer))) continue;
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
  if (errorText.empty()) return UString();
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
    const size_t at = FindLinear(sql, piece);
    const bool clear =
        piece.empty() || (at != UString::npos && std::none_of(secrets.begin(), secrets.end(), [&](const TSpan& p) {
                            return p.Begin < at + piece.size() && at < p.End;
                          }));
    if (!clear) out.replace(from, close - from, kMask);
  }
  // Any other echo of a password's text (a server in another language).
  MaskEchoes(out, sql, secrets);
  return out;
}

UString MaskEventText(UStringView sql, UString description, TMsgSQLParams& params, const TSQLLexerFactory& lexer) {
  MaskPasswordParams(sql, description, params, lexer);
  return MaskPasswordLiterals(description, lexer);
}

}  // namespace kw
