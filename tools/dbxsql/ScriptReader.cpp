#include "ScriptReader.h"

#include <algorithm>
#include <iterator>

#include "DbxClient.h"

namespace dbxsql {

namespace {

constexpr size_t kReadSize = 1 << 16;
// Unread text up to this length is looked at after each line that may end
// a statement or start a meta-command; longer text (one long statement)
// each time it has doubled, so that it is walked a few times, not once a
// line.
constexpr size_t kLookAlways = 1 << 16;
// Text read as steps is dropped once it is this long and half the text.
constexpr size_t kDropAfter = 1 << 16;

using Text = std::u16string_view;

// Blanks as psql reads them around a meta-command's name and arguments.
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v'; }

// Whether names, blank separated and between blanks, holds name (which holds
// no blank).
bool Listed(Text names, Text name) {
  if (name.empty()) return false;
  for (size_t at = names.find(name); at != Text::npos; at = names.find(name, at + 1))
    if (names[at - 1] == u' ' && names[at + name.size()] == u' ') return true;
  return false;
}

// Meta-commands whose argument is the rest of their line.
constexpr Text kWholeLine = u" ! copy e edit ef ev h help s sf sf+ sv sv+ ";
// The other meta-commands psql 15 knows (\d and its many forms aside): it
// takes the rest of the line of any it does not as its arguments (and
// reports it as invalid).
constexpr Text kKnown =
    u" ? a C c cd connect conninfo copyright crosstabview echo elif else encoding endif errverbose f g gdesc getenv "
    u"gexec gset gx H html i if include include_relative ir l l+ list list+ lo_export lo_import lo_list lo_list+ "
    u"lo_unlink o out p password print prompt pset q qecho quit r reset restrict set setenv t T timing unrestrict "
    u"unset w warn watch write x z ";
// Meta-commands that end the statement before them: psql sends it (\gdesc
// only describes it).
constexpr Text kSending = u" g gx gset gexec gdesc crosstabview watch ";

// Where the arguments of a meta-command end: at an unquoted backslash (the
// next command, or "\\") or at the line's end. Quoted as psql quotes them:
// '...' with backslash escapes, "..." and `...`; one left open runs to the
// line's end.
size_t ArgumentsEnd(Text text, Text name, size_t from, size_t lineEnd) {
  if (Listed(kWholeLine, name) || !(Listed(kKnown, name) || (!name.empty() && name[0] == u'd'))) return lineEnd;
  for (size_t i = from; i < lineEnd; ++i) {
    const char16_t c = text[i];
    if (c == u'\\') return i;
    if (c != u'\'' && c != u'"' && c != u'`') continue;
    for (++i; i < lineEnd && text[i] != c; ++i)
      if (c == u'\'' && text[i] == u'\\') ++i;
    if (i >= lineEnd) return lineEnd;
  }
  return lineEnd;
}

// COPY ... FROM STDIN, read as the server reads it: FROM STDIN outside
// parentheses.
bool CopiesFromStdin(Text text, const kw::TSqlStatement& words, bool standardStrings) {
  if (words.First != u"COPY") return false;
  kw::TSqlScanner scanner(text, standardStrings);
  size_t depth = 0;
  bool afterFrom = false;
  for (kw::TSqlLexeme l; scanner.Next(l);) {
    if (l.Kind == kw::TSqlLexemeKind::Blank || l.Kind == kw::TSqlLexemeKind::Comment) continue;
    const Text lexeme = scanner.Of(l);
    if (afterFrom && l.Kind == kw::TSqlLexemeKind::Word && kw::IsSqlWord(lexeme, u"STDIN")) return true;
    afterFrom = depth == 0 && l.Kind == kw::TSqlLexemeKind::Word && kw::IsSqlWord(lexeme, u"FROM");
    if (lexeme == u"(") ++depth;
    if (lexeme == u")" && depth > 0) --depth;
  }
  return false;
}

// The line that ends the data of COPY FROM STDIN, as psql reads it.
bool EndsData(std::string_view line) { return line == "\\.\n" || line == "\\.\r\n"; }
bool EndsData(Text line) { return line == u"\\.\n" || line == u"\\.\r\n"; }

// Where text holds a NUL or a byte that is not UTF-8 (npos: nowhere), and
// which.
size_t FindFault(Text text, const char*& fault) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == 0) {
      fault = "holds a NUL byte";
      return i;
    }
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      fault = "is not UTF-8";
      return i;
    }
  }
  return Text::npos;
}

}  // namespace

// What the text holds first: a statement ended by its ";", a backslash, or
// neither (yet).
struct ScriptReader::Event {
  enum Kind : uint8_t { Incomplete, Complete, Backslash } What = Incomplete;
  size_t At = 0;  // the ";", the backslash, or the text's end
  bool Code = false;
  kw::TSqlStatement Words;  // the statement, or the one before the backslash (when Code)
  bool operator==(const Event& o) const {
    return What == o.What && At == o.At && Code == o.Code && (!Code || Words.Start == o.Words.Start);
  }
};

ScriptReader::Event ScriptReader::FindEvent(Text text, bool standardStrings) const {
  Event e;
  kw::TSqlStatement first;
  const bool code = kw::TSqlStatements(text, standardStrings).Next(first);
  const size_t end = code ? first.End : text.size();
  kw::TSqlScanner scanner(text.substr(0, end), standardStrings);
  for (kw::TSqlLexeme l; scanner.Next(l);) {
    if (l.Kind != kw::TSqlLexemeKind::Symbol || text[l.Start] != u'\\') continue;
    e.What = Event::Backslash;
    e.At = l.Start;
    e.Code = kw::TSqlStatements(text.substr(0, l.Start), standardStrings).Next(e.Words);
    return e;
  }
  e.Code = code;
  e.Words = first;
  e.What = code && first.End < text.size() ? Event::Complete : Event::Incomplete;
  e.At = e.What == Event::Complete ? first.End : text.size();
  return e;
}

bool ScriptReader::Next(ScriptStep& step, const StandardStrings& standardStrings) {
  for (;;) {
    if (!FSteps.empty()) {
      step = std::move(FSteps.front());
      FSteps.pop_front();
      return true;
    }
    if (FEnded) return false;
    const size_t held = FText.size() - FPos;
    if (FInputEnded || (FMayHold && (held <= kLookAlways || held >= 2 * FLookedAt))) {
      if (Scan(standardStrings)) {
        FMayHold = true;
        FLookedAt = 0;
        continue;
      }
      if (FInputEnded) {
        FEnded = true;
        continue;
      }
      FMayHold = false;
      FLookedAt = held;
    }
    if (!ReadLine()) FInputEnded = true;
  }
}

bool ScriptReader::Scan(const StandardStrings& standardStrings) {
  const Text text = Text(FText).substr(FPos);
  Event event = FindEvent(text, true);
  bool standard = true;
  // The settings of standard_conforming_strings read the text apart only
  // at a backslash in a '...' string.
  if (text.substr(0, event.At + 1).find(u'\\') != Text::npos) {
    const Event off = FindEvent(text, false);
    if (!(off == event) && !(standard = standardStrings())) event = off;
  }
  switch (event.What) {
    case Event::Complete:
      Statement(event.Words.Start, event.At, event.Words, LineOf(FPos + event.At), standard);
      Consume(event.At + 1);
      return true;
    case Event::Backslash: return MetaCommand(text, event, standard);
    case Event::Incomplete: break;
  }
  if (!FInputEnded) return false;
  // The end of the input ends the last statement, on the last line.
  if (event.Code) Statement(event.Words.Start, event.Words.End, event.Words, FLastLine, standard);
  Consume(text.size());
  return event.Code;
}

bool ScriptReader::MetaCommand(Text text, const Event& event, bool standardStrings) {
  const size_t at = event.At;
  const size_t lineEnd = std::min(text.find(u'\n', at), text.size());
  if (at + 1 < lineEnd && (text[at + 1] == u';' || text[at + 1] == u':')) {
    FText[FPos + at] = u' ';
    return true;
  }
  size_t nameEnd = at + 1;
  if (nameEnd < lineEnd && text[nameEnd] == u'\\') {
    ++nameEnd;
  } else {
    while (nameEnd < lineEnd && !IsSpace(text[nameEnd]) && text[nameEnd] != u'\\') ++nameEnd;
  }
  const Text name = text.substr(at + 1, nameEnd - at - 1);
  const size_t end = ArgumentsEnd(text, name, nameEnd, lineEnd);
  // "\\" ends the arguments and goes back to SQL.
  const size_t resume = end + 1 < lineEnd && text[end] == u'\\' && text[end + 1] == u'\\' ? end + 2 : end;
  ScriptStep meta;
  meta.What = ScriptStep::Kind::MetaCommand;
  meta.Text = u"\\" + std::u16string(name);
  meta.Line = LineOf(FPos + at);
  if (name == u"q" || name == u"quit") {
    if (event.Code) Statement(event.Words.Start, at, event.Words, meta.Line, standardStrings);
    meta.What = ScriptStep::Kind::Quit;
    FSteps.push_back(std::move(meta));
    FEnded = true;
    return true;
  }
  if (Listed(kSending, name)) {
    if (event.Code && name == u"gdesc") {
      meta.Effect = ScriptStep::Before::Dropped;
    } else if (event.Code) {
      Statement(event.Words.Start, at, event.Words, meta.Line, standardStrings);
      meta.Effect = ScriptStep::Before::Ran;
    }
    FSteps.push_back(std::move(meta));
    Consume(resume);
    return true;
  }
  // The statement goes on after the command, as if it were not there.
  std::fill(FText.begin() + static_cast<std::ptrdiff_t>(FPos + at),
            FText.begin() + static_cast<std::ptrdiff_t>(FPos + resume), u' ');
  FSteps.push_back(std::move(meta));
  return true;
}

void ScriptReader::Statement(size_t start, size_t end, const kw::TSqlStatement& words, size_t line,
                             bool standardStrings) {
  Text text = Text(FText).substr(FPos + start, end - start);
  // Without the blanks after its last lexeme (the line breaks before the end
  // of the input, a command's place).
  while (!text.empty() && IsSpace(text.back()) && text.back() != u'\v') text.remove_suffix(1);
  ScriptStep step;
  step.Line = line;
  if (const size_t at = FindFault(text, step.Fault); at != Text::npos) {
    step.What = ScriptStep::Kind::Fault;
    step.Line = LineOf(FPos + start + at);
    FSteps.push_back(std::move(step));
    return;
  }
  step.Text.assign(text);
  step.Words = words;
  step.Words.Begin = step.Words.Start = 0;
  step.Words.End = text.size();
  step.What = ScriptStep::Kind::Statement;
  if (CopiesFromStdin(text, words, standardStrings)) {
    step.What = ScriptStep::Kind::CopyFromStdin;
    SkipDataAfter(line);
  }
  FSteps.push_back(std::move(step));
}

void ScriptReader::SkipDataAfter(size_t line) {
  // The data: the lines after the statement's, up to the one that ends it,
  // whether read already or still to come.
  auto first = std::find_if(FLines.begin(), FLines.end(), [&](const auto& l) { return l.second > line; });
  auto last = first;
  bool ended = false;
  while (last != FLines.end() && !ended) {
    const size_t from = last->first;
    ++last;
    ended = EndsData(Text(FText).substr(from, (last == FLines.end() ? FText.size() : last->first) - from));
  }
  const size_t from = first == FLines.end() ? FText.size() : first->first;
  const size_t to = last == FLines.end() ? FText.size() : last->first;
  FText.erase(from, to - from);
  for (auto l = last; l != FLines.end(); ++l) l->first -= to - from;
  FLines.erase(first, last);
  FSkipping = !ended;
}

size_t ScriptReader::LineOf(size_t pos) const {
  const auto after = std::upper_bound(FLines.begin(), FLines.end(), pos,
                                      [](size_t p, const std::pair<size_t, size_t>& l) { return p < l.first; });
  return after == FLines.begin() ? FLastLine : std::prev(after)->second;
}

void ScriptReader::Consume(size_t count) {
  FPos += count;
  if (FPos < kDropAfter || FPos * 2 < FText.size()) return;
  // The line that holds the new start starts there now.
  const auto holding = std::prev(std::upper_bound(
      FLines.begin(), FLines.end(), FPos, [](size_t p, const std::pair<size_t, size_t>& l) { return p < l.first; }));
  FLines.erase(FLines.begin(), holding);
  for (auto& l : FLines) l.first = l.first > FPos ? l.first - FPos : 0;
  FText.erase(0, FPos);
  FPos = 0;
}

bool ScriptReader::ReadLine() {
  std::string_view line;
  for (;;) {
    if (const size_t nl = FBytes.find('\n', FBytesSearched); nl != std::string::npos) {
      line = std::string_view(FBytes).substr(FBytesPos, nl + 1 - FBytesPos);
      FBytesPos = FBytesSearched = nl + 1;
      break;
    }
    FBytesSearched = FBytes.size();
    if (FBytesEnded) {
      if (FBytesPos == FBytes.size()) return false;
      line = std::string_view(FBytes).substr(FBytesPos);
      FBytesPos = FBytesSearched = FBytes.size();
      break;
    }
    FBytes.erase(0, FBytesPos);
    FBytesSearched -= FBytesPos;
    FBytesPos = 0;
    const size_t had = FBytes.size();
    FBytes.resize(had + kReadSize);
    const size_t n = FRead(FBytes.data() + had, kReadSize);
    FBytes.resize(had + n);
    FBytesEnded = n == 0;
  }
  ++FLastLine;
  if (FSkipping) {
    FSkipping = !EndsData(line);
    return true;
  }
  if (line.find('\\') != std::string_view::npos) FSawBackslash = FMayHold = true;
  if (line.find(';') != std::string_view::npos) FMayHold = true;
  FLines.emplace_back(FText.size(), FLastLine);
  // A byte that is not UTF-8 stays a lone surrogate, found if it is sent.
  dbxclient::AppendU16(FText, line, true);
  return true;
}

}  // namespace dbxsql
