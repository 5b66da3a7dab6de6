/*
 * Builds the base connection's reading and writing on the two low-level calls that subclasses
 * supply, adds its once-only close with the OnClose notification, and makes the error texts of the
 * transport. Read drains the read buffer first. For a small request it then fills the buffer with
 * one low-level read, and it finishes with direct reads. Write loops until every byte is sent, an
 * error is recorded, or three zero-byte attempts come in a row. Failures travel through FLastError
 * and FLastErrorCode, not exceptions. TryConnect must run before reading, since it sizes the
 * buffer.
 */
#include "Common/Net/CRVio.h"

#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

namespace kw {

SocketException::SocketException(UString message, int32_t errorCode)
    : Exception(std::move(message)), FErrorCode(errorCode) {}

SocketException::SocketException(std::string_view utf8Message, int32_t errorCode)
    : Exception(utf8Message), FErrorCode(errorCode) {}

// Formats into the 512-byte stack buffer first. vsnprintf returns the full length needed, so
// output of 512 bytes or more is formatted a second time into a heap string of n+1 bytes. The
// second va_start is needed because the first list is used up. The final NUL is then cut off, and
// a negative n (an encoding error) gives an empty string.
UString FormatText(const char* format, ...) {
  char small[512];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return UString();
  if (size_t(n) < sizeof small) return Utf8ToUtf16(std::string_view(small, size_t(n)));
  std::string big(size_t(n) + 1, '\0');
  va_start(ap, format);
  std::vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  big.resize(size_t(n));
  return Utf8ToUtf16(big);
}

std::string SystemErrorText(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text ? text : "";
}

namespace {

UString TransportErrorText(const char* prefix, const std::string& reason, int code) {
  return FormatText("%s:\r\n%s.\r\nSocket Error Code: %d($%X)", prefix, reason.c_str(), code, unsigned(code));
}

}  // namespace

UString SocketErrorText(const char* prefix, int code) {
  return TransportErrorText(prefix, SystemErrorText(code), code);
}

void TCRVio::SetTransferError(bool reading, int err) {
  // A socket timeout shows up as EAGAIN, so it is reported with the configured seconds and
  // ETIMEDOUT, for example "Timeout expired after 30 s".
  if (err == EAGAIN || err == EWOULDBLOCK) {
    const int32_t seconds = reading ? GetReceiveTimeout() : GetSendTimeout();
    SetTransferError(reading, "Timeout expired after " + std::to_string(seconds) + " s", ETIMEDOUT);
    return;
  }
  SetTransferError(reading, SystemErrorText(err), err);
}

void TCRVio::SetTransferError(bool reading, const std::string& reason, int code) {
  const char* prefix =
      reading ? "Error on data reading from the connection" : "Error on data writing to the connection";
  SetLastError(TransportErrorText(prefix, reason, code), code);
}

TCRVio::TCRVio() = default;

TCRVio::~TCRVio() = default;

void TCRVio::SetTimeout(int32_t value) {
  SetReceiveTimeout(value);
  SetConnectionTimeout(value);
}

bool TCRVio::GetConnected() const { return !FClosing; }

int32_t TCRVio::GetAvailable() { return WaitForData(0) ? 1 : 0; }

// The closing flag and the subclass's closed state are reset together under FEvClose. Reallocating
// the 32768-byte buffer and zeroing both indices drops any unread bytes of an earlier connection.
bool TCRVio::TryConnect() {
  {
    std::lock_guard<std::mutex> guard(FEvClose);
    FClosing = false;
    ResetClosedState();
  }
  FBufferLen = 0;
  FBufferPos = 0;
  FBuffer.assign(kReadBufferSize, 0);
  return false;
}

// The test-and-set under the lock lets only the first caller go on; later or concurrent calls
// return at once.
void TCRVio::Close() {
  {
    std::lock_guard<std::mutex> guard(FEvClose);
    if (FClosing) return;
    FClosing = true;
  }
  // The handler is swapped out under the lock but called outside it, so it runs at most once and
  // may itself call SetOnClose without deadlock.
  auto notify = [this] {
    TVioNotifyEvent handler;
    {
      std::lock_guard<std::mutex> guard(FEvClose);
      handler.swap(FOnClose);
    }
    if (handler) handler(*this);
  };
  // The handler is notified even when shutdown or close throws, and the exception is then
  // rethrown.
  try {
    ShutdownConnection();
    CloseConnection();
  } catch (...) {
    notify();
    throw;
  }
  notify();
}

void TCRVio::SetOnClose(TVioNotifyEvent handler) {
  std::lock_guard<std::mutex> guard(FEvClose);
  FOnClose = std::move(handler);
}

bool TCRVio::WaitForData(int32_t) { KW_FAIL("WaitForData is not overridden"); }

void TCRVio::SetLastError(UString text, int32_t code) {
  FLastError = std::move(text);
  FLastErrorCode = code;
}

void TCRVio::ClearLastError() {
  FLastError.clear();
  FLastErrorCode = 0;
}

// Copies min(count, buffered) bytes and resets both indices once the buffer is drained. Example:
// FBufferLen 100, FBufferPos 90, count 30 copies 10 bytes, reaches 100, resets to 0 and returns
// 10.
int32_t TCRVio::TakeBuffered(uint8_t* buffer, int32_t offset, int32_t count) {
  const int32_t n = std::min(count, FBufferLen - FBufferPos);
  if (n > 0) {
    std::memcpy(buffer + offset, FBuffer.data() + FBufferPos, size_t(n));
    FBufferPos += n;
  }
  if (FBufferPos >= FBufferLen) FBufferPos = FBufferLen = 0;
  return n > 0 ? n : 0;
}

int32_t TCRVio::Read(uint8_t* buffer, int32_t offset, int32_t count) {
  int32_t total = TakeBuffered(buffer, offset, count);
  offset += total;
  count -= total;
  if (count <= 0) return total;
  // A remainder of up to 2047 bytes fills the whole buffer with one low-level read, so following
  // small reads need no call; larger remainders go straight into the caller's buffer.
  if (count <= kSmallRead) {
    if (FBuffer.size() < size_t(kReadBufferSize)) FBuffer.assign(kReadBufferSize, 0);
    FBufferPos = 0;
    FBufferLen = ReadNoWait(FBuffer.data(), 0, kReadBufferSize);
    if (FBufferLen <= 0) {
      FBufferLen = 0;
      // With an error recorded, the bytes already delivered are returned. Without one, the loop
      // below tries again.
      if (FLastErrorCode != 0) return total;
    }
    const int32_t n = TakeBuffered(buffer, offset, count);
    offset += n;
    count -= n;
    total += n;
  }
  // Keeps reading until count is met or a low-level read returns 0, so a short result means end of
  // stream or failure.
  while (count > 0) {
    const int32_t n = ReadNoWait(buffer, offset, count);
    if (n <= 0) break;
    total += n;
    offset += n;
    count -= n;
  }
  return total;
}

// The attempt counter is reset after each piece of progress. A zero-byte write without a recorded
// error is retried after 10 ms, three times in a row at most, while an error code stops at once.
int32_t TCRVio::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  int32_t total = 0;
  int attempts = 3;
  while (count > 0) {
    const int32_t n = WriteNoWait(buffer, offset, count);
    if (n > 0) {
      total += n;
      offset += n;
      count -= n;
      attempts = 3;
      continue;
    }
    if (FLastErrorCode != 0 || --attempts == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return total;
}

}  // namespace kw
