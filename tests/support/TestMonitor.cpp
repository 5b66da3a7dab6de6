/*
 * Parses the monitor's binary messages strictly and serves a loopback listener that records them
 * per connection. Parser pulls big-endian 32-bit integers and length-prefixed UTF-8 strings
 * through a read callback, and reports grammar faults and ends of input as exceptions.
 * ParseMonitorBytes feeds it a buffer; each reader thread feeds it a socket. One mutex guards the
 * stop flag, the connection records and the socket list, and the condition variable wakes WaitFor
 * after each change.
 */
#include "support/TestMonitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kwtest {

namespace {

// These caps are checked before a string is allocated or a list is sized, so a corrupt length
// cannot cause a huge allocation.
constexpr int32_t kMaxString = 64 * 1024 * 1024;
constexpr int32_t kMaxCount = 1000000;

// Thrown inside the parser; `cut` marks a message that ended early.
struct ParseError {
  std::string what;
};
struct EndOfInput {
  // True only when the input ended before any byte of a new message was read; any other shortfall
  // means a message was cut short.
  bool atBoundary;
};

// Rejects continuation bytes or bytes 0xF8 and above in lead position, overlong forms, code points
// past 0x10FFFF, and surrogates. For example, C0 80 decodes to 0, below the two-byte minimum 0x80,
// and ED A0 80 decodes to 0xD800.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
      min = 0x10000;
    } else
      return false;
    if (i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Pulls bytes from a source; `read(buf, n)` fills up to n bytes and returns
// how many (fewer only at the end of the input).
class Parser {
public:
  explicit Parser(std::function<size_t(void*, size_t)> read) : FRead(std::move(read)) {}

  // One message; EndOfInput{true} when the input ended cleanly before it.
  MonMessage Next() {
    // FStarted is false only while the type is read, so an input that ends there with no bytes
    // counts as a clean end between messages.
    FStarted = false;
    MonMessage m;
    m.Type = Int();
    FStarted = true;
    switch (m.Type) {
      case 6: return m;
      case 1:
      case 2:
      case 4:
      case 5: break;
      default: throw ParseError{"unknown message type " + std::to_string(m.Type)};
    }
    m.ProcessId = Int();
    m.EventType = Int();
    m.Description = Str();
    if (m.Type == 2) m.ExeName = Str();
    if (m.Type == 4) {
      m.EventID = Int();
      m.Time = static_cast<uint32_t>(Int());
      m.ObjectID = Int();
      m.ObjectName = Str();
      m.ObjectType = Int();
      m.ObjectTypeName = Str();
      m.ParentID = Int();
      m.ParentName = Str();
      m.ParentType = Int();
      m.ParentTypeName = Str();
      m.SQL = Str();
      m.Params = Params();
      const int32_t n = Count();
      for (int32_t i = 0; i < n; ++i) m.CallStack.push_back(Str());
    }
    if (m.Type == 5) {
      m.EventID = Int();
      m.Time = static_cast<uint32_t>(Int());
      m.Failed = Int();
      if (m.Failed != 0 && m.Failed != 1) throw ParseError{"Failed is " + std::to_string(m.Failed)};
      m.ErrorText = Str();
      m.Params = Params();
      m.RowsAffected = Int();
    }
    return m;
  }

private:
  void Bytes(void* buf, size_t n) {
    if (n == 0) return;
    const size_t got = FRead(buf, n);
    if (got < n) throw EndOfInput{!FStarted && got == 0};
  }
  int32_t Int() {
    unsigned char b[4];
    Bytes(b, 4);
    // Big-endian: the bytes 00 00 01 02 give 258, and FF FF FF FF gives -1.
    return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
  }
  int32_t Count() {
    const int32_t n = Int();
    if (n < 0 || n > kMaxCount) throw ParseError{"bad list count " + std::to_string(n)};
    return n;
  }
  std::string Str() {
    const int32_t n = Int();
    if (n < 0 || n > kMaxString) throw ParseError{"bad string length " + std::to_string(n)};
    std::string s(static_cast<size_t>(n), '\0');
    Bytes(s.data(), s.size());
    if (!ValidUtf8(s)) throw ParseError{"ill-formed UTF-8 in a string"};
    return s;
  }
  std::vector<MonParam> Params() {
    std::vector<MonParam> out(static_cast<size_t>(Count()));
    for (auto& p : out) {
      p.Name = Str();
      p.DataType = Str();
      p.ParamType = Str();
      p.Value = Str();
    }
    return out;
  }

  std::function<size_t(void*, size_t)> FRead;
  bool FStarted = false;
};

}  // namespace

// Parses until the buffer runs out and returns true only if it ends exactly at a message boundary,
// so empty input gives true with no messages. Messages parsed before a failure stay in out.
bool ParseMonitorBytes(std::string_view bytes, std::vector<MonMessage>& out, std::string& error) {
  size_t pos = 0;
  Parser parser([&](void* buf, size_t n) {
    const size_t got = std::min(n, bytes.size() - pos);
    std::memcpy(buf, bytes.data() + pos, got);
    pos += got;
    return got;
  });
  try {
    for (;;) out.push_back(parser.Next());
  } catch (const ParseError& e) {
    error = e.what;
    return false;
  } catch (const EndOfInput& e) {
    if (!e.atBoundary) {
      error = "message cut short";
      return false;
    }
    return true;
  }
}

std::vector<MonMessage> WithoutPings(const MonConnection& c) {
  std::vector<MonMessage> out;
  for (const auto& m : c.Messages)
    if (m.Type != 6) out.push_back(m);
  return out;
}

// ---- listener ----

namespace {

// A loopback socket bound to port (0: a free one), not yet listening.
int BoundSocket(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("TestMonitor: no socket: ") + strerror(errno));
  const int one = 1;
  // SO_REUSEADDR lets Start bind the same port again after Stop while closed connections linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    close(fd);
    throw std::runtime_error(std::string("TestMonitor: cannot bind: ") + strerror(err));
  }
  return fd;
}

}  // namespace

// The port stays bound from here on (a bound socket that does not listen
// refuses connections as a free port does), so no other process can take
// it before Start.
TestMonitor::TestMonitor() {
  // Port 0 lets the kernel choose a port; getsockname then reads which one was given.
  FListen = BoundSocket(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(FListen);
    throw std::runtime_error("TestMonitor: cannot reserve a port");
  }
  FPort = ntohs(addr.sin_port);
}

TestMonitor::~TestMonitor() {
  Stop();
  if (FListen >= 0) close(FListen);
}

void TestMonitor::Start(Mode mode) {
  // Stop runs first, so Start on a running monitor restarts it. Stop closes the listener, so the
  // listener is then bound again on the same port.
  Stop();
  if (FListen < 0) FListen = BoundSocket(FPort);  // after a Stop
  if (mode == Mode::Stall) {
    // Accepted sockets inherit it: a few kilobytes fill the path quickly.
    const int small = 2048;
    setsockopt(FListen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  if (listen(FListen, 16) != 0) throw std::runtime_error(std::string("TestMonitor: cannot listen: ") + strerror(errno));
  {
    std::lock_guard<std::mutex> guard(FLock);
    // FStop is reset under the lock before the accept thread exists, so the new thread cannot see
    // the previous run's stop.
    FStop = false;
  }
  FRunning = true;
  FAcceptThread = std::thread([this, mode] { AcceptLoop(mode); });
}

void TestMonitor::Stop() {
  if (!FRunning) return;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStop = true;
  }
  // The accept thread is joined first, so no reader is added while FReaders is walked. Sockets are
  // closed only after every reader has returned.
  FAcceptThread.join();
  for (auto& t : FReaders) t.join();
  FReaders.clear();
  std::lock_guard<std::mutex> guard(FLock);
  for (int fd : FSockets) close(fd);
  FSockets.clear();
  close(FListen);
  FListen = -1;
  FRunning = false;
}

void TestMonitor::AcceptLoop(Mode mode) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FStop) return;
    }
    pollfd p{FListen, POLLIN, 0};
    // The 20 ms poll bounds how long Stop waits for this loop to notice FStop.
    if (poll(&p, 1, 20) <= 0) continue;
    const int fd = accept(FListen, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> guard(FLock);
    FSockets.push_back(fd);
    // A record is added in both modes, so AcceptedCount also counts stalled connections. In Stall
    // mode nothing reads, so the client's sends fill the small buffer and then block.
    FConnections.emplace_back();
    if (mode == Mode::Read) {
      // Readers hold an index rather than a reference, because later emplace_back calls may move
      // the vector's elements.
      const size_t index = FConnections.size() - 1;
      FReaders.emplace_back([this, fd, index] { ReadLoop(fd, index); });
    }
    FChanged.notify_all();
  }
}

void TestMonitor::ReadLoop(int fd, size_t index) {
  // Loops until n bytes arrive. It returns fewer only when the peer closed, recv failed or FStop
  // was set, and Bytes turns that shortfall into EndOfInput.
  Parser parser([&](void* buf, size_t n) {
    auto* out = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
      {
        std::lock_guard<std::mutex> guard(FLock);
        if (FStop) break;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = recv(fd, out + done, n - done, 0);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  });
  for (;;) {
    try {
      MonMessage m = parser.Next();
      std::lock_guard<std::mutex> guard(FLock);
      FConnections[index].Messages.push_back(std::move(m));
      FChanged.notify_all();
    } catch (const ParseError& e) {
      std::lock_guard<std::mutex> guard(FLock);
      FConnections[index].Errors.push_back(e.what);
      FChanged.notify_all();
      return;
    } catch (const EndOfInput& e) {
      std::lock_guard<std::mutex> guard(FLock);
      // An end caused by Stop is not recorded as the client closing.
      if (!FStop) {
        FConnections[index].Closed = true;
        if (!e.atBoundary) FConnections[index].Errors.push_back("connection closed inside a message");
      }
      FChanged.notify_all();
      return;
    }
  }
}

std::vector<MonConnection> TestMonitor::Connections() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FConnections;
}

std::vector<std::string> TestMonitor::Errors() const {
  std::lock_guard<std::mutex> guard(FLock);
  std::vector<std::string> out;
  for (const auto& c : FConnections) out.insert(out.end(), c.Errors.begin(), c.Errors.end());
  return out;
}

int TestMonitor::AcceptedCount() const {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int>(FConnections.size());
}

bool TestMonitor::WaitFor(const std::function<bool(const std::vector<MonConnection>&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(FLock);
  // The predicate runs under the lock, first at once and again after each notify. On timeout, its
  // last result is returned.
  return FChanged.wait_for(lock, timeout, [&] { return pred(FConnections); });
}

}  // namespace kwtest
