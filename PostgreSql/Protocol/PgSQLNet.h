// Buffered reader and writer of PostgreSQL protocol messages over one
// byte-stream connection: big-endian integers, NUL-terminated strings,
// back-patched length fields, and read bounds that keep the stream in step.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Net/CRVio.h"
#include "Platform/SysUtils.h"

namespace kw {

class TPgSQLNet {
public:
  static constexpr int32_t kReadBufferSize = 65536;
  // A string read up to its 0 byte outside a message's length (protocol
  // 2.0) longer than this is a protocol violation.
  static constexpr size_t kMaxTerminatedString = 1 << 20;
  // Scratch and write buffers larger than this are given back after use.
  static constexpr size_t kKeptBufferSize = 1 << 16;

  TPgSQLNet();
  ~TPgSQLNet();
  TPgSQLNet(const TPgSQLNet&) = delete;
  TPgSQLNet& operator=(const TPgSQLNet&) = delete;

  // Closes and frees the current connection and takes ownership of vio (may be null).
  void SetVio(std::unique_ptr<TCRVio> vio);
  TCRVio* GetVio() const noexcept { return FVio.get(); }
  // Closes the socket but keeps the connection object (later reads fail).
  void CloseVio() noexcept;

  bool UseUnicode() const noexcept { return FUseUnicode; }
  void SetUseUnicode(bool value) noexcept { FUseUnicode = value; }
  // The texts of values are UTF-8 for sure (the session reported a server
  // encoding that converts to the client's, not SQL_ASCII): one that is not
  // was written under another client encoding, and is refused.
  bool TextsUtf8() const noexcept { return FTextsUtf8; }
  void SetTextsUtf8(bool value) noexcept { FTextsUtf8 = value; }
  // Raises the refusal of a value's text that is not UTF-8.
  [[noreturn]] static void RaiseNotUtf8();

  // ---- writing (appends to the write buffer)
  void WriteByte(uint8_t value) { FWriteBuffer.push_back(value); }
  void WriteAnsiChar(char value) { FWriteBuffer.push_back(uint8_t(value)); }
  void WriteWord(uint16_t value);
  void WriteInt16(int16_t value) { WriteWord(uint16_t(value)); }
  void WriteInt32(int32_t value);
  // Overwrites 4 bytes at position (big-endian).
  void WriteInt32(int32_t value, int32_t position);
  void WriteInt64(int64_t value);
  void WriteDouble(double value);
  void WriteSingle(float value);
  void WriteBytes(const TBytes& bytes) { WriteBytes(bytes.data(), 0, bytes.size()); }
  void WriteBytes(const void* buffer, size_t offset, size_t count);
  // 8-bit text, then a 0 byte.
  void WriteAnsiString(std::string_view value);
  // UTF-16 text as UTF-8 (the system code page is UTF-8 here too), then a 0 byte.
  void WriteString(UStringView value);
  void WriteStringAsBytes(const TBytes& bytes);
  // Length placeholders that nest; AllowSizeRoom makes the length count its own 4 bytes.
  void EnterSizeBlock();
  void LeaveSizeBlock(bool allowSizeRoom);
  // Sends the write buffer in one write; False when it was empty.
  bool FlushSend();
  void ClearWriteBuffer() noexcept;
  int32_t GetWriteBufferSize() const noexcept { return int32_t(FWriteBuffer.size()); }
  const TBytes& WriteBuffer() const noexcept { return FWriteBuffer; }

  // ---- reading
  uint8_t ReadByte() {
    if (FReadEnd > FReadPos) return FReadBuffer[FReadPos++];
    return ReadByteSlow();
  }
  char ReadAnsiChar() { return char(ReadByte()); }
  // The next byte without reading it; -1 when none is buffered.
  int PeekByte() const noexcept { return FReadPos < FReadBufLen ? FReadBuffer[FReadPos] : -1; }
  // The fixed-size reads are served inline from the buffer when their bytes
  // are there (the receive path reads several per row).
  uint16_t ReadWord() {
    if (FReadEnd - FReadPos >= 2) {
      uint16_t v;
      std::memcpy(&v, FReadBuffer.get() + FReadPos, 2);
      FReadPos += 2;
      return __builtin_bswap16(v);
    }
    return ReadWordSlow();
  }
  int16_t ReadInt16() { return int16_t(ReadWord()); }
  int32_t ReadInt32() {
    if (FReadEnd - FReadPos >= 4) {
      uint32_t v;
      std::memcpy(&v, FReadBuffer.get() + FReadPos, 4);
      FReadPos += 4;
      return int32_t(__builtin_bswap32(v));
    }
    return ReadInt32Slow();
  }
  int64_t ReadInt64() {
    if (FReadEnd - FReadPos >= 8) {
      uint64_t v;
      std::memcpy(&v, FReadBuffer.get() + FReadPos, 8);
      FReadPos += 8;
      return int64_t(__builtin_bswap64(v));
    }
    return ReadInt64Slow();
  }
  double ReadDouble();
  float ReadSingle();
  // Copies exactly count bytes.
  void ReadBytes(void* buffer, size_t offset, int64_t count);
  void FlushReceive(int64_t count);
  // String reads: count -1 reads up to the terminating 0 (consumed); count >= 0
  // reads exactly count bytes.
  TBytes ReadStringAsBytes(int32_t& count);
  UString ReadString(int32_t count);
  UString ReadWideString(int32_t count) { return ReadString(count); }
  // Decoded characters into buffer (bufferSize bytes); returns their byte size.
  // A value that does not fit is consumed and raises ERangeError.
  int32_t ReadWideString(char16_t* buffer, int32_t bufferSize, int32_t count, bool addNull);
  AnsiString ReadAnsiString(int32_t count);
  int32_t ReadAnsiString(char* buffer, int32_t bufferSize, int32_t count, bool addNull);
  // The raw bytes of a string, without copying when they lie in the buffer.
  // The view is valid until the next read.
  std::string_view ReadStringView(int32_t count) {
    if (count > 0 && FReadEnd - FReadPos >= count) {
      const char* p = reinterpret_cast<const char*>(FReadBuffer.get()) + FReadPos;
      FReadPos += count;
      return {p, size_t(count)};
    }
    return ReadStringViewSlow(count);
  }
  // A view of exactly count bytes; valid until the next read.
  const uint8_t* ReadView(int32_t count) {
    if (count > 0 && FReadEnd - FReadPos >= count) {
      const uint8_t* p = FReadBuffer.get() + FReadPos;
      FReadPos += count;
      return p;
    }
    return ReadViewSlow(count);
  }
  int32_t GetReadBufferAvailable() const noexcept { return FReadBufLen - FReadPos; }
  // The bytes received from Position() on, not read yet (regardless of the
  // limit); valid until the next read.
  std::string_view Buffered() const noexcept {
    return {reinterpret_cast<const char*>(FReadBuffer.get()) + FReadPos, size_t(FReadBufLen - FReadPos)};
  }

  // ---- bounds: an absolute read position and a limit no read may pass
  int64_t Position() const noexcept { return FBufBase + FReadPos; }
  int64_t Limit() const noexcept { return FLimit; }
  // Sets the limit to Position() + count; returns the previous limit.
  int64_t PushLimit(int64_t count);
  void PopLimit(int64_t previous);
  static constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

  // The message of a transfer error when the server closed the connection in
  // an orderly way (no system error).
  static constexpr char16_t kServerClosedText[] = u"The server closed the connection unexpectedly";

  // Closes the socket and raises a fatal EPgError naming the violation.
  [[noreturn]] void RaiseProtocolViolation(std::string_view what);
  // Gives back the scratch and write buffers when one value or message made
  // them unusually large (views handed out before are no longer valid).
  void ReleaseLargeBuffers() noexcept;
  size_t ScratchCapacity() const noexcept { return FScratch.Capacity; }
  size_t WriteBufferCapacity() const noexcept { return FWriteBuffer.capacity(); }
  // Counts the low-level reads (receive calls) made so far.
  int64_t ReceiveCalls() const noexcept { return FReceiveCalls; }

  // Waits for data with the connection's select; -1 without limit.
  bool WaitForData(int32_t timeoutMs);

private:
  uint8_t ReadByteSlow();
  void ReadFixed(uint8_t* out, int n);
  uint16_t ReadWordSlow();
  int32_t ReadInt32Slow();
  int64_t ReadInt64Slow();
  std::string_view ReadStringViewSlow(int32_t count);
  const uint8_t* ReadViewSlow(int32_t count);
  // Makes at least one byte readable under the limit.
  void Need();
  void Refill();
  void UpdateReadEnd() noexcept;
  [[noreturn]] void RaiseTransferError();

  // Bytes read whole where they span the receive buffer. It grows without
  // zeroing what it gets, and a large one grows in place (realloc remaps
  // it), so a value of megabytes is copied once, as it arrives.
  struct TScratch {
    uint8_t* Data = nullptr;
    size_t Size = 0;
    size_t Capacity = 0;
    TScratch() = default;
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;
    ~TScratch() { Release(); }
    // Room for n bytes (exactly, when it grows), Size kept.
    void Reserve(size_t n);
    void Append(const uint8_t* p, size_t n);
    void Release() noexcept;
  };

  std::unique_ptr<TCRVio> FVio;
  std::unique_ptr<uint8_t[]> FReadBuffer;
  TBytes FWriteBuffer;
  TScratch FScratch;
  int32_t FReadBufLen = 0;
  int32_t FReadPos = 0;
  int32_t FReadEnd = 0;  // min(FReadBufLen, FLimit - FBufBase)
  int64_t FBufBase = 0;
  int64_t FLimit = kNoLimit;
  std::vector<int32_t> FOffsetStack;
  bool FUseUnicode = false;
  bool FTextsUtf8 = false;
  int64_t FReceiveCalls = 0;
};

// While it lives, texts are read as single bytes when ansi is set (what the
// server sends before the client encoding is settled); the setting returns
// after.
class TPgAnsiTextScope {
public:
  TPgAnsiTextScope(TPgSQLNet& net, bool ansi) noexcept : FNet(net), FSaved(net.UseUnicode()) {
    if (ansi) net.SetUseUnicode(false);
  }
  ~TPgAnsiTextScope() { FNet.SetUseUnicode(FSaved); }
  TPgAnsiTextScope(const TPgAnsiTextScope&) = delete;
  TPgAnsiTextScope& operator=(const TPgAnsiTextScope&) = delete;

private:
  TPgSQLNet& FNet;
  bool FSaved;
};

}  // namespace kw
