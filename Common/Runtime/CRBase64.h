// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks) over
// byte arrays and streams. Decoding is lenient: bytes outside the alphabet
// are skipped and the first "=" ends the text.
#pragma once

#include <cstdint>

#include "Common/Runtime/CLRClasses.h"
#include "Platform/SysUtils.h"

namespace kw {

class TBase64 {
public:
  static TBytes Encode(const TBytes& data);
  static TBytes Encode(const TBytes& data, int32_t offset, int32_t count);
  // From the input's position to its length; written at the output's position.
  static void Encode(MemoryStream* input, MemoryStream* output);

  static TBytes Decode(const TBytes& data);
  static TBytes Decode(const TBytes& data, int32_t offset, int32_t count);
  // From the input's position to its length; the output ends where the
  // decoded bytes end.
  static void Decode(MemoryStream* input, MemoryStream* output);

  // 3 bytes to 4 characters; the last group padded. Returns the characters
  // written (out needs 4 * ceil(count / 3) bytes).
  static int32_t InternalEncode(const uint8_t* data, int32_t start, int32_t count, uint8_t* out, int32_t outPos);
  // Decodes up to the last complete group of 4 characters, or, once `stop`
  // is set (preset by the caller or by a "="), through a trailing partial
  // group. Returns the bytes written (out needs count * 3 / 4 bytes);
  // `unconsumed` receives the bytes after the last complete group.
  static int32_t InternalDecode(const uint8_t* text, int32_t start, int32_t count, uint8_t* out, int32_t outPos,
                                bool& stop, int32_t& unconsumed);
};

}  // namespace kw
