// Unloading the driver library after a connect it gave up on, or while a
// thread that failed a call ends: no thread may run code of the library
// once it is unmapped, and the unload never waits for a thread that may
// need the dynamic loader.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DbxClient.h"
#include "support/LoopbackListener.h"
#include "support/PrivateNetwork.h"
#include "support/TestMonitor.h"

namespace {

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

TEST(DbxUnload, UnloadAfterAConnectTimedOutAgainstASilentServer) {
  // A server that never answers the connect.
  auto hung = std::make_unique<kwtest::FullBacklogListener>();
  const int port = hung->listener.Port();

  const int threadsBefore = ThreadCount();
  {
    dbxclient::Library lib(KW_LIBRARY_PATH);
    dbxclient::Driver driver(lib);
    dbxclient::Connection conn(driver);
    EXPECT_NE(conn.Connect({{"HostName", "127.0.0.1:" + std::to_string(port)},
                            {"Database", "kwtest"},
                            {"User_Name", "kw_trust"},
                            {"Password", "kwpass"},
                            {"Connection Timeout", "1"}}),
              DBXErrNone);
    EXPECT_NE(conn.LastMessage().find("Connection timed out"), std::string::npos) << conn.LastMessage();
  }
  void* still = dlopen(KW_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, nullptr) << "the library stayed loaded";
  if (still != nullptr) dlclose(still);

  // The server goes away: a SYN still being sent is answered with a reset,
  // so a connect still under way returns now, into whatever code is mapped.
  hung.reset();
  for (int i = 0; i < 300 && ThreadCount() > threadsBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ThreadCount(), threadsBefore) << "a thread of the unloaded library is still running";
}

// ---- a connect abandoned while its name lookup is still under way ----

constexpr char kSlowHost[] = "slow.kelpwire.test";
using kwtest::kHangGuard;
using kwtest::RunInChild;
using kwtest::Scenario;

// Holds a thread of the library where a hook of the test sees it, until the
// test releases it.
class ThreadGate {
public:
  // Run by the held thread.
  void Enter() {
    std::unique_lock<std::mutex> lk(FLock);
    FHeld = true;
    FHolder = pthread_self();
    FChanged.notify_all();
    FChanged.wait_for(lk, kHangGuard, [&] { return FReleased; });
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lk(FLock);
    return FChanged.wait_for(lk, kHangGuard, [&] { return FHeld; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(FLock);
    FReleased = true;
    FChanged.notify_all();
  }
  bool Holds(pthread_t thread) {
    std::lock_guard<std::mutex> g(FLock);
    return FHeld && !FReleased && pthread_equal(FHolder, thread);
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FHeld = false;
  bool FReleased = false;
  pthread_t FHolder{};
};

ThreadGate* g_hookGate = nullptr;

}  // namespace

// The test executable's getaddrinfo comes first for every library of the
// process (the executable exports it), so a lookup of kSlowHost can be held
// here; after the hold it opens a module, as a name-service chain does for
// its next source.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (g_hookGate != nullptr && node != nullptr && std::strcmp(node, kSlowHost) == 0) {
    g_hookGate->Enter();
    if (void* module = dlopen("libnss_kwtestmissing.so.2", RTLD_LAZY)) dlclose(module);
    return EAI_NONAME;
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Lookup next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, res);
}

namespace {

// A private network and mount namespace for this (single-threaded) process:
// only a loopback interface, and name-service settings of its own that ask a
// DNS server on 127.0.0.1, then load a module that does not exist. Empty, or
// why it cannot be made here.
std::string EnterResolverNamespace() {
  if (std::string why = kwtest::EnterPrivateNetwork(); !why.empty()) return why;
  if (unshare(CLONE_NEWNS) != 0) return kwtest::Errno("unshare");
  // Nothing mounted here may reach the machine's own namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kwtest::Errno("private mounts");
  char dir[] = "/tmp/kw-unload-XXXXXX";
  if (mkdtemp(dir) == nullptr) return kwtest::Errno("mkdtemp");
  const std::pair<std::string, std::string> files[] = {
      {"/etc/nsswitch.conf", "hosts: files dns kwtestmissing\n"},
      {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"},
  };
  std::string failure;
  for (const auto& [target, text] : files) {
    const std::string source = std::string(dir) + "/" + std::to_string(&target - &files[0].first);
    if (!kwtest::WriteFile(source, text) || mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      failure = failure.empty() ? kwtest::Errno("bind " + target) : failure;
    unlink(source.c_str());
  }
  rmdir(dir);
  return failure;
}

// A DNS server on 127.0.0.1:53 of the private namespace: the first query
// waits at the gate, then every query is answered "no such name".
std::string StartHeldDnsServer(ThreadGate& gate) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return kwtest::Errno("DNS server");
  std::thread([s, &gate] {
    for (bool first = true;; first = false) {
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = recvfrom(s, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      if (first) gate.Enter();
      // The header and the question, with the answer flags and no records.
      size_t end = 12;
      while (end < size_t(n) && q[end] != 0) end += q[end] + 1;
      end = std::min(end + 5, size_t(n));
      q[2] = 0x81;               // response, recursion desired
      q[3] = 0x83;               // recursion available, NXDOMAIN
      std::memset(q + 6, 0, 6);  // no answer, authority or additional records
      sendto(s, q, end, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }).detach();
  return std::string();
}

// Connects to kSlowHost with a connection timeout of 1 s while its lookup is
// held, unloads the library, then lets the lookup go on (into the loader,
// as a name-service chain that loads its next module does).
std::string UnloadWhileTheLookupIsHeld(ThreadGate& gate, const std::function<void(const std::string&)>& step) {
  const int threadsBefore = ThreadCount();
  auto lib = std::make_unique<dbxclient::Library>(KW_LIBRARY_PATH);
  {
    dbxclient::Driver driver(*lib);
    dbxclient::Connection conn(driver);
    step("connect");
    const DBXResult rc = conn.Connect({{"HostName", std::string(kSlowHost) + ":5432"},
                                       {"Database", "kwtest"},
                                       {"User_Name", "kw_trust"},
                                       {"Connection Timeout", "1"}});
    if (rc == DBXErrNone || conn.LastMessage().find("Connection timed out") == std::string::npos)
      return "the connect did not time out: " + conn.LastMessage();
    step("wait for the lookup");
    if (!gate.WaitHeld()) return "the lookup never came";
  }
  step("unload");
  lib.reset();
  // Kept while its abandoned connector still runs in it.
  void* kept = dlopen(KW_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (kept == nullptr) return "the library was unmapped under its connector thread";
  dlclose(kept);
  step("release the lookup");
  gate.Release();
  step("wait for the unload");
  // Once the connector is gone, the next unload of the process takes the
  // library away.
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (void* h = dlopen(KW_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(h);
    if (std::chrono::steady_clock::now() > deadline) return "the library stayed loaded";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  step("wait for the connector thread");
  while (ThreadCount() > threadsBefore) {
    if (std::chrono::steady_clock::now() > deadline) return "the connector thread still runs";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::string();
}

// The connector thread is inside getaddrinfo when the caller gives up, closes
// and unloads; there the lookup then loads a name-service module, which
// needs the loader lock that an unloading dlclose holds. The unload must
// return at once, and no code may be unmapped under the thread. Two ways to
// hold the lookup: a DNS server that does not answer yet, in a private
// namespace (where the machine allows one), and a hook in getaddrinfo.
TEST(DbxUnload, UnloadWhileAnAbandonedConnectStillResolvesTheName) {
  const std::pair<const char*, Scenario> cases[] = {
      {"DNS server in a private namespace",
       [](const auto& step) {
         step("make the namespace");
         if (std::string why = EnterResolverNamespace(); !why.empty()) return "skip: " + why;
         auto* gate = new ThreadGate;  // the child ends with _exit, with the lookup maybe still in it
         if (std::string why = StartHeldDnsServer(*gate); !why.empty()) return why;
         return UnloadWhileTheLookupIsHeld(*gate, step);
       }},
      {"hook in getaddrinfo",
       [](const auto& step) {
         g_hookGate = new ThreadGate;
         return UnloadWhileTheLookupIsHeld(*g_hookGate, step);
       }},
  };
  for (const auto& [name, scenario] : cases) {
    const std::string result = RunInChild(scenario);
    if (result.rfind("skip: ", 0) == 0) {
      std::cout << "[ SKIPPED  ] " << name << ": " << result.substr(6) << "\n";
      continue;
    }
    EXPECT_EQ(result, "") << name;
  }
}

// ---- the monitor client's sender, inside its connect when the unload begins ----

ThreadGate* g_connectGate = nullptr;

// The C library's functions behind the hooks below.
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
using EventFd = int (*)(unsigned int, int);
using JoinThread = int (*)(pthread_t, void**);
const EventFd g_nextEventFd = Next<EventFd>("eventfd");
const JoinThread g_nextJoin = Next<JoinThread>("pthread_join");

}  // namespace

// A connect of the library begins with the descriptor that can wake it: the
// first one made by a thread other than the main one (the monitor client's
// sender, in a child process of the test) is held at the connect gate.
extern "C" int eventfd(unsigned int count, int flags) noexcept {
  static std::atomic<bool> taken{false};
  if (g_connectGate != nullptr && gettid() != getpid() && !taken.exchange(true)) g_connectGate->Enter();
  return g_nextEventFd(count, flags);
}

// Joining the held thread, as the library's unload does under the dynamic
// loader's lock, lets it go on first.
extern "C" int pthread_join(pthread_t thread, void** result) {
  if (g_connectGate != nullptr && g_connectGate->Holds(thread)) g_connectGate->Release();
  return g_nextJoin(thread, result);
}

namespace {

// The monitor client's sender has passed its last look at whether the
// library is stopping and is about to connect to the monitor when the unload
// begins; the unload, which holds the dynamic loader's lock, stops the
// sender and joins it. So the sender must connect without the loader (no
// name lookup, no handle on the library, no thread of its own), or the
// unload never returns.
TEST(DbxUnload, UnloadWhileTheMonitorClientConnects) {
  kwtest::LoopbackListener monitor;  // its backlog takes the connect
  kwtest::TestMonitor noServer;      // refuses every connect
  const std::string result = RunInChild([&](const auto& step) -> std::string {
    const int threadsBefore = ThreadCount();
    g_connectGate = new ThreadGate;  // the child ends with _exit
    auto lib = std::make_unique<dbxclient::Library>(KW_LIBRARY_PATH);
    {
      dbxclient::Driver driver(*lib);
      dbxclient::Connection conn(driver);
      conn.EnableTrace();
      step("connect");  // its trace event starts the monitor client
      if (conn.Connect({{"HostName", "127.0.0.1:" + std::to_string(noServer.Port())},
                        {"Database", "kwtest"},
                        {"User_Name", "kw_trust"},
                        {"TraceletHost", "127.0.0.1"},
                        {"TraceletPort", std::to_string(monitor.Port())}}) == DBXErrNone)
        return "the connect did not fail";
      step("wait for the monitor client's connect");
      if (!g_connectGate->WaitHeld()) return "the monitor client never began a connect";
    }
    step("unload");
    lib.reset();
    if (void* still = dlopen(KW_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(still);
      return "the library stayed loaded";
    }
    if (ThreadCount() != threadsBefore) return "a thread of the unloaded library is still running";
    return std::string();
  });
  EXPECT_EQ(result, "");
}

}  // namespace

// ---- a thread that kept a failure message ends while the library unloads ----

namespace {

// Set by a scenario's thread as it leaves its own code for its exit path.
thread_local bool t_exiting = false;
ThreadGate* g_exitGate = nullptr;

bool InDriverLibrary(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "libkelpwire");
}

}  // namespace

// A lock the driver library takes in a thread's exit path holds that thread
// at the exit gate, inside the library's code.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  using Lock = int (*)(pthread_mutex_t*);
  static std::atomic<Lock> next{nullptr};
  Lock lock = next.load(std::memory_order_acquire);
  if (lock == nullptr) {
    lock = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    next.store(lock, std::memory_order_release);
  }
  if (t_exiting && g_exitGate != nullptr && InDriverLibrary(__builtin_return_address(0))) g_exitGate->Enter();
  return lock(mutex);
}

namespace {

// A thread keeps a failure message on a handle (so the library registers
// it) and ends while the library is unloaded. It is held in its exit path
// until the library is unmapped: at a lock the library's own code takes
// there, if any, else at a thread-specific key of the test made after the
// library's (or, in the second case, before it). Released, it ends without
// running code of the library: the process lives on and the library loads
// again.
TEST(DbxUnload, AThreadThatKeptAMessageEndsWhileTheLibraryUnloads) {
  for (const bool heldAfterTheLibrarysKey : {true, false}) {
    const std::string result = RunInChild([&](const auto& step) -> std::string {
      g_exitGate = new ThreadGate;  // the child ends with _exit
      pthread_key_t gateKey{};
      const auto makeGateKey = [&] { return pthread_key_create(&gateKey, [](void*) { g_exitGate->Enter(); }) == 0; };
      if (!heldAfterTheLibrarysKey && !makeGateKey()) return std::string("pthread_key_create");
      step("load");
      auto lib = std::make_unique<dbxclient::Library>(KW_LIBRARY_PATH);
      auto driver = std::make_unique<dbxclient::Driver>(*lib);
      auto conn = std::make_unique<dbxclient::Connection>(*driver);
      std::promise<void> failed, go;
      DBXResult rc = DBXErrNone;
      std::thread thread([&] {
        DBXHandle out = nullptr;
        rc = lib->Api().DBXConnection_GetMetaData(conn->Handle(), &out);
        failed.set_value();
        go.get_future().wait();
        pthread_setspecific(gateKey, &gateKey);
        t_exiting = true;
      });
      step("fail a call in the thread");
      failed.get_future().wait();
      if (rc != DBXErrNotSupported) return "the call did not fail but answered " + std::to_string(rc);
      const bool keyMade = !heldAfterTheLibrarysKey || makeGateKey();
      go.set_value();
      if (!keyMade) return std::string("pthread_key_create");
      step("wait for the thread in its exit");
      if (!g_exitGate->WaitHeld()) return std::string("the thread was never held in its exit");
      step("unload");
      conn.reset();
      driver.reset();
      lib.reset();
      if (void* still = dlopen(KW_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        return std::string("the library stayed loaded");
      }
      step("release the thread");
      g_exitGate->Release();
      thread.join();
      step("load again");
      dbxclient::Library again(KW_LIBRARY_PATH);
      dbxclient::Driver d(again);
      dbxclient::Connection c(d);
      DBXHandle out = nullptr;
      if (again.Api().DBXConnection_GetMetaData(c.Handle(), &out) != DBXErrNotSupported)
        return std::string("the library loaded again does not answer");
      return std::string();
    });
    EXPECT_EQ(result, "") << (heldAfterTheLibrarysKey ? "held after the library's key" : "held before it");
  }
}

}  // namespace
