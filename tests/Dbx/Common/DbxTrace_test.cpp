// The connect line of the trace, without a server: in a child process in a
// network namespace of the test's own, where a host name's lookup reaches
// nothing outside it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "DbxClient.h"
#include "support/PrivateNetwork.h"
#include "support/TestMonitor.h"

namespace {

// A connection option that carries a password, or names one, is masked on
// the Connect line (and the Disconnect line after it), to the callback and
// to the monitor alike: a URI with a password or a connection string given
// as the host (or the user). Other values are shown as given.
TEST(DbxTrace, OptionsThatCanCarryAPasswordAreMaskedOnTheConnectLine) {
  const struct {
    std::string host, user;
    std::string shown;  // the Connect line
  } cases[] = {
      {"postgresql://bob:S3cr3t@127.0.0.1:5432/kwtest", "bob", "Connect: user \"bob\", server \"********\""},
      {"host=127.0.0.1 password=S3cr3t", "bob", "Connect: user \"bob\", server \"********\""},
      {"127.0.0.1:1", "postgres://bob:S3cr3t@h", "Connect: user \"********\", server \"127.0.0.1\""},
      {"127.0.0.1:1", "bob", "Connect: user \"bob\", server \"127.0.0.1\""},
  };
  const std::string result = kwtest::RunInChild([&](const auto& step) -> std::string {
    step("make the namespace");
    if (std::string why = kwtest::EnterPrivateNetwork(); !why.empty()) return "skip: " + why;
    kwtest::TestMonitor monitor;
    monitor.Start();
    dbxclient::Library lib(KW_LIBRARY_PATH);
    dbxclient::Driver driver(lib);
    std::vector<std::string> lines;
    for (const auto& c : cases) {
      step("connect to " + c.host);
      dbxclient::Connection conn(driver);
      conn.EnableTrace();
      // The monitor client drops events until its first connect is made.
      for (int i = 0; i < 50 && (lines.empty() || monitor.Connections().empty()); ++i) {
        if (conn.Connect({{"HostName", c.host},
                          {"Database", "kwtest"},
                          {"User_Name", c.user},
                          {"Password", "kwpass"},
                          {"Connection Timeout", "5"},
                          {"TraceletHost", "127.0.0.1"},
                          {"TraceletPort", std::to_string(monitor.Port())}}) == DBXErrNone)
          return "connected to " + c.host;
        lines.push_back(conn.TraceEvents().back().Text);
        if (lines.back() != c.shown) return "shown: " + lines.back();
        for (const auto& e : conn.TraceEvents())
          if (e.Text.find("S3cr3t") != std::string::npos) return "shown: " + e.Text;
        monitor.WaitFor([](const auto& cs) { return !cs.empty(); }, std::chrono::milliseconds(100));
      }
    }
    step("wait for the monitor");
    const auto heard = [&](const std::vector<kwtest::MonConnection>& cs) {
      size_t starts = 0;
      for (const auto& mc : cs)
        for (const auto& m : mc.Messages) starts += m.Type == 4;
      return starts >= std::size(cases);
    };
    if (!monitor.WaitFor(heard)) return "the monitor did not get every connect";
    for (const auto& mc : monitor.Connections())
      for (const auto& m : kwtest::WithoutPings(mc)) {
        if (m.Description.find("S3cr3t") != std::string::npos) return "the monitor got: " + m.Description;
        if (m.Type != 4 || m.Description.rfind("Connect:", 0) != 0) continue;
        bool expected = false;
        for (const auto& c : cases) expected = expected || m.Description == c.shown;
        if (!expected) return "the monitor got: " + m.Description;
      }
    return std::string();
  });
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result.substr(6);
  EXPECT_EQ(result, "");
}

}  // namespace
