// Steps that change what a whole process has (its namespaces, hooks of the
// test) run in a child process; and a network namespace of the test's own,
// where nothing the child sends reaches an address outside it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kwtest {

// Only against hangs: every step ends long before on a loaded machine.
constexpr auto kHangGuard = std::chrono::seconds(45);

// The steps run in a child process, which reports each step on a pipe, so a
// step that hangs is named. Empty when all went well, else what the
// scenario returned ("skip: ..." when what it needs is not available here).
using Scenario = std::function<std::string(const std::function<void(const std::string&)>& step)>;
std::string RunInChild(const Scenario& scenario);

// Moves this (single-threaded) process into a network namespace of its own,
// in a user namespace of its own where the machine allows one: only its
// loopback interface, up. Empty, or why it cannot be made here.
std::string EnterPrivateNetwork();

// what and the text of errno.
std::string Errno(const std::string& what);
// Writes a whole file (created or emptied); false on any failure.
bool WriteFile(const std::string& path, const std::string& text);

}  // namespace kwtest
