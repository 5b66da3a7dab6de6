/*
 * Encodes bytes as Base64 text and decodes it back, for whole arrays and for memory streams read
 * in blocks. InternalEncode and InternalDecode do the work on raw pointers. The public forms check
 * the ranges, size the output from the input length and, when decoding, trim it to what was
 * written. The stream decoder carries unfinished groups of four characters between blocks and sets
 * `stop` only for the final block, so only the end of the text may be an unpadded group.
 */
#include "Common/Runtime/CRBase64.h"

namespace kw {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int32_t kBlock = 65535;  // a multiple of 3: only the last block is padded

// The table is built at compile time: each alphabet byte maps to its 6-bit value and every other
// byte to -1. '=' also maps to -1, but the decoder tests for it first.
struct DecodeTable {
  int8_t v[256];
  constexpr DecodeTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr DecodeTable kDecode;

void CheckStreams(const MemoryStream* input, const MemoryStream* output) {
  if (!input || !output || input == output) throw Exception("Invalid input arguments");
}

}  // namespace

int32_t TBase64::InternalEncode(const uint8_t* data, int32_t start, int32_t count, uint8_t* out, int32_t outPos) {
  const uint8_t* p = data + start;
  uint8_t* q = out + outPos;
  int32_t i = 0;
  for (; i + 3 <= count; i += 3, p += 3, q += 4) {
    const uint32_t g = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    q[0] = kAlphabet[g >> 18];
    q[1] = kAlphabet[(g >> 12) & 63];
    q[2] = kAlphabet[(g >> 6) & 63];
    q[3] = kAlphabet[g & 63];
  }
  const int32_t rest = count - i;
  if (rest > 0) {
    // One byte 'M' (0x4D) gives g = 0x4D0000 and "TQ==". Two bytes "Ma" give "TWE=".
    const uint32_t g = (uint32_t{p[0]} << 16) | (rest == 2 ? uint32_t{p[1]} << 8 : 0);
    q[0] = kAlphabet[g >> 18];
    q[1] = kAlphabet[(g >> 12) & 63];
    q[2] = rest == 2 ? kAlphabet[(g >> 6) & 63] : '=';
    q[3] = '=';
    q += 4;
  }
  return static_cast<int32_t>(q - (out + outPos));
}

int32_t TBase64::InternalDecode(const uint8_t* text, int32_t start, int32_t count, uint8_t* out, int32_t outPos,
                                bool& stop, int32_t& unconsumed) {
  uint8_t* q = out + outPos;
  uint32_t bits = 0;
  int nbits = 0, inGroup = 0;
  int32_t written = 0, groupEndOut = 0, groupEndIn = 0;
  int32_t i = 0;
  for (; i < count; ++i) {
    const uint8_t c = text[start + i];
    if (c == '=') {
      stop = true;
      break;
    }
    const int8_t v = kDecode.v[c];
    if (v < 0) continue;  // foreign bytes, line breaks and blanks
    bits = (bits << 6) | static_cast<uint32_t>(v);
    nbits += 6;
    // Each character adds 6 bits, and a byte is emitted as soon as 8 are held. "TWE" yields 0x4D
    // after W and 0x61 after E, with 2 bits left over.
    if (nbits >= 8) {
      nbits -= 8;
      q[written++] = static_cast<uint8_t>(bits >> nbits);
      bits &= (1u << nbits) - 1;
    }
    // Only whole groups mark a point the caller can resume from. Bytes from a partial group are
    // written to out but are not counted unless stop is set.
    if (++inGroup == 4) {
      inGroup = 0;
      groupEndOut = written;
      groupEndIn = i + 1;
    }
  }
  // This counts everything after the last whole group, skipped bytes included, so the stream
  // decoder can carry that tail into the next block.
  unconsumed = count - groupEndIn;
  return stop ? written : groupEndOut;
}

TBytes TBase64::Encode(const TBytes& data) { return Encode(data, 0, static_cast<int32_t>(data.size())); }

TBytes TBase64::Encode(const TBytes& data, int32_t offset, int32_t count) {
  CheckBounds(data.size(), offset, count);
  TBytes out(static_cast<size_t>((int64_t{count} + 2) / 3 * 4));
  InternalEncode(data.data(), offset, count, out.data(), 0);
  return out;
}

TBytes TBase64::Decode(const TBytes& data) { return Decode(data, 0, static_cast<int32_t>(data.size())); }

TBytes TBase64::Decode(const TBytes& data, int32_t offset, int32_t count) {
  CheckBounds(data.size(), offset, count);
  // Each character carries only 6 bits, so count * 3 / 4 bytes is always enough; the array is then
  // shrunk to the returned count.
  TBytes out(static_cast<size_t>(int64_t{count} * 3 / 4));
  bool stop = true;  // an unpadded trailing group still yields its bytes
  int32_t unconsumed;
  out.resize(static_cast<size_t>(InternalDecode(data.data(), offset, count, out.data(), 0, stop, unconsumed)));
  return out;
}

void TBase64::Encode(MemoryStream* input, MemoryStream* output) {
  CheckStreams(input, output);
  TBytes in(kBlock), text(static_cast<size_t>(kBlock / 3 * 4));
  for (;;) {
    // Every block except the last is kBlock bytes, so padding can appear only at the very end of
    // the text.
    const int32_t n = input->Read(in.data(), 0, std::min(kBlock, input->Length() - input->Position()));
    if (n <= 0) break;
    output->Write(text.data(), 0, InternalEncode(in.data(), 0, n, text.data(), 0));
  }
}

void TBase64::Decode(MemoryStream* input, MemoryStream* output) {
  CheckStreams(input, output);
  // A group split between blocks is carried over as its alphabet characters
  // (at most three), so every block makes progress whatever the input holds.
  TBytes buf(static_cast<size_t>(kBlock) + 3), out(buf.size() * 3 / 4 + 3);
  int32_t carried = 0;
  bool stop = false;
  while (!stop) {
    const int32_t remaining = std::max(0, input->Length() - input->Position());
    const int32_t n = input->Read(buf.data(), carried, std::min(kBlock, remaining));
    // The block that reaches the input's length is decoded with stop set, so its unpadded trailing
    // group is still emitted.
    const bool last = remaining - std::max(n, 0) <= 0;
    const int32_t count = carried + std::max(n, 0);
    if (count == 0) break;
    stop = last;
    int32_t unconsumed = 0;
    output->Write(out.data(), 0, InternalDecode(buf.data(), 0, count, out.data(), 0, stop, unconsumed));
    if (stop) break;
    carried = 0;
    // Skipped bytes in the tail are dropped, so only the group's own characters move to the front
    // of buf.
    for (int32_t k = count - unconsumed; k < count; ++k)
      if (kDecode.v[buf[static_cast<size_t>(k)]] >= 0)
        buf[static_cast<size_t>(carried++)] = buf[static_cast<size_t>(k)];
  }
  // This cuts the output off at the last decoded byte, so any older content after it does not
  // remain.
  output->SetLength(output->Position());
}

}  // namespace kw
