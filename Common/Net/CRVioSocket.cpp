/*
 * Builds the socket-backed connection: option setters store a value and apply it with setsockopt
 * only while a descriptor is open, and host, port and family setters refuse changes while
 * connected. It also provides a send without SIGPIPE whose wait is bounded by SO_SNDTIMEO, polling
 * bounded by a deadline, and closing that abandons a pending connect attempt. FSd is atomic and
 * swapped to -1 on close, so code that loads it sees either a live descriptor or -1.
 */
#include "Common/Net/CRVioSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace kw {

TCRVioSocket::TCRVioSocket() : TCRVioSocket(UString(), 0, ivIPv4) {}

TCRVioSocket::TCRVioSocket(UString hostName, int32_t port, TIPVersion ipVersion)
    : FHostName(std::move(hostName)), FPort(port), FIPVersion(ipVersion) {
  TCRVioSocket::InitSocket();
}

// In this destructor, Close dispatches to this class's ShutdownConnection and CloseConnection, not
// to a subclass's overrides.
TCRVioSocket::~TCRVioSocket() { Close(); }

void TCRVioSocket::InitSocket() {
  FBindAddress.clear();
  FConnectionTimeout = 0;
  FSendTimeout = 0;
  FReceiveTimeout = 30;
  FSendBuffer = kDefaultBufferSize;
  FReceiveBuffer = kDefaultBufferSize;
}

// Records the message as LastError with code 0 before throwing; does nothing while no descriptor
// is open.
void TCRVioSocket::CheckNotConnected(const char* message) {
  if (!GetConnected()) return;
  SetLastError(Utf8ToUtf16(message), 0);
  throw SocketException(std::string_view(message), 0);
}

void TCRVioSocket::RaiseNotConnected() const { throw SocketException(std::string_view("Socket not connected"), 0); }

void TCRVioSocket::SetHost(UString value) {
  CheckNotConnected("Cannot change host for the active connection");
  FHostName = std::move(value);
}

void TCRVioSocket::SetBindAddress(UString value) {
  CheckNotConnected("Cannot change host for the active connection");
  FBindAddress = std::move(value);
}

void TCRVioSocket::SetPort(int32_t value) {
  CheckNotConnected("Cannot change port for the active connection");
  FPort = value;
}

void TCRVioSocket::SetIPVersion(TIPVersion value) {
  CheckNotConnected("Cannot change TCP/IP version for the active connection");
  FIPVersion = value;
}

namespace {

// Whole seconds only; the result of setsockopt is ignored.
void SetTimeoutOption(int sd, int option, int32_t seconds) {
  timeval tv{seconds, 0};
  setsockopt(sd, SOL_SOCKET, option, &tv, sizeof tv);
}

void SetIntOption(int sd, int option, int32_t value) {
  int v = value;
  setsockopt(sd, SOL_SOCKET, option, &v, sizeof v);
}

}  // namespace

void TCRVioSocket::SetSendTimeout(int32_t value) {
  // Only a change reaches setsockopt.
  if (value == FSendTimeout) return;
  FSendTimeout = value;
  const int sd = FSd.load();
  // 0 removes the limit, as for receiving.
  if (sd != -1) SetTimeoutOption(sd, SO_SNDTIMEO, value > 0 ? value : 0);
}

void TCRVioSocket::SetReceiveTimeout(int32_t value) {
  if (value == FReceiveTimeout) return;
  FReceiveTimeout = value;
  const int sd = FSd.load();
  // 0 removes the limit; a negative value would be refused by the kernel.
  if (sd != -1) SetTimeoutOption(sd, SO_RCVTIMEO, value > 0 ? value : 0);
}

void TCRVioSocket::SetSendBuffer(int32_t value) {
  if (value == FSendBuffer) return;
  FSendBuffer = value;
  const int sd = FSd.load();
  // A non-positive size is stored but not passed to the socket.
  if (sd != -1 && value > 0) SetIntOption(sd, SO_SNDBUF, value);
}

void TCRVioSocket::SetReceiveBuffer(int32_t value) {
  if (value == FReceiveBuffer) return;
  FReceiveBuffer = value;
  const int sd = FSd.load();
  if (sd != -1) SetIntOption(sd, SO_RCVBUF, value);
}

namespace {

// The socket's send timeout in milliseconds; -1 when none is set.
int SendTimeoutMs(int sd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  // Microseconds are rounded up, so 2 s and 1500 µs give 2002 ms; the result is capped at
  // INT32_MAX.
  if (getsockopt(sd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0 || (tv.tv_sec <= 0 && tv.tv_usec <= 0)) return -1;
  return int(std::min<int64_t>(int64_t(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000, INT32_MAX));
}

}  // namespace

int PollUntil(pollfd* fds, nfds_t count, TVioDeadline deadline) {
  int waitMs = -1;
  if (deadline != kVioNoDeadline) {
    // Rounding up keeps poll from waking before the deadline (1.2 ms left waits 2 ms). A deadline
    // already passed returns 0 without polling, and no deadline waits without limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    waitMs = int(std::min<int64_t>(left.count(), INT32_MAX));
  }
  return poll(fds, count, waitMs);
}

int PollUntil(int fd, short events, TVioDeadline deadline) {
  pollfd p{fd, events, 0};
  return PollUntil(&p, 1, deadline);
}

namespace {

// MSG_DONTWAIT keeps every send from blocking, even on a blocking socket, so that all waiting is
// done by poll.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

// SendWithinTimeout after a send that failed (errno says why); kept apart,
// so that the common road stays a plain send.
[[gnu::noinline]] ssize_t SendAfterWaiting(int sd, const void* data, size_t count) {
  std::optional<TVioDeadline> deadline;
  for (;;) {
    if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      // On a non-blocking socket the caller does the waiting.
      if ((fcntl(sd, F_GETFL) & O_NONBLOCK) != 0) return -1;
      if (!deadline) {
        const int timeoutMs = SendTimeoutMs(sd);
        deadline =
            timeoutMs < 0 ? kVioNoDeadline : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      }
      const int ready = PollUntil(sd, POLLOUT, *deadline);
      if (ready == 0) {
        errno = EAGAIN;
        return -1;
      }
      if (ready < 0 && errno != EINTR) return -1;
    }
    const ssize_t n = send(sd, data, count, kSendFlags);
    if (n >= 0) return n;
  }
}

}  // namespace

// The common road is one non-blocking send; only a failure takes the waiting road.
ssize_t SendWithinTimeout(int sd, const void* data, size_t count) {
  const ssize_t n = send(sd, data, count, kSendFlags);
  return n >= 0 ? n : SendAfterWaiting(sd, data, count);
}

// An interrupted poll retries against the same FDeadline. A timeout passes EAGAIN, which
// SetTransferError reports as ETIMEDOUT.
bool TCRVioSocket::WaitBeforeDeadline(int sd, short events, bool reading) {
  for (;;) {
    const int ready = PollUntil(sd, events, FDeadline);
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    SetTransferError(reading, ready == 0 ? EAGAIN : errno);
    return false;
  }
}

void TCRVioSocket::ShutdownConnection() {
  // The descriptor is only loaded, not cleared, so CloseConnection still closes it afterwards.
  const int sd = FSd.load();
  if (sd != -1) shutdown(sd, SHUT_RDWR);
}

void TCRVioSocket::CloseConnection() { CloseSocket(); }

void TCRVioSocket::ResetClosedState() {
  std::lock_guard<std::mutex> guard(hLockSd);
  FAborted = false;
}

// FAborted is set first, under hLockSd, so a connector that takes the lock later sees the abort.
// The exchange makes the close happen once, even if two threads race.
void TCRVioSocket::CloseSocket() {
  std::lock_guard<std::mutex> guard(hLockSd);
  FAborted = true;
  if (FAttempt) {
    AbandonConnectAttempt(*FAttempt);
    FAttempt.reset();
  }
  const int sd = FSd.exchange(-1);
  if (sd != -1) close(sd);
}

bool TCRVioSocket::WaitForData(int32_t timeoutMs) {
  const int sd = FSd.load();
  if (sd == -1) RaiseNotConnected();
  FLastError.clear();
  // poll, not select: descriptors above FD_SETSIZE must work.
  pollfd p{sd, POLLIN, 0};
  // A timeout of 0 only checks for data and does not wait; GetAvailable relies on this.
  const int r = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  if (r < 0) {
    const int err = errno;
    FLastErrorCode = err;
    // When the descriptor was closed meanwhile, by a Close from another thread, the failed wait
    // gives false instead of an exception.
    if (FSd.load() == -1) return false;
    FLastError = SocketErrorText("Error on data waiting from the connection", err);
    throw SocketException(FLastError, err);
  }
  FLastErrorCode = 0;
  // A hang-up or error also counts: the next read reports it.
  return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace kw
