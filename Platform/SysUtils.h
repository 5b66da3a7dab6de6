// Exception root, assertions and the small string toolkit every module uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

using UString = std::u16string;  // UTF-16 text inside the program
using UStringView = std::u16string_view;
using AnsiString = std::string;       // 8-bit text; UTF-8 on this platform
using TBytes = std::vector<uint8_t>;  // counted, growable byte array

// UTF-8 <-> UTF-16 for the platform's own use (messages, literals, names).
// Ill-formed input becomes U+FFFD; never reads past the input.
UString Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(UStringView s);
// Appends the UTF-8 of s to out.
void AppendUtf8(std::string& out, UStringView s);
// Utf8ToUtf16 into dst, reusing its storage.
void AssignUtf8(UString& dst, std::string_view s);
// Decimal text of an integer.
UString IntToStr(int64_t value);
// Whether two texts hold the same units (one memcmp: the standard
// comparison of char16_t strings goes unit by unit).
inline bool SameUnits(UStringView a, UStringView b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}

// Root of every exception the library raises. The message is UTF-16;
// what() gives it as UTF-8, made when first asked for. Copies share the
// message (an exception is copied as it is thrown, kept and raised again:
// a server's message of megabytes is not copied each time).
class Exception : public std::exception {
public:
  explicit Exception(UString message);
  explicit Exception(std::string_view utf8Message);
  ~Exception() override;
  const UString& Message() const noexcept { return FText->Message; }
  void SetMessage(UString message);
  const char* what() const noexcept override;

private:
  struct TText {
    explicit TText(UString message) : Message(std::move(message)) {}
    UString Message;
    std::once_flag WhatMade;
    std::string What;
  };
  std::shared_ptr<TText> FText;
};

// Internal consistency check failed: names the source module and line.
class EAssertionFailed : public Exception {
public:
  EAssertionFailed(std::string_view message, std::string_view module, int line);
  const std::string& Module() const noexcept { return FModule; }
  int Line() const noexcept { return FLine; }

private:
  std::string FModule;
  int FLine;
};

// Value conversion failed (text to number, variant casts, ...).
class EConvertError : public Exception {
  using Exception::Exception;
};
// Integer or floating value outside the target's range.
class ERangeError : public Exception {
  using Exception::Exception;
};
// A cast the value's kind does not allow ("Invalid class typecast").
class EInvalidCast : public Exception {
  using Exception::Exception;
};
// An operation a class does not support (an abstract operation that a
// subclass left alone).
class ENotSupportedError : public Exception {
  using Exception::Exception;
};
// The silent abort: an operation ended on purpose, with nothing to report
// beyond its message ("Operation aborted").
class EAbort : public Exception {
  using Exception::Exception;
};
// Index outside a list.
class EListError : public Exception {
  using Exception::Exception;
};
// Failure of an operating-system call, with its errno.
class EOSError : public Exception {
public:
  EOSError(std::string_view message, int errorCode);
  int ErrorCode() const noexcept { return FErrorCode; }

private:
  int FErrorCode;
};

[[noreturn]] void RaiseAssertion(std::string_view message, const char* file, int line);

}  // namespace kw

// KW_ASSERT(cond, "text"): raises kw::EAssertionFailed naming this module and line.
#define KW_ASSERT(cond, msg)                                      \
  do {                                                            \
    if (!(cond)) ::kw::RaiseAssertion((msg), __FILE__, __LINE__); \
  } while (0)
#define KW_FAIL(msg) ::kw::RaiseAssertion((msg), __FILE__, __LINE__)
