// Blocking byte-stream connection: timeouts, a small-read buffer, a looping
// read and a retrying write over two low-level calls that subclasses supply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/SysUtils.h"

namespace kw {

// Failures while connecting or using a socket without a connection.
class SocketException : public Exception {
public:
  explicit SocketException(UString message, int32_t errorCode = 0);
  explicit SocketException(std::string_view utf8Message, int32_t errorCode = 0);
  int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
  int32_t FErrorCode;
};

using TVioDeadline = std::chrono::steady_clock::time_point;
constexpr TVioDeadline kVioNoDeadline = TVioDeadline::max();

// Address family used for name resolution.
enum TIPVersion : int32_t { ivIPv4 = 0, ivIPv6 = 1, ivIPBoth = 2 };

class TCRVio;
using TVioNotifyEvent = std::function<void(TCRVio& sender)>;

class TCRVio {
public:
  static constexpr int32_t kReadBufferSize = 32768;
  // Reads of up to this many bytes go through the read buffer.
  static constexpr int32_t kSmallRead = 2047;

  TCRVio();
  virtual ~TCRVio();
  TCRVio(const TCRVio&) = delete;
  TCRVio& operator=(const TCRVio&) = delete;

  // --- timeouts (seconds)
  virtual int32_t GetTimeout() const { return GetReceiveTimeout(); }
  // Sets the receive timeout, then the connection timeout.
  virtual void SetTimeout(int32_t value);
  virtual int32_t GetConnectionTimeout() const { return 0; }
  virtual void SetConnectionTimeout(int32_t) {}
  virtual int32_t GetSendTimeout() const { return 0; }
  virtual void SetSendTimeout(int32_t) {}
  virtual int32_t GetReceiveTimeout() const { return 0; }
  virtual void SetReceiveTimeout(int32_t) {}

  // A time by which the connect and every read and write must be done, so
  // that a phase of several of them (a protocol's start-up) keeps to one
  // limit; kVioNoDeadline (the default): each keeps to its own timeout.
  void SetDeadline(TVioDeadline value) { FDeadline = value; }
  TVioDeadline Deadline() const { return FDeadline; }

  // --- state
  virtual bool GetConnected() const;
  bool Connected() const { return GetConnected(); }
  virtual int32_t GetAvailable();

  // --- life cycle
  // Resets the read state and the closing flag; false in the base.
  virtual bool TryConnect();
  virtual void Connect() = 0;
  // Shuts down and closes once, then calls OnClose once.
  void Close();
  virtual void ShutdownConnection() {}
  virtual void CloseConnection() {}

  // --- data
  // One low-level transfer; 0 on failure (reason in LastError/LastErrorCode)
  // or, for a read, on an orderly close by the peer.
  virtual int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
  // Delivers up to count bytes; fewer means end of stream or failure.
  virtual int32_t Read(uint8_t* buffer, int32_t offset, int32_t count);
  // Writes with up to three consecutive zero-byte attempts; returns bytes written.
  virtual int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count);
  // Waits up to timeoutMs (negative: no limit) for readable data.
  virtual bool WaitForData(int32_t timeoutMs);
  // Bytes received and held in the read buffer but not yet delivered.
  int32_t BufferedCount() const { return FBufferLen - FBufferPos; }

  const UString& LastError() const { return FLastError; }
  int32_t LastErrorCode() const { return FLastErrorCode; }
  void SetOnClose(TVioNotifyEvent handler);

protected:
  // What a Close sets, reset by TryConnect together with FClosing (under
  // FEvClose): a Close from another thread comes wholly before the reset or
  // is seen by the connect.
  virtual void ResetClosedState() {}
  void SetLastError(UString text, int32_t code);
  // The reason of a failed read or write with errno err; a send or receive
  // timeout (EAGAIN) is reported as a timeout with code ETIMEDOUT.
  void SetTransferError(bool reading, int err);
  // The same with a reason text of the caller's (without the final full stop).
  void SetTransferError(bool reading, const std::string& reason, int code);
  void ClearLastError();

  // Set once Close has begun; read without the lock by GetConnected, and
  // changed under FEvClose (Close may run in another thread than a connect).
  std::atomic<bool> FClosing{false};
  TVioNotifyEvent FOnClose;
  std::mutex FEvClose;  // guards the changes of FClosing and FOnClose
  TVioDeadline FDeadline = kVioNoDeadline;
  UString FLastError;
  int32_t FLastErrorCode = 0;
  std::vector<uint8_t> FBuffer;
  int32_t FBufferLen = 0;
  int32_t FBufferPos = 0;

private:
  int32_t TakeBuffered(uint8_t* buffer, int32_t offset, int32_t count);
};

// Message helpers of the transport.
UString FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The operating system's text for an errno value (thread-safe).
std::string SystemErrorText(int code);
// "<prefix>:\r\n<system text>.\r\nSocket Error Code: <code>($<CODE>)"
UString SocketErrorText(const char* prefix, int code);

}  // namespace kw
