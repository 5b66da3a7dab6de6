// Socket-backed connection: descriptor, host, port, address family, buffer
// sizes and socket options.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "Common/Net/CRVio.h"

namespace kw {

struct TConnectAttempt;
// Tells a connect attempt that nobody waits for it any more (CRVioTcp.cpp).
void AbandonConnectAttempt(TConnectAttempt& attempt);

// One send on a connected socket, without SIGPIPE: what fits at once or,
// when nothing does, what fits once the socket is writable again (the
// kernel's mark: a good part of its send buffer free), waiting up to the
// socket's send timeout (SO_SNDTIMEO; none when 0). Room for a few bytes now
// and then does not start the wait again, so a peer that reads nothing ends
// a write near its timeout. -1 with errno on failure (EAGAIN: timed out, or
// a non-blocking socket is full).
ssize_t SendWithinTimeout(int sd, const void* data, size_t count);

// Waits with poll until fd is ready for events or the deadline has passed:
// > 0 ready, 0 timed out, -1 with errno (EINTR included).
int PollUntil(int fd, short events, TVioDeadline deadline);
// The same for several descriptors.
int PollUntil(pollfd* fds, nfds_t count, TVioDeadline deadline);

class TCRVioSocket : public TCRVio {
public:
  static constexpr int32_t kDefaultBufferSize = 8192;

  TCRVioSocket();
  TCRVioSocket(UString hostName, int32_t port, TIPVersion ipVersion);
  ~TCRVioSocket() override;

  int32_t GetConnectionTimeout() const override { return FConnectionTimeout; }
  void SetConnectionTimeout(int32_t value) override { FConnectionTimeout = value; }
  int32_t GetSendTimeout() const override { return FSendTimeout; }
  void SetSendTimeout(int32_t value) override;
  int32_t GetReceiveTimeout() const override { return FReceiveTimeout; }
  void SetReceiveTimeout(int32_t value) override;
  int32_t SendBuffer() const { return FSendBuffer; }
  void SetSendBuffer(int32_t value);
  int32_t ReceiveBuffer() const { return FReceiveBuffer; }
  void SetReceiveBuffer(int32_t value);

  const UString& Host() const { return FHostName; }
  void SetHost(UString value);
  const UString& BindAddress() const { return FBindAddress; }
  void SetBindAddress(UString value);
  int32_t Port() const { return FPort; }
  void SetPort(int32_t value);
  TIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIPVersion value);

  bool GetConnected() const override { return FSd.load() != -1; }
  void ShutdownConnection() override;
  void CloseConnection() override;
  bool WaitForData(int32_t timeoutMs) override;
  int GetSocket() const { return FSd.load(); }

protected:
  // Defaults of the options; called by the constructors.
  virtual void InitSocket();
  // Marks the connection aborted and closes the descriptor (under hLockSd).
  virtual void CloseSocket();
  void ResetClosedState() override;
  void CheckNotConnected(const char* message);
  void RaiseNotConnected() const;
  // Waits until sd is ready for events or the deadline has passed; false,
  // with the reason as LastError, when it passed first or the wait failed.
  bool WaitBeforeDeadline(int sd, short events, bool reading);

  UString FBindAddress;
  UString FHostName;
  int32_t FPort = 0;
  int32_t FConnectionTimeout = 0;
  int32_t FSendTimeout = 0;
  int32_t FReceiveTimeout = 30;
  int32_t FSendBuffer = kDefaultBufferSize;
  int32_t FReceiveBuffer = kDefaultBufferSize;
  TIPVersion FIPVersion = ivIPv4;
  // Guards FSd, FAborted and FAttempt against a connector thread and Close
  // from another thread.
  std::mutex hLockSd;
  std::atomic<int> FSd{-1};
  bool FAborted = false;
  // The connect attempt under way, so closing can abandon it.
  std::shared_ptr<TConnectAttempt> FAttempt;
};

}  // namespace kw
