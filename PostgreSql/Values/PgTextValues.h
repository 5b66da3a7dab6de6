// Character data: bytea in its two text forms, the "char" type, jsonb's
// version byte, GUID text, and the escaping of bytes into SQL literals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/SysUtils.h"

namespace kw {

// ---- bytea text output
// True when the text is the hex form ("\x" first).
inline bool PgByteaIsHex(const uint8_t* p, size_t n) noexcept { return n >= 2 && p[0] == '\\' && p[1] == 'x'; }
// The decoded length of a value in either form (EConvertError
// "Invalid bytea value" when malformed).
size_t PgByteaHexLength(const uint8_t* in, size_t n);
size_t PgByteaEscapeLength(const uint8_t* in, size_t n);
// Decodes in place (out may equal in); returns the decoded length.
// EConvertError "Invalid bytea value" for malformed text.
size_t PgDecodeByteaEscape(const uint8_t* in, size_t n, uint8_t* out);
size_t PgDecodeByteaHex(const uint8_t* in, size_t n, uint8_t* out);

// ---- "char": the server's text of a one-byte value (in, n bytes) into
// out (4 bytes): a byte above 0x7F as a backslash and three octal digits,
// as PostgreSQL 15 prints and reads it (older servers and the binary form
// send the byte itself); any other value as it is. Gives the byte count
// and where the text is (out, or in itself).
const uint8_t* PgCharText(const uint8_t* in, size_t& n, uint8_t* out) noexcept;

// ---- jsonb binary form: version 1 and the text.
constexpr uint8_t PgJsonbVersion = 1;
// Checks and drops the version byte; EConvertError for another version.
void PgCheckJsonbVersion(const uint8_t* p, size_t n);

// ---- text into a record slot of destSize bytes. A value that does not fit
// raises ERangeError; nothing is written past the slot.
// 8-bit text and a 0 byte; with trim the trailing blanks go. With utf8 a
// text that is not UTF-8 is refused (TPgSQLNet::TextsUtf8).
void StoreAnsiText(const uint8_t* text, size_t n, void* dest, int32_t destSize, bool trim, bool utf8 = false);
// UTF-8 text as UTF-16 and a 2-byte 0 (dest may sit at any address); its
// ill-formed sequences become U+FFFD, or are refused with utf8.
void StoreWideText(const uint8_t* text, size_t n, void* dest, int32_t destSize, bool trim, bool utf8 = false);
// GUID text, braced when withBraces and the text has none, and a 0 byte.
void StoreGuidText(const uint8_t* text, size_t n, void* dest, int32_t destSize, bool withBraces);

// ---- literals
// Writes one literal at the end of a UTF-8 SQL text: the opening quote, the
// value in any number of pieces, each escaped as it comes, and the closing
// quote (Finish). Escaped as octal (\ooo): control bytes, and bytes above
// 0x7E with useUnicode or byteaQuote (the literal is then pure ASCII);
// backslashes are doubled, and so are quotes inside a string literal
// (stringQuote). A bytea literal inside a string literal (both quotes) has
// its backslashes doubled once more, since the string level takes one away.
// With escapeSign, a string literal with anything escaped becomes an escape
// string (E'...'), which reads alike whatever standard_conforming_strings
// says. With neither quote the value goes as it is.
class TPgLiteralWriter {
public:
  TPgLiteralWriter(std::string& out, bool useUnicode, bool stringQuote, bool byteaQuote, bool escapeSign)
      : FOut(out),
        FStart(out.size()),
        FDoubled(byteaQuote && stringQuote),
        FStringQuote(stringQuote),
        FEscapeSign(escapeSign) {
    if (stringQuote || byteaQuote)
      FEscapes = kControl | kBackslash | (useUnicode || byteaQuote ? kHigh : 0) | (stringQuote ? kQuote : 0);
    if (stringQuote) FOut += '\'';
  }
  TPgLiteralWriter(const TPgLiteralWriter&) = delete;
  TPgLiteralWriter& operator=(const TPgLiteralWriter&) = delete;

  // Text: UTF-16, or UTF-8 whose ill-formed sequences become U+FFFD (a
  // piece of text holds whole characters).
  void Append(UStringView text);
  void AppendText(std::string_view utf8);
  // Bytes (a bytea's, a memo's); where bytes above 0x7E go unescaped they
  // are text, read as AppendText reads it.
  void AppendBytes(const uint8_t* p, size_t n);
  void Finish() {
    if (FStringQuote) FOut += '\'';
  }

  // Byte classes.
  static constexpr uint8_t kControl = 1, kHigh = 2, kBackslash = 4, kQuote = 8;

private:
  void Escape(const uint8_t* p, size_t n);

  std::string& FOut;
  size_t FStart;         // where the literal begins in FOut
  uint8_t FEscapes = 0;  // the byte classes escaped
  bool FDoubled;         // backslashes of a bytea inside a string literal
  bool FStringQuote;
  bool FEscapeSign;
  bool FEscaped = false;
};

}  // namespace kw
