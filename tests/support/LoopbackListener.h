// A listening TCP socket on a loopback address with an ephemeral port, for
// transport tests that need a peer in the test process.
#pragma once

#include <sys/socket.h>

#include <string>

namespace kwtest {

class LoopbackListener {
public:
  // AF_INET listens on 127.0.0.1, AF_INET6 on ::1.
  explicit LoopbackListener(int family = AF_INET, int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return FPort; }
  int Fd() const { return FFd; }
  // The accepted descriptor, or -1 when nobody connected within timeoutMs.
  int Accept(int timeoutMs = 5000);

private:
  int FFd = -1;
  int FPort = 0;
};

// A 127.0.0.1 listener whose accept queue is full: further SYNs are dropped,
// so a connect to it hangs until its own timeout.
struct FullBacklogListener {
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;
  LoopbackListener listener{AF_INET, 0};
  int filler = -1;  // the connection that fills the queue
};

// True when an IPv6 loopback socket can be bound here.
bool HaveIPv6Loopback();
// Reads exactly n bytes (or until EOF/error); returns what was read.
std::string ReadExactly(int fd, size_t n);
// Writes everything; false on error.
bool WriteAll(int fd, const void* data, size_t n);

}  // namespace kwtest
