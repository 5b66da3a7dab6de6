/*
 * Buffers PostgreSQL protocol traffic over one TCRVio connection. Writes append big-endian
 * integers, NUL-terminated texts and back-patched length fields to a byte vector, and FlushSend
 * sends that vector in one write. Reads take bytes from a fixed receive buffer that is refilled on
 * demand. Each read is checked against an absolute stream position (FBufBase plus FReadPos) and a
 * limit set by PushLimit/PopLimit. FReadEnd caches how much of the buffer lies under that limit,
 * so the inline fast paths need one comparison. Reads that span the buffer gather into a
 * realloc-grown scratch area, and views into it last until the next read.
 */
#include "PostgreSql/Protocol/PgSQLNet.h"

#include <algorithm>
#include <cstring>

#include "Common/Runtime/CLRClasses.h"
#include "Platform/UnicodeText.h"
#include "PostgreSql/Protocol/PgError.h"

namespace kw {

TPgSQLNet::TPgSQLNet() : FReadBuffer(new uint8_t[kReadBufferSize]) {
  FWriteBuffer.reserve(8192);
  FOffsetStack.reserve(25);
}

// Passing null closes the current socket through SetVio before the unique_ptr frees it.
TPgSQLNet::~TPgSQLNet() { SetVio(nullptr); }

void TPgSQLNet::SetVio(std::unique_ptr<TCRVio> vio) {
  if (FVio) {
    try {
      FVio->Close();
    } catch (...) {}
  }
  FVio = std::move(vio);
  // A new connection starts with nothing buffered and no bounds.
  FBufBase += FReadBufLen;
  FReadPos = FReadBufLen = 0;
  FLimit = kNoLimit;
  UpdateReadEnd();
  FWriteBuffer.clear();
  FOffsetStack.clear();
}

void TPgSQLNet::CloseVio() noexcept {
  if (!FVio) return;
  try {
    FVio->Close();
  } catch (...) {}
}

// ------------------------------------------------------------------ writing

void TPgSQLNet::WriteWord(uint16_t v) {
  // High byte first: 0x1234 is written as 0x12, 0x34.
  uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
  FWriteBuffer.insert(FWriteBuffer.end(), b, b + 2);
}

void TPgSQLNet::WriteInt32(int32_t value) {
  uint32_t v = uint32_t(value);
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  FWriteBuffer.insert(FWriteBuffer.end(), b, b + 4);
}

void TPgSQLNet::WriteInt32(int32_t value, int32_t position) {
  // Only bytes already written can be overwritten; this is how LeaveSizeBlock back-patches a
  // length placeholder.
  KW_ASSERT(position >= 0 && size_t(position) + 4 <= FWriteBuffer.size(), "write position");
  uint32_t v = uint32_t(value);
  uint8_t* p = FWriteBuffer.data() + position;
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void TPgSQLNet::WriteInt64(int64_t value) {
  uint64_t v = uint64_t(value);
  // The high 32 bits go first, keeping the whole 64-bit value in network order.
  WriteInt32(int32_t(uint32_t(v >> 32)));
  WriteInt32(int32_t(uint32_t(v)));
}

void TPgSQLNet::WriteDouble(double value) {
  uint64_t bits;
  // The IEEE bits are copied unchanged and sent as a big-endian integer; memcpy avoids aliasing
  // through a cast.
  std::memcpy(&bits, &value, 8);
  WriteInt64(int64_t(bits));
}

void TPgSQLNet::WriteSingle(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  WriteInt32(int32_t(bits));
}

void TPgSQLNet::WriteBytes(const void* buffer, size_t offset, size_t count) {
  if (count == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(buffer) + offset;
  FWriteBuffer.insert(FWriteBuffer.end(), p, p + count);
}

void TPgSQLNet::WriteAnsiString(std::string_view value) {
  WriteBytes(value.data(), 0, value.size());
  FWriteBuffer.push_back(0);
}

void TPgSQLNet::WriteString(UStringView value) {
  // Encoded in place: room for three bytes per unit (a surrogate pair takes
  // four for two), then cut to what was written.
  const size_t at = FWriteBuffer.size();
  FWriteBuffer.resize(at + 3 * value.size() + 1);
  char* dst = reinterpret_cast<char*>(FWriteBuffer.data() + at);
  const size_t n = Utf16ToUtf8Bytes(value.data(), value.size(), dst, 3 * value.size());
  // For "abc", n is 3, so the buffer shrinks to at + 4 and the terminator goes at at + 3.
  FWriteBuffer.resize(at + n + 1);
  FWriteBuffer[at + n] = 0;
}

void TPgSQLNet::WriteStringAsBytes(const TBytes& bytes) {
  WriteBytes(bytes);
  FWriteBuffer.push_back(0);
}

void TPgSQLNet::EnterSizeBlock() {
  // The placeholder's offset is pushed, so nested blocks are closed in reverse order of opening.
  FOffsetStack.push_back(int32_t(FWriteBuffer.size()));
  WriteInt32(0);
}

void TPgSQLNet::LeaveSizeBlock(bool allowSizeRoom) {
  KW_ASSERT(!FOffsetStack.empty(), "size block not open");
  int32_t p = FOffsetStack.back();
  FOffsetStack.pop_back();
  // With the type byte at offset 0 and EnterSizeBlock at p = 1, a 10-byte body leaves size 15. The
  // length is then 14 with allowSizeRoom (it counts its own 4 bytes), or 10 without.
  int64_t len = int64_t(FWriteBuffer.size()) - p - (allowSizeRoom ? 0 : 4);
  if (len > std::numeric_limits<int32_t>::max()) throw ERangeError("message too large");
  WriteInt32(int32_t(len), p);
}

void TPgSQLNet::TScratch::Reserve(size_t n) {
  if (n <= Capacity) return;
  Data = static_cast<uint8_t*>(Marshal::ReallocHGlobal(Data, n));
  Capacity = n;
}

void TPgSQLNet::TScratch::Append(const uint8_t* p, size_t n) {
  // Growth at least doubles: with Capacity 100 and Size 90, appending 20 bytes reserves 200.
  if (Size + n > Capacity) Reserve(std::max(Size + n, 2 * Capacity));
  if (n > 0) std::memcpy(Data + Size, p, n);
  Size += n;
}

void TPgSQLNet::TScratch::Release() noexcept {
  Marshal::FreeHGlobal(Data);
  Data = nullptr;
  Size = Capacity = 0;
}

void TPgSQLNet::ReleaseLargeBuffers() noexcept {
  if (FScratch.Capacity > kKeptBufferSize) FScratch.Release();
  // The write buffer is replaced only when empty, so a message still being built is never lost.
  if (FWriteBuffer.empty() && FWriteBuffer.capacity() > kKeptBufferSize) {
    TBytes fresh;
    fresh.reserve(8192);
    FWriteBuffer.swap(fresh);
  }
}

bool TPgSQLNet::FlushSend() {
  if (FWriteBuffer.empty()) return false;
  if (!FVio) throw EPgError(TPgErrorKind::ekTransport, TPgSeverity::sFatal, u"Socket not connected");
  size_t n = FWriteBuffer.size();
  int32_t written = FVio->Write(FWriteBuffer.data(), 0, int32_t(n));
  // A short write counts as a failure, because the server would see a truncated message.
  if (written < 0 || size_t(written) != n) {
    // Part of the batch may have gone out: the stream is lost either way.
    ClearWriteBuffer();
    EPgError e(TPgSeverity::sFatal, FVio->LastErrorCode(), FVio->LastError());
    CloseVio();
    throw e;
  }
  FWriteBuffer.clear();
  ReleaseLargeBuffers();
  return true;
}

void TPgSQLNet::ClearWriteBuffer() noexcept {
  FWriteBuffer.clear();
  FOffsetStack.clear();
  ReleaseLargeBuffers();
}

// ------------------------------------------------------------------ reading

void TPgSQLNet::UpdateReadEnd() noexcept {
  int64_t e = FLimit - FBufBase;
  // With FBufBase 1000, 500 bytes buffered and FLimit 1200, FReadEnd is 200. Under kNoLimit it is
  // FReadBufLen. The max with FReadPos keeps FReadEnd - FReadPos from going negative in the fast
  // paths.
  FReadEnd = e < FReadBufLen ? int32_t(std::max<int64_t>(e, FReadPos)) : FReadBufLen;
}

void TPgSQLNet::RaiseTransferError() {
  int32_t code = FVio ? FVio->LastErrorCode() : 0;
  UString text = FVio ? FVio->LastError() : UString();
  // An orderly close leaves no system error text, so the fixed message is used.
  if (text.empty()) text = kServerClosedText;
  CloseVio();
  throw EPgError(TPgSeverity::sFatal, code, text);
}

void TPgSQLNet::RaiseProtocolViolation(std::string_view what) {
  CloseVio();
  std::string msg = "Protocol violation: ";
  msg += what;
  throw EPgError(TPgErrorKind::ekProtocol, TPgSeverity::sFatal, Utf8ToUtf16(msg));
}

void TPgSQLNet::Refill() {
  if (!FVio) throw EPgError(TPgErrorKind::ekTransport, TPgSeverity::sFatal, u"Socket not connected");
  // Only called once the buffer is used up, so no unread byte is lost. Position() continues from
  // the end of the old buffer.
  FBufBase += FReadBufLen;
  FReadPos = FReadBufLen = 0;
  ++FReceiveCalls;
  int32_t n = FVio->ReadNoWait(FReadBuffer.get(), 0, kReadBufferSize);
  if (n <= 0) {
    // The read state is made consistent (an empty buffer) before the exception leaves.
    UpdateReadEnd();
    RaiseTransferError();
  }
  FReadBufLen = std::min(n, kReadBufferSize);
  UpdateReadEnd();
}

void TPgSQLNet::Need() {
  // The limit is checked first, so a read can never cross the end of the current message, even
  // when more bytes are buffered.
  if (Position() >= FLimit) RaiseProtocolViolation("message shorter than its content");
  if (FReadPos >= FReadBufLen) Refill();
}

uint8_t TPgSQLNet::ReadByteSlow() {
  Need();
  return FReadBuffer[FReadPos++];
}

void TPgSQLNet::ReadFixed(uint8_t* out, int n) {
  // When not all n bytes lie under FReadEnd, each byte goes through ReadByte. That path checks the
  // limit and refills across buffer boundaries.
  if (FReadEnd - FReadPos >= n) {
    std::memcpy(out, FReadBuffer.get() + FReadPos, size_t(n));
    FReadPos += n;
    return;
  }
  for (int i = 0; i < n; ++i) out[i] = ReadByte();
}

uint16_t TPgSQLNet::ReadWordSlow() {
  uint8_t b[2];
  ReadFixed(b, 2);
  return uint16_t(b[0] << 8 | b[1]);
}

int32_t TPgSQLNet::ReadInt32Slow() {
  uint8_t b[4];
  ReadFixed(b, 4);
  return int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
}

int64_t TPgSQLNet::ReadInt64Slow() {
  uint64_t hi = uint32_t(ReadInt32());
  uint64_t lo = uint32_t(ReadInt32());
  return int64_t(hi << 32 | lo);
}

double TPgSQLNet::ReadDouble() {
  uint64_t bits = uint64_t(ReadInt64());
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

float TPgSQLNet::ReadSingle() {
  uint32_t bits = uint32_t(ReadInt32());
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void TPgSQLNet::ReadBytes(void* buffer, size_t offset, int64_t count) {
  if (count <= 0) return;
  // The whole count is checked against the limit up front, so nothing is consumed when the message
  // is too short.
  if (FLimit - Position() < count) RaiseProtocolViolation("message shorter than its content");
  uint8_t* dst = static_cast<uint8_t*>(buffer) + offset;
  while (count > 0) {
    if (FReadPos >= FReadBufLen) {
      // Large values go straight from the socket into the destination.
      if (count >= kReadBufferSize && FVio) {
        // The read buffer is emptied, and FBufBase then advances by n, so Position() still counts
        // the bytes that bypass the buffer.
        FBufBase += FReadBufLen;
        FReadPos = FReadBufLen = 0;
        ++FReceiveCalls;
        // Clamped because the connection's read takes an int32_t count.
        int32_t want = int32_t(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
        int32_t n = FVio->ReadNoWait(dst, 0, want);
        if (n <= 0) {
          UpdateReadEnd();
          RaiseTransferError();
        }
        n = std::min(n, want);
        FBufBase += n;
        UpdateReadEnd();
        dst += n;
        count -= n;
        continue;
      }
      Refill();
    }
    // Bounded by the buffered bytes only; the limit was already checked for the whole count at
    // entry.
    int32_t take = int32_t(std::min<int64_t>(count, FReadBufLen - FReadPos));
    std::memcpy(dst, FReadBuffer.get() + FReadPos, size_t(take));
    FReadPos += take;
    dst += take;
    count -= take;
  }
}

void TPgSQLNet::FlushReceive(int64_t count) {
  if (count <= 0) return;
  // Same up-front check as ReadBytes; the bytes are then skipped without copying.
  if (FLimit - Position() < count) RaiseProtocolViolation("message shorter than its content");
  while (count > 0) {
    if (FReadPos >= FReadBufLen) Refill();
    int32_t take = int32_t(std::min<int64_t>(count, FReadBufLen - FReadPos));
    FReadPos += take;
    count -= take;
  }
}

std::string_view TPgSQLNet::ReadStringViewSlow(int32_t count) {
  // A count of 0 yields an empty view without touching the stream.
  if (count == 0) return {};
  if (count > 0) return {reinterpret_cast<const char*>(ReadView(count)), size_t(count)};
  // Up to the terminating 0, within the current limit.
  const uint8_t* start = FReadBuffer.get() + FReadPos;
  // The fast case: the terminator is buffered under the limit. The view points into the read
  // buffer, and the 0 byte is consumed but not included.
  if (const void* z = std::memchr(start, 0, size_t(FReadEnd - FReadPos))) {
    size_t n = size_t(static_cast<const uint8_t*>(z) - start);
    FReadPos += int32_t(n) + 1;
    return {reinterpret_cast<const char*>(start), n};
  }
  // Otherwise the text is gathered into the scratch area across refills, and the returned view
  // points there.
  FScratch.Size = 0;
  for (;;) {
    // Inside a message, Need raises a violation when the limit is reached without a terminator.
    Need();
    const uint8_t* p = FReadBuffer.get() + FReadPos;
    size_t avail = size_t(FReadEnd - FReadPos);
    if (const void* z = std::memchr(p, 0, avail)) {
      size_t n = size_t(static_cast<const uint8_t*>(z) - p);
      FScratch.Append(p, n);
      FReadPos += int32_t(n) + 1;
      break;
    }
    FScratch.Append(p, avail);
    FReadPos += int32_t(avail);
    // Protocol 2.0 texts have no length: a missing terminator must not make
    // the client collect without end (within a message, its length bounds
    // the string).
    if (FLimit == kNoLimit && FScratch.Size > kMaxTerminatedString)
      RaiseProtocolViolation("string without its terminating zero byte");
  }
  return {reinterpret_cast<const char*>(FScratch.Data), FScratch.Size};
}

const uint8_t* TPgSQLNet::ReadViewSlow(int32_t count) {
  // ReadView serves a count whose bytes are all buffered.
  if (count <= 0) return FReadBuffer.get() + FReadPos;
  if (FLimit - Position() < count) RaiseProtocolViolation("message shorter than its content");
  // The buffer grows with the bytes that arrive, never ahead of them: a
  // length is only the server's word.
  FScratch.Size = 0;
  while (FScratch.Size < size_t(count)) {
    // At most doubles what has arrived so far.
    const size_t have = FScratch.Size;
    // For count 200000, the steps are 65536, 65536 and then 68928, each at most what has already
    // arrived.
    const size_t step = std::min(size_t(count) - have, std::max(have, size_t(kReadBufferSize)));
    FScratch.Reserve(have + step);
    ReadBytes(FScratch.Data, have, int64_t(step));
    FScratch.Size = have + step;
  }
  return FScratch.Data;
}

TBytes TPgSQLNet::ReadStringAsBytes(int32_t& count) {
  std::string_view v = ReadStringView(count);
  // For count -1 the caller learns the actual length read.
  count = int32_t(v.size());
  return TBytes(v.begin(), v.end());
}

UString TPgSQLNet::ReadString(int32_t count) { return Utf8ToUtf16(ReadStringView(count)); }

AnsiString TPgSQLNet::ReadAnsiString(int32_t count) { return AnsiString(ReadStringView(count)); }

int32_t TPgSQLNet::ReadWideString(char16_t* buffer, int32_t bufferSize, int32_t count, bool addNull) {
  UString s = ReadString(count);
  // Needed bytes are 2 per UTF-16 unit plus 2 for the terminator. "ab" with addNull needs 6.
  int64_t need = int64_t(s.size()) * 2 + (addNull ? 2 : 0);
  if (need > bufferSize) throw ERangeError("string value too large for its buffer");
  if (!s.empty()) std::memcpy(buffer, s.data(), s.size() * 2);
  if (addNull) buffer[s.size()] = 0;
  return int32_t(s.size() * 2);
}

int32_t TPgSQLNet::ReadAnsiString(char* buffer, int32_t bufferSize, int32_t count, bool addNull) {
  std::string_view s = ReadStringView(count);
  int64_t need = int64_t(s.size()) + (addNull ? 1 : 0);
  if (need > bufferSize) throw ERangeError("string value too large for its buffer");
  if (!s.empty()) std::memcpy(buffer, s.data(), s.size());
  if (addNull) buffer[s.size()] = 0;
  return int32_t(s.size());
}

int64_t TPgSQLNet::PushLimit(int64_t count) {
  int64_t previous = FLimit;
  int64_t end = Position() + count;
  // A negative count, or a bound that would reach past the enclosing limit, is rejected. Nested
  // PushLimit/PopLimit pairs must be undone in reverse order with the returned value.
  if (count < 0 || end > FLimit) RaiseProtocolViolation("value longer than its message");
  FLimit = end;
  UpdateReadEnd();
  return previous;
}

void TPgSQLNet::PopLimit(int64_t previous) {
  FLimit = previous;
  UpdateReadEnd();
}

bool TPgSQLNet::WaitForData(int32_t timeoutMs) {
  // Buffered bytes count as data without asking the socket, whatever the current limit.
  if (FReadPos < FReadBufLen) return true;
  if (!FVio) return false;
  return FVio->WaitForData(timeoutMs);
}

void TPgSQLNet::RaiseNotUtf8() {
  throw EConvertError(
      u"The server sent a text that is not UTF-8, the session's client encoding: a statement changed client_encoding "
      u"while the rows were sent");
}

}  // namespace kw
