/*
 * UTF-8 and UTF-16 helpers built on the converter of UnicodeText, and the exception classes.
 * Exception keeps its UTF-16 message in a shared block whose UTF-8 form is made once, on the first
 * what(). RaiseAssertion throws EAssertionFailed with the source file's base name and line.
 */
#include "Platform/SysUtils.h"

#include "Platform/UnicodeText.h"

namespace kw {

UString Utf8ToUtf16(std::string_view s) {
  // UTF-8 never needs more UTF-16 units than it has bytes.
  UString out(s.size(), u'\0');
  // Shrinks to the units actually written: "é" takes two bytes but one unit.
  out.resize(Utf8ToUtf16Units(s.data(), s.size(), out.data(), out.size()));
  return out;
}

void AssignUtf8(UString& dst, std::string_view s) {
  // Short ASCII (a column's name, a command tag, mostly what the string held
  // already) is widened as it stands, in its storage.
  if (s.size() <= 64) {
    char16_t wide[64];
    size_t i = 0;
    // Stops at the first non-ASCII byte; only all-ASCII text takes this path, the rest falls
    // through to the full decode.
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
      wide[i] = static_cast<unsigned char>(s[i]);
      ++i;
    }
    if (i == s.size()) {
      dst.assign(wide, i);
      return;
    }
  }
  dst.resize(s.size());
  dst.resize(Utf8ToUtf16Units(s.data(), s.size(), dst.data(), dst.size()));
}

std::string Utf16ToUtf8(UStringView s) {
  std::string out;
  AppendUtf8(out, s);
  return out;
}

void AppendUtf8(std::string& out, UStringView s) {
  // At most three bytes per unit (a surrogate pair takes four for two).
  const size_t at = out.size();
  out.resize(at + s.size() * 3);
  // Trimmed to the bytes written: "abc" reserves 9 and keeps 3.
  out.resize(at + Utf16ToUtf8Bytes(s.data(), s.size(), out.data() + at, s.size() * 3));
}

UString IntToStr(int64_t value) {
  const std::string s = std::to_string(value);
  return UString(s.begin(), s.end());
}

Exception::Exception(UString message) : FText(std::make_shared<TText>(std::move(message))) {}

Exception::Exception(std::string_view utf8Message) : FText(std::make_shared<TText>(Utf8ToUtf16(utf8Message))) {
  // The given UTF-8 becomes what() as it stands, so what() never converts it back.
  std::call_once(FText->WhatMade, [&] { FText->What = utf8Message; });
}

Exception::~Exception() = default;

// A fresh block: copies made before keep the old message and its cached what().
void Exception::SetMessage(UString message) { FText = std::make_shared<TText>(std::move(message)); }

const char* Exception::what() const noexcept {
  try {
    // call_once makes the UTF-8 form once even when threads ask together; if the conversion
    // throws, the flag stays unset and a later call tries again.
    std::call_once(FText->WhatMade, [this] { FText->What = Utf16ToUtf8(FText->Message); });
  } catch (...) {
    return "(the message could not be made UTF-8: out of memory)";
  }
  return FText->What.c_str();
}

// "src/Platform/Variant.cpp" gives "Variant".
static std::string_view BaseName(std::string_view path) {
  auto pos = path.find_last_of('/');
  std::string_view name = pos == std::string_view::npos ? path : path.substr(pos + 1);
  auto dot = name.find_last_of('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

static std::string AssertionText(std::string_view message, std::string_view module, int line) {
  std::string text(message);
  text += " (";
  text += module;
  text += ", line ";
  text += std::to_string(line);
  text += ")";
  return text;
}

EAssertionFailed::EAssertionFailed(std::string_view message, std::string_view module, int line)
    : Exception(AssertionText(message, module, line)), FModule(module), FLine(line) {}

EOSError::EOSError(std::string_view message, int errorCode) : Exception(message), FErrorCode(errorCode) {}

void RaiseAssertion(std::string_view message, const char* file, int line) {
  throw EAssertionFailed(message, BaseName(file), line);
}

}  // namespace kw
