/*
 * Opens TCP listeners bound to the IPv4 or IPv6 loopback address on a port chosen by the kernel,
 * which is read back with getsockname. FullBacklogListener builds a listener with backlog 0 and
 * connects one socket to it that is never accepted. The free functions loop over a descriptor
 * until the byte count is reached.
 */
#include "LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kwtest {

LoopbackListener::LoopbackListener(int family, int backlog) {
  FFd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zero-initialised, so the port is 0 and bind takes a free ephemeral port.
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (bind(FFd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(FFd, backlog) != 0) {
    close(FFd);
    throw std::runtime_error("bind/listen failed");
  }
  getsockname(FFd, reinterpret_cast<sockaddr*>(&ss), &len);
  FPort = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

FullBacklogListener::FullBacklogListener() {
  filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(listener.Port()));
  // The connect completes without any accept call, and the connection stays queued, never
  // accepted.
  if (filler < 0 || connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (filler >= 0) close(filler);
    throw std::runtime_error("filling the accept queue failed");
  }
}

FullBacklogListener::~FullBacklogListener() { close(filler); }

LoopbackListener::~LoopbackListener() {
  if (FFd >= 0) close(FFd);
}

int LoopbackListener::Accept(int timeoutMs) {
  pollfd p{FFd, POLLIN, 0};
  // A timeout or poll error returns -1 without calling accept; accept4 itself can also return -1.
  if (poll(&p, 1, timeoutMs) <= 0) return -1;
  return accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool HaveIPv6Loopback() {
  try {
    // Construction throws when ::1 cannot be bound, and that outcome is the answer.
    LoopbackListener l(AF_INET6);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string ReadExactly(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    // End of stream or an error stops the loop early, so the result can be shorter than n.
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A
    // partial send advances p and sends the rest.
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace kwtest
