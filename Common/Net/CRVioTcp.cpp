#include "Common/Net/CRVioTcp.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace kw {

// State of one connect attempt, shared by the caller and the connector
// thread; the thread never touches the connection object itself, so an
// abandoned thread can outlive it safely.
struct TConnectAttempt {
  TConnectAttempt() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TConnectAttempt() {
    if (wakeFd != -1) close(wakeFd);
  }
  TConnectAttempt(const TConnectAttempt&) = delete;
  TConnectAttempt& operator=(const TConnectAttempt&) = delete;

  // inputs, fixed before the attempt starts
  std::string host;
  int32_t port = 0;
  int family = AF_INET;
  // Looked up before; null: the attempt looks the host up.
  std::shared_ptr<const THostAddresses> addresses;
  // Where an inline attempt gives up (a connector thread's caller keeps its
  // own time).
  TVioDeadline deadline = kVioNoDeadline;
  // Readable once abandoned: wakes the wait for the connect (-1 when no
  // descriptor was left; the connect then ends only in the kernel's time).
  const int wakeFd;

  std::mutex lock;
  std::condition_variable endEvent;
  bool done = false;        // the attempt finished and published its result
  bool abandoned = false;   // nobody will take the result: close it
  bool connecting = false;  // past the name lookup, waiting on sockets only
  // results, written by the attempt before `done`
  int fd = -1;
  int32_t errorCode = 0;
  UString error;
  sockaddr_storage address{};
};

namespace {

// The caller holds attempt.lock.
void MarkAbandoned(TConnectAttempt& attempt) {
  attempt.abandoned = true;
  if (attempt.wakeFd != -1) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(attempt.wakeFd, &one, sizeof one);
  }
  attempt.endEvent.notify_all();
}

}  // namespace

void AbandonConnectAttempt(TConnectAttempt& attempt) {
  std::lock_guard<std::mutex> guard(attempt.lock);
  MarkAbandoned(attempt);
}

namespace {

constexpr char kAborted[] = "Socket was aborted";

UString TimedOutText(const std::string& host) {
  return FormatText("Cannot connect to server on host '%s': Connection timed out", host.c_str());
}

void Fail(TConnectAttempt& a, UString text, int32_t code) {
  a.error = std::move(text);
  a.errorCode = code;
}

int Family(TIPVersion ipVersion) {
  return ipVersion == ivIPv6 ? AF_INET6 : ipVersion == ivIPBoth ? AF_UNSPEC : AF_INET;
}

socklen_t AddressLength(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The stream addresses of host in the family, or the resolver's reason.
void LookUp(const std::string& host, int family, THostAddresses& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    // The resolver reports through its own codes; errno only for EAI_SYSTEM.
    const int code = rc == EAI_SYSTEM ? errno : rc;
    const std::string reason = rc == EAI_SYSTEM ? SystemErrorText(code) : gai_strerror(rc);
    out.Error = FormatText("Unknown host '%s'.\r\nSocket Error Code: %d($%X)\r\n%s", host.c_str(), code, unsigned(code),
                           reason.c_str());
    out.ErrorCode = code;
    if (list) freeaddrinfo(list);
    return;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage address{};
    std::memcpy(&address, ai->ai_addr, std::min(sizeof address, size_t(ai->ai_addrlen)));
    out.List.push_back(address);
  }
  freeaddrinfo(list);
}

constexpr int kWaitAbandoned = -1;
constexpr int kWaitTimedOut = -2;

// Waits for a non-blocking connect to finish: its error (0 when connected),
// kWaitAbandoned when the attempt was abandoned meanwhile, kWaitTimedOut at
// the attempt's deadline.
int WaitConnected(const TConnectAttempt& a, int fd) {
  pollfd p[2] = {{fd, POLLOUT, 0}, {a.wakeFd, POLLIN, 0}};
  for (;;) {
    const int n = PollUntil(p, a.wakeFd != -1 ? 2 : 1, a.deadline);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWaitTimedOut;
    if (p[1].revents != 0) return kWaitAbandoned;
    if (p[0].revents != 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
  return err;
}

// Resolves (unless the addresses came with the attempt) and connects; every
// address is tried in turn.
void ConnectSocket(TConnectAttempt& a) {
  // A port that does not fit 16 bits would silently wrap onto another one.
  if (a.port < 0 || a.port > 65535) {
    Fail(a,
         FormatText("Cannot connect to server on host '%s':\r\nInvalid port number %d.\r\n"
                    "Socket Error Code: %d($%X)",
                    a.host.c_str(), int(a.port), EINVAL, unsigned(EINVAL)),
         EINVAL);
    return;
  }
  std::shared_ptr<const THostAddresses> addresses = a.addresses;
  if (!addresses) {
    {
      std::lock_guard<std::mutex> g(a.lock);
      if (a.abandoned) {
        Fail(a, Utf8ToUtf16(kAborted), 0);
        return;
      }
    }
    auto found = std::make_shared<THostAddresses>();
    LookUp(a.host, a.family, *found);
    addresses = std::move(found);
  }
  if (!addresses->Error.empty()) {
    Fail(a, addresses->Error, addresses->ErrorCode);
    return;
  }
  for (const sockaddr_storage& target : addresses->List) {
    int fd;
    {
      std::lock_guard<std::mutex> g(a.lock);
      if (a.abandoned) {
        Fail(a, Utf8ToUtf16(kAborted), 0);
        return;
      }
      // Non-blocking, so abandoning can end the wait for the connect.
      fd = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
      if (fd < 0) {
        // A family the host does not support (IPv6 switched off) leaves the
        // other addresses of the answer to try.
        const int err = errno;
        Fail(a, SocketErrorText("Cannot create TCP/IP socket", err), err);
        continue;
      }
      a.fd = fd;
      a.connecting = true;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    sockaddr_storage addr = target;
    if (addr.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(uint16_t(a.port));
    else
      reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(uint16_t(a.port));
    int err = connect(fd, reinterpret_cast<sockaddr*>(&addr), AddressLength(addr)) == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) err = WaitConnected(a, fd);
    if (err == 0) {
      // Reads and writes expect a blocking socket.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      a.address = addr;
      Fail(a, UString(), 0);
      return;
    }
    if (err == kWaitAbandoned || err == kWaitTimedOut) {
      Fail(a, err == kWaitAbandoned ? Utf8ToUtf16(kAborted) : TimedOutText(a.host), 0);
      std::lock_guard<std::mutex> g(a.lock);
      close(fd);
      a.fd = -1;
      return;
    }
    Fail(a,
         FormatText("Cannot connect to server on host '%s':\r\n%s.\r\nSocket Error Code: %d($%X)", a.host.c_str(),
                    SystemErrorText(err).c_str(), err, unsigned(err)),
         err);
    std::lock_guard<std::mutex> g(a.lock);
    close(fd);
    a.fd = -1;
  }
}

// Thread body and inline body alike: run, then publish or, when abandoned,
// close what was opened.
void RunAttempt(const std::shared_ptr<TConnectAttempt>& a) {
  ConnectSocket(*a);
  std::lock_guard<std::mutex> g(a->lock);
  if (a->abandoned && a->fd != -1) {
    close(a->fd);
    a->fd = -1;
  }
  a->done = true;
  a->endEvent.notify_all();
}

// Connector threads of the process still running.
std::atomic<int> g_liveConnectors{0};

// A connector thread keeps the library loaded until it has left the
// library's code for good: an unload then neither waits for it (a name
// lookup may load a name-service module, which needs the loader lock that an
// unload holds) nor unmaps code under it. The C library keeps a module that
// made a thread-local object with a destructor loaded until the thread has
// run that destructor, at its very end; the creator's handle on the module
// covers the thread's first steps. An unload meanwhile leaves the library
// loaded; a later one, or the exit, takes it away.
struct TConnectorHold {
  ~TConnectorHold() { g_liveConnectors.fetch_sub(1); }
};

// A handle on the module of this code, or null when it is part of the
// program itself (nothing unloads that).
void* PinOwnModule() {
  Dl_info info{};
  link_map* module = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&PinOwnModule), &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 ||
      module == nullptr || module->l_name == nullptr || module->l_name[0] == '\0')
    return nullptr;
  return dlopen(module->l_name, RTLD_LAZY | RTLD_NOLOAD);
}

void RunConnector(const std::shared_ptr<TConnectAttempt>& a, void* pin) {
  thread_local TConnectorHold hold;
  (void)hold;
  if (pin != nullptr) dlclose(pin);
  RunAttempt(a);
}

std::thread StartConnector(const std::shared_ptr<TConnectAttempt>& a) {
  void* pin = PinOwnModule();
  g_liveConnectors.fetch_add(1);
  try {
    return std::thread(RunConnector, a, pin);
  } catch (...) {
    g_liveConnectors.fetch_sub(1);
    if (pin != nullptr) dlclose(pin);
    throw;
  }
}

}  // namespace

int ConnectorThreadsRunning() { return g_liveConnectors.load(); }

std::shared_ptr<const THostAddresses> LookUpHost(UString host, TIPVersion ipVersion) {
  auto addresses = std::make_shared<THostAddresses>();
  addresses->Host = host.empty() ? UString(u"localhost") : std::move(host);
  LookUp(Utf16ToUtf8(addresses->Host), Family(ipVersion), *addresses);
  return addresses;
}

int64_t ConnectWaitMs(int32_t connectionTimeout) {
  return connectionTimeout < 2147484 ? int64_t(connectionTimeout) * 1000 : int64_t(INT32_MAX);
}

TCRVioTcp::TCRVioTcp() : TCRVioTcp(UString(), 0, ivIPv4) {}

TCRVioTcp::TCRVioTcp(UString hostName, int32_t port, TIPVersion ipVersion)
    : TCRVioSocket(std::move(hostName), port, ipVersion) {}

TCRVioTcp::~TCRVioTcp() { Close(); }

void TCRVioTcp::CloseSocket() {
  TCRVioSocket::CloseSocket();
  std::lock_guard<std::mutex> guard(hLockSd);
  FRemoteSockAddr = sockaddr_storage{};
}

void TCRVioTcp::ResetClosedState() {
  TCRVioSocket::ResetClosedState();
  std::lock_guard<std::mutex> guard(hLockSd);
  FRemoteSockAddr = sockaddr_storage{};
}

sockaddr_storage TCRVioTcp::RemoteAddress() {
  std::lock_guard<std::mutex> guard(hLockSd);
  return FRemoteSockAddr;
}

int32_t TCRVioTcp::GetAvailable() {
  if (GetSocket() == -1) RaiseNotConnected();
  return WaitForData(0) ? 1 : 0;
}

void TCRVioTcp::Connect() {
  if (TryConnect()) return;
  if (FLastError.empty()) throw SocketException(std::string_view("Unknown socket error"), 0);
  throw SocketException(FLastError, FLastErrorCode);
}

void TCRVioTcp::SetAddresses(std::shared_ptr<const THostAddresses> addresses) {
  if (addresses) SetHost(addresses->Host);
  FAddresses = std::move(addresses);
}

int TCRVioTcp::RunConnect(const std::shared_ptr<TConnectAttempt>& attempt) {
  TVioDeadline deadline = FDeadline;
  if (FConnectionTimeout >= 1)
    deadline = std::min(
        deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(ConnectWaitMs(FConnectionTimeout)));
  if (deadline == kVioNoDeadline || attempt->addresses) {
    attempt->deadline = deadline;
    RunAttempt(attempt);
  } else {
    std::thread connector = StartConnector(attempt);
    std::unique_lock<std::mutex> lk(attempt->lock);
    const bool ended = attempt->endEvent.wait_until(lk, deadline, [&] { return attempt->done || attempt->abandoned; });
    if (!attempt->done) {
      // Timed out or closed meanwhile: woken, the thread closes its socket
      // and ends; it holds only the shared attempt. One still resolving the
      // name (or not yet that far) may take long: it runs on alone.
      MarkAbandoned(*attempt);
      const bool endsNow = attempt->connecting && attempt->wakeFd != -1;
      lk.unlock();
      if (endsNow)
        connector.join();
      else
        connector.detach();
      SetLastError(ended ? Utf8ToUtf16(kAborted) : TimedOutText(attempt->host), 0);
      return -1;
    }
    lk.unlock();
    connector.join();
  }
  // done: the results are ours
  if (attempt->fd == -1 && attempt->error.empty())
    SetLastError(Utf8ToUtf16(kAborted), 0);
  else
    SetLastError(attempt->error, attempt->errorCode);
  return attempt->fd;
}

bool TCRVioTcp::TryConnect() {
  TCRVio::TryConnect();
  auto attempt = std::make_shared<TConnectAttempt>();
  bool closed;
  {
    std::lock_guard<std::mutex> guard(hLockSd);
    // Closed by another thread since the reset: this connect is over.
    closed = FAborted;
    if (!closed) FAttempt = attempt;
  }
  ClearLastError();
  if (closed) {
    SetLastError(Utf8ToUtf16(kAborted), 0);
    CloseSocket();
    return false;
  }
  if (FHostName.empty()) FHostName = u"localhost";
  attempt->host = Utf16ToUtf8(FHostName);
  attempt->port = FPort;
  attempt->family = Family(FIPVersion);
  if (FAddresses && FAddresses->Host == FHostName) attempt->addresses = FAddresses;

  int fd = RunConnect(attempt);
  {
    std::lock_guard<std::mutex> guard(hLockSd);
    if (FAttempt == attempt) FAttempt.reset();
    if (fd != -1 && FAborted) {
      // Closed by another thread while connecting.
      close(fd);
      fd = -1;
      SetLastError(Utf8ToUtf16(kAborted), 0);
    }
    if (fd != -1) {
      const int old = FSd.exchange(fd);
      if (old != -1) close(old);
      FRemoteSockAddr = attempt->address;
    }
  }
  if (fd == -1) {
    CloseSocket();
    return false;
  }
  ApplyOptionsAfterConnect();
  return true;
}

void TCRVioTcp::ApplyOptionsAfterConnect() {
  const int sd = GetSocket();
  // Small protocol messages must not wait for Nagle's algorithm.
  int one = 1;
  setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto reapply = [](int32_t& stored, void (TCRVioTcp::*setter)(int32_t), TCRVioTcp* self) {
    const int32_t value = stored;
    stored = -1;
    (self->*setter)(value);
  };
  if (FSendTimeout != 0) reapply(FSendTimeout, &TCRVioTcp::SetSendTimeout, this);
  reapply(FReceiveTimeout, &TCRVioTcp::SetReceiveTimeout, this);
  if (FSendBuffer != kDefaultBufferSize) reapply(FSendBuffer, &TCRVioTcp::SetSendBuffer, this);
  if (FReceiveBuffer != kDefaultBufferSize) reapply(FReceiveBuffer, &TCRVioTcp::SetReceiveBuffer, this);
}

int32_t TCRVioTcp::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
  const int sd = GetSocket();
  if (sd == -1) RaiseNotConnected();
  ClearLastError();
  if (FDeadline != kVioNoDeadline && !WaitBeforeDeadline(sd, POLLIN, true)) return 0;
  ssize_t n = recv(sd, buffer + offset, size_t(count), 0);
  for (int retry = 0; n < 0 && errno == EINTR && retry < 3; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = recv(sd, buffer + offset, size_t(count), 0);
  }
  if (n < 0) {
    SetTransferError(true, errno);
    return 0;
  }
  return int32_t(n);
}

int32_t TCRVioTcp::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
  const int sd = GetSocket();
  if (sd == -1) RaiseNotConnected();
  ClearLastError();
  if (FDeadline != kVioNoDeadline && !WaitBeforeDeadline(sd, POLLOUT, false)) return 0;
  const ssize_t n = SendWithinTimeout(sd, buffer + offset, size_t(count));
  if (n < 0) {
    SetTransferError(false, errno);
    return 0;
  }
  return int32_t(n);
}

int32_t TCRVioTcp::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (GetSocket() == -1) {
    SetLastError(u"Error on data writing to the connection: Invalid socket", 0);
    return 0;
  }
  return TCRVio::Write(buffer, offset, count);
}

}  // namespace kw
