// libFuzzer target: monitor redaction. Byte 0 picks the session's
// standard_conforming_strings (bit 0) and the mode (bit 1):
// - text mode: the rest is any SQL text; masking never fails, masking what
//   was masked changes nothing (statement, event and report), a text that
//   holds nothing a password could be read from (no "p", no escape, no
//   "://") comes back unchanged with its parameter and its error, and a
//   sensitive text's parameter and error show no part of their values;
// - password mode: the rest describes a password and how a statement writes
//   it (string form, escapes, pieces continued over line breaks and
//   comments), then after a 0 byte a text that follows the statement; the
//   literal must end where the server ends it (the text shows as the same
//   statement without it does), and the shown text never contains the
//   password the server would store.
#include <cstdint>
#include <string>

#include "Platform/LibInit.h"
#include "Tracelet/TraceletRedact.h"
#include "fuzz/FuzzCheck.h"

using namespace kw;

namespace {

constexpr char16_t kMask[] = u"********";

size_t Count(UStringView s, UStringView part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != UStringView::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// The text as the trace may show it, and its event and report.
struct Shown {
  UString Sql;
  TMonitorEvent Event;
  bool Sensitive;
};

Shown Mask(UStringView text, const UString& value, bool standardStrings) {
  TMonitorEvent e;
  e.SQL = text;
  e.Description = u"Execute: " + UString(text) + u"\r\n:1 (String,IN) = " + value + u" \r\n";
  e.Params = {{u"1", u"String", u"IN", value}};
  const TTraceReport failure = {u"ERROR", u"XX000", u"it failed: " + value};
  const bool sensitive = IsSensitive(text, e.Params, standardStrings);
  MaskEvent(e, &failure, sensitive, standardStrings);
  return {sensitive ? MaskStatement(text, standardStrings) : UString(text), e, sensitive};
}

void TextMode(UStringView text, bool standardStrings) {
  const UString value = u"'S3cr3t'";
  const Shown once = Mask(text, value, standardStrings);
  const std::string context = Utf16ToUtf8(text);
  FUZZ_CHECK(once.Event.SQL == once.Sql, context);
  if (!once.Sensitive) {
    FUZZ_CHECK(
        once.Sql == text && once.Event.Params[0].Value == value && once.Event.ErrorText == u"it failed: " + value,
        context);
  } else {
    FUZZ_CHECK(once.Event.Params[0].Value == kMask && once.Event.ErrorText == u"ERROR XX000: ********" &&
                   once.Event.Description.ends_with(u" = ******** \r\n"),
               context);
  }
  if (text.find_first_of(u"pP\\&") == UStringView::npos && text.find(u"://") == UStringView::npos)
    FUZZ_CHECK(!once.Sensitive, context);
  // Idempotent: the shown text shows as it is.
  const Shown twice = Mask(once.Sql, value, standardStrings);
  FUZZ_CHECK(twice.Sql == once.Sql, context + "\n->\n" + Utf16ToUtf8(once.Sql) + "\n->\n" + Utf16ToUtf8(twice.Sql));
}

// Reads the fuzz input a byte at a time (0 when used up).
struct Bytes {
  const uint8_t* at;
  const uint8_t* end;
  bool More() const { return at < end; }
  uint8_t Next() { return at < end ? *at++ : 0; }
};

char16_t Hex(unsigned v) { return char16_t(v < 10 ? u'0' + v : u'A' + v - 10); }

UString HexDigits(char32_t c, int digits) {
  UString s;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) s += Hex((c >> shift) & 15);
  return s;
}

// The characters a password may hold: printable ASCII (quotes and
// backslashes included), a line break, and a few beyond ASCII.
char32_t PasswordChar(uint8_t b) {
  static const char32_t kWide[] = {U'\n', U'\u00e9', U'\u65e5', U'\U0001F511'};
  return b < 95 * 2 ? char32_t(0x20 + b % 95) : kWide[b % 4];
}

void AppendChar(UString& s, char32_t c) {
  if (c < 0x10000) {
    s += char16_t(c);
  } else {
    s += char16_t(0xD800 + ((c - 0x10000) >> 10));
    s += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
}

enum Form { fPlain, fE, fLowerE, fUnicode, fLowerUnicode, fNational, fDollar, fForms };

void PasswordMode(Bytes in, bool standardStrings) {
  Form form = Form(in.Next() % fForms);
  // The server refuses U&'...' without standard conforming strings: no password.
  if (!standardStrings && (form == fUnicode || form == fLowerUnicode)) form = fPlain;
  const bool escapes = form == fE || form == fLowerE || (!standardStrings && (form == fPlain || form == fNational));
  const bool unicode = form == fUnicode || form == fLowerUnicode;
  const uint8_t escapeByte = in.Next();
  const char16_t uescape = unicode && escapeByte % 2 ? u'!' : u'\\';

  static const char16_t* const kPrefix[] = {u"", u"E", u"e", u"U&", u"u&", u"N", u""};
  static const char16_t* const kJoins[] = {u"'\n'", u"' -- c '\n'", u"'\r\n\t'", u"'\n-- x\n\n '", u"'  \n  '"};
  const UString open = form == fDollar ? u"$q$" : u"'";
  UString literal = UString(kPrefix[form]) + open;
  UString password;
  bool pieceEmpty = true;  // a join or the close right after a quote would double it
  size_t lastJoin = 0;
  while (in.More()) {
    const uint8_t b = in.Next();
    if (b == 0) break;
    const uint8_t how = in.Next();
    if (form != fDollar && how % 8 == 7) {
      if (!pieceEmpty) {
        lastJoin = literal.size();
        literal += kJoins[how / 8 % 5];
        pieceEmpty = true;
      }
      continue;
    }
    pieceEmpty = false;
    const char32_t c = PasswordChar(b);
    AppendChar(password, c);
    if (form == fDollar) {
      if (c == U'$') {
        password.back() = u'S';
        literal += u'S';
      } else {
        AppendChar(literal, c);
      }
    } else if (c == U'\'') {
      literal += escapes && how % 2 ? u"\\'" : u"''";
    } else if (escapes && (c == U'\\' || how % 4 == 1)) {
      // \\ for a backslash, else an escape by code: \x, \u or \U.
      if (c == U'\\') {
        literal += u"\\\\";
      } else if (c < 0x80 && how % 16 < 8) {
        literal += u"\\x" + HexDigits(c, 2);
      } else if (c < 0x10000) {
        literal += u"\\u" + HexDigits(c, 4);
      } else {
        literal += u"\\U" + HexDigits(c, 8);
      }
    } else if (unicode && (c == char32_t(uescape) || how % 4 == 1)) {
      if (c == char32_t(uescape)) {
        literal += UString(2, uescape);
      } else if (c < 0x10000 && how % 16 < 8) {
        literal += uescape + HexDigits(c, 4);
      } else {
        literal += UString(1, uescape) + u"+" + HexDigits(c, 6);
      }
    } else {
      AppendChar(literal, c);
    }
  }
  if (pieceEmpty && lastJoin != 0) literal.resize(lastJoin);
  const UString close = form == fDollar ? u"$q$" : u"'";
  literal += close;
  const UString uescapeClause = unicode && uescape != u'\\' ? UString(u" UESCAPE '!'") : UString();
  // What follows the statement starts a new one, so it cannot go on with the literal.
  UString suffix = u";";
  suffix += Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(in.at), size_t(in.end - in.at)));

  const UString head = u"ALTER ROLE r PASSWORD ";
  const UString statement = head + literal + uescapeClause + suffix;
  FUZZ_CHECK(IsSensitive(statement, {}, standardStrings), Utf16ToUtf8(statement));
  const UString masked = MaskStatement(statement, standardStrings);
  const std::string context = Utf16ToUtf8(statement) + "\n->\n" + Utf16ToUtf8(masked);

  // The literal ends where the server ends it, and its statement with it:
  // the text shows as the statement without the literal does.
  const UString without = MaskStatement(u"ALTER ROLE r" + suffix, standardStrings);
  FUZZ_CHECK(masked == without, context + "\n<>\n" + Utf16ToUtf8(without));
  FUZZ_CHECK(MaskStatement(masked, standardStrings) == masked, context);
  // (Unless the text without the literal holds it.)
  if (password.size() >= 3 && Count(without, password) == 0)
    FUZZ_CHECK(masked.find(password) == UString::npos, context);
  // The same password as a value of a statement that names none: masked
  // with the statement's error.
  TMsgSQLParams params = {{u"1", u"Memo", u"IN", u"<MEMO:1>", NamesPassword(u"password " + password)}};
  TMonitorEvent e;
  e.SQL = u"SELECT check(?)";
  e.Description = u"Execute: SELECT check(?)\r\n:1 (Memo,IN) = <MEMO:1> \r\n";
  e.Params = params;
  const TTraceReport failure = {u"ERROR", u"P0001", u"weak: " + password};
  FUZZ_CHECK(IsSensitive(e.SQL, e.Params, standardStrings), context);
  MaskEvent(e, &failure, true, standardStrings);
  FUZZ_CHECK(e.ErrorText == u"ERROR P0001: ********" && e.Params[0].Value == kMask, context);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LibraryInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool standardStrings = (data[0] & 1) == 0;
  if (data[0] & 2) {
    PasswordMode(Bytes{data + 1, data + size}, standardStrings);
  } else {
    TextMode(Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)), standardStrings);
  }
  return 0;
}
