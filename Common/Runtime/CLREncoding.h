// Text encodings (system code page, UTF-16LE, UTF-16BE, UTF-8) as shared,
// immutable objects, and the bounded UTF-8/UTF-16 conversions.
// Character and byte indexes here are 0-based.
#pragma once

#include <cstdint>

#include "Platform/SysUtils.h"

namespace kw {

class Encoding {
public:
  Encoding() = default;
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;
  virtual ~Encoding();

  // The shared instances (created at library start-up).
  static const Encoding* Default();
  static const Encoding* ANSI();
  static const Encoding* Unicode();           // UTF-16LE, code page 1200
  static const Encoding* BigEndianUnicode();  // UTF-16BE, code page 1201
  static const Encoding* UTF8();              // code page 65001
  // 1200, 1201, 65001 as above; anything else the ANSI instance.
  static const Encoding* GetEncoding(int32_t codePage);

  // Same object: a copy of the range; else decoded and re-encoded.
  static TBytes Convert(const Encoding* srcEncoding, const Encoding* dstEncoding, const TBytes& bytes);
  static TBytes Convert(const Encoding* srcEncoding, const Encoding* dstEncoding, const TBytes& bytes, int32_t index,
                        int32_t count);

  // 8-bit (UTF-8) text to bytes.
  virtual TBytes GetBytes(std::string_view s) const;
  virtual int32_t GetBytes(std::string_view chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                           int32_t byteIndex) const;
  // UTF-16 text to bytes. The ranged forms write into `bytes` as it is and
  // raise "Invalid buffer length" rather than write past its end.
  virtual TBytes GetBytes(UStringView s) const;
  virtual int32_t GetBytes(UStringView chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                           int32_t byteIndex) const;

  // Bytes to 8-bit (UTF-8) text.
  AnsiString GetAnsiString(const TBytes& bytes) const;
  AnsiString GetAnsiString(const TBytes& bytes, int32_t index, int32_t count) const;
  virtual AnsiString GetAnsiString(const uint8_t* data, size_t count) const;
  // Bytes to UTF-16 text.
  UString GetWideString(const TBytes& bytes) const;
  UString GetWideString(const TBytes& bytes, int32_t index, int32_t count) const;
  virtual UString GetWideString(const uint8_t* data, size_t count) const;
  UString GetString(const TBytes& bytes) const { return GetWideString(bytes); }
  UString GetString(const TBytes& bytes, int32_t index, int32_t count) const {
    return GetWideString(bytes, index, count);
  }

  virtual int32_t GetMaxByteCount(int32_t charCount) const { return charCount; }
  virtual int32_t GetMaxCharCount(int32_t byteCount) const { return byteCount; }
};

// The system code page, which is UTF-8 on this platform.
class ANSIEncoding : public Encoding {
public:
  using Encoding::GetAnsiString;
  using Encoding::GetBytes;
  using Encoding::GetWideString;
  TBytes GetBytes(std::string_view s) const override;
  int32_t GetBytes(std::string_view chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                   int32_t byteIndex) const override;
  TBytes GetBytes(UStringView s) const override;
  int32_t GetBytes(UStringView chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                   int32_t byteIndex) const override;
  AnsiString GetAnsiString(const uint8_t* data, size_t count) const override;
  UString GetWideString(const uint8_t* data, size_t count) const override;
  // Up to three bytes a UTF-16 unit, as for UTF-8.
  int32_t GetMaxByteCount(int32_t charCount) const override { return 3 * charCount; }
};

class UnicodeEncoding : public Encoding {
public:
  using Encoding::GetAnsiString;
  using Encoding::GetBytes;
  using Encoding::GetWideString;
  TBytes GetBytes(std::string_view s) const override;
  int32_t GetBytes(std::string_view chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                   int32_t byteIndex) const override;
  TBytes GetBytes(UStringView s) const override;
  int32_t GetBytes(UStringView chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                   int32_t byteIndex) const override;
  AnsiString GetAnsiString(const uint8_t* data, size_t count) const override;
  // count div 2 characters; an odd last byte is ignored.
  UString GetWideString(const uint8_t* data, size_t count) const override;
  int32_t GetMaxByteCount(int32_t charCount) const override { return 2 * charCount; }
  int32_t GetMaxCharCount(int32_t byteCount) const override { return byteCount / 2; }
};

class BigEndianUnicodeEncoding : public UnicodeEncoding {
public:
  using Encoding::GetAnsiString;
  using Encoding::GetWideString;
  using UnicodeEncoding::GetBytes;
  // The other forms are UTF-16LE's, which write through this one.
  int32_t GetBytes(UStringView chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                   int32_t byteIndex) const override;
  // Every pair is swapped, also after an embedded U+0000.
  UString GetWideString(const uint8_t* data, size_t count) const override;
};

class UTF8Encoding : public Encoding {
public:
  using Encoding::GetAnsiString;
  using Encoding::GetBytes;
  using Encoding::GetWideString;
  TBytes GetBytes(std::string_view s) const override;
  int32_t GetBytes(std::string_view chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                   int32_t byteIndex) const override;
  TBytes GetBytes(UStringView s) const override;
  int32_t GetBytes(UStringView chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                   int32_t byteIndex) const override;
  AnsiString GetAnsiString(const uint8_t* data, size_t count) const override;
  UString GetWideString(const uint8_t* data, size_t count) const override;
  int32_t GetMaxByteCount(int32_t charCount) const override { return 3 * charCount; }
};

// UTF-16 into a caller's byte buffer, NUL-terminated, never ending inside a
// character: returns the bytes used with the terminator (the terminator
// replaces the last character when the buffer is full), 0 when nothing was
// converted (a NUL is still written when there is room). Null source: 0;
// null dest: the UTF-8 bytes the source needs, without a terminator.
int32_t UnicodeToUtf8Buffer(char* dest, uint32_t maxDestBytes, const char16_t* source, int32_t sourceChars);
// The mirror image in UTF-16 units; a full buffer never ends in half a
// surrogate pair. Null or zero-sized dest: the units needed.
int32_t Utf8ToUnicodeBuffer(char16_t* dest, uint32_t maxDestChars, const char* source, int32_t sourceBytes);

AnsiString EncodeUtf8(UStringView s);
UString DecodeUtf8(std::string_view s);

// Bytes at the end of a block that begin a UTF-8 sequence the block does not
// finish (0 when it ends on a sequence boundary).
int32_t IncompleteUtf8Tail(const uint8_t* data, int32_t length) noexcept;
inline int32_t IncompleteUtf8Tail(const char* data, int32_t length) noexcept {
  return IncompleteUtf8Tail(reinterpret_cast<const uint8_t*>(data), length);
}

// Library start-up and shutdown of the shared instances.
void CLREncodingInit();
void CLREncodingFinal();

}  // namespace kw
