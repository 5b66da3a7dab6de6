/*
 * Runs test scenarios in a forked child that reports each step on a pipe, and moves the calling
 * process into a network namespace where only loopback is up. RunInChild reads lines until end of
 * input or the kHangGuard deadline, then judges the run by the last line and the child's exit
 * status.
 */
#include "support/PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace kwtest {

bool WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  return close(fd) == 0 && ok;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The ids are read before unshare because, inside a new user namespace, they read as unmapped
// until the maps are written. If a user namespace is refused, a network namespace alone is tried,
// which needs privilege.
std::string EnterPrivateNetwork() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  const bool ownUser = unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
  if (!ownUser && unshare(CLONE_NEWNET) != 0) return Errno("unshare");
  // The kernel requires setgroups to be denied before an unprivileged process writes gid_map. Each
  // map makes id 0 inside the namespace the caller's single id outside it.
  if (ownUser && !(WriteFile("/proc/self/setgroups", "deny") &&
                   WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                   WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")))
    return Errno("user namespace map");
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Errno("socket");
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  // A new network namespace starts with loopback down. The flags are read first so that only
  // IFF_UP is added to them.
  bool up = ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags |= IFF_UP;
  up = up && ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  close(s);
  return up ? std::string() : Errno("loopback up");
}

std::string RunInChild(const Scenario& scenario) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Errno("pipe");
  const pid_t pid = fork();
  if (pid < 0) return Errno("fork");
  // The child always exits with status 0 through _exit, which skips the parent's exit handlers.
  // Its verdict travels as the last line: "ok" when the scenario returned empty.
  if (pid == 0) {
    close(p[0]);
    auto say = [&](const std::string& line) {
      const std::string text = line + "\n";
      [[maybe_unused]] const ssize_t n = write(p[1], text.data(), text.size());
    };
    std::string result;
    try {
      result = scenario([&](const std::string& step) { say("step: " + step); });
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
    }
    say(result.empty() ? "ok" : result);
    _exit(0);
  }
  // Closing the parent's copy of the write end lets read return 0 once the child has exited.
  close(p[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  bool hung = true;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd f{p[0], POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&f, 1, int(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) break;
    char buf[256];
    const ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) {
      hung = false;
      break;
    }
    out.append(buf, size_t(n));
  }
  close(p[0]);
  if (hung) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // The last line: the verdict, or the step the child was at.
  std::string last = out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  // For example, "step: a\nstep: b\n" leaves "step: b", which gives "hung at step: b" when the
  // deadline passed.
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  if (hung) return "hung at " + last;
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status)) + " at " + last;
  return last == "ok" ? std::string() : last;
}

}  // namespace kwtest
