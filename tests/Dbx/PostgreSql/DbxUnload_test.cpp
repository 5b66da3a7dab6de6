// Unloading the driver library after a connect it gave up on: no thread of
// the library may still run once its code is unmapped.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "DbxClient.h"
#include "support/LoopbackListener.h"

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

}  // namespace
