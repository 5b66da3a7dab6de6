// The framework's own run-time helpers: its error class, text conversions
// in the run-time library's manner (text to integer and Boolean), ASCII
// letter case and trimming, literal quoting and message formatting.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/SysUtils.h"

namespace dbxfw {

using kw::UString;
using kw::UStringView;

// Every failure the framework reports. The message is UTF-16; what() gives
// it as UTF-8.
class TDBXError : public std::runtime_error {
public:
  explicit TDBXError(const UString& message, int32_t errorCode = 0);
  const UString& Message() const noexcept { return FMessage; }
  int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
  UString FMessage;
  int32_t FErrorCode;
};

UString ToUtf16(std::string_view utf8);
std::string ToUtf8(UStringView text);

UString AsciiUpper(UStringView s);
UString AsciiLower(UStringView s);
bool SameTextAscii(UStringView a, UStringView b) noexcept;
// Drops leading and trailing characters up to U+0020, as the run-time
// library's Trim does.
UString Trim(UStringView s);

// The run-time library's integer reading: optional leading blanks, a sign,
// then decimal digits or "$"/"0x" hexadecimal; nothing may follow. A text
// that does not read as a 32-bit integer gives `def`.
int32_t StrToIntDef(UStringView s, int32_t def) noexcept;
// "True"/"False" in any letter case, or a number (zero is false, any other
// number true); anything else gives `def`.
bool StrToBoolDef(UStringView s, bool def) noexcept;
UString BoolToStr(bool value);  // "True" / "False"
UString IntToStr(int64_t value);

// An SQL string literal: quotes doubled; a text with a backslash takes the
// escape-string form E'...' with backslashes doubled, which reads the same
// whether standard_conforming_strings is on or off.
UString QuotedSqlLiteral(UStringView value);

// Replaces each "%s" of `format`, in order, by the next argument.
UString FormatMessage(UStringView format, std::initializer_list<UStringView> args);

}  // namespace dbxfw
