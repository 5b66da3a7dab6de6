// A stand-in for the Tracelet monitor application: a loopback listener that
// parses every byte it receives with a strict parser of the monitor message
// grammar and records the messages per connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kwtest {

struct MonParam {
  std::string Name, DataType, ParamType, Value;
};

// One parsed message; strings are the UTF-8 bytes as received. Fields a
// type does not carry stay at their defaults.
struct MonMessage {
  int32_t Type = 0;  // 1 event, 2 startup, 4 start, 5 end, 6 ping
  int32_t ProcessId = 0;
  int32_t EventType = 0;
  std::string Description;
  std::string ExeName;  // 2
  int32_t EventID = 0;  // 4, 5
  uint32_t Time = 0;    // start or end time
  int32_t ObjectID = 0, ObjectType = 0, ParentID = 0, ParentType = 0;
  std::string ObjectName, ObjectTypeName, ParentName, ParentTypeName, SQL;
  std::vector<MonParam> Params;        // 4, 5
  std::vector<std::string> CallStack;  // 4
  int32_t Failed = 0;                  // 5
  std::string ErrorText;
  int32_t RowsAffected = 0;
};

struct MonConnection {
  std::vector<MonMessage> Messages;
  bool Closed = false;              // the client closed (at a message boundary or not)
  std::vector<std::string> Errors;  // grammar violations; parsing stops at the first
};

// Strict parse of a complete byte sequence. False (with the reason) on an
// unknown type, a negative or oversized count, ill-formed UTF-8, a Failed
// value other than 0 or 1, or a message cut short.
bool ParseMonitorBytes(std::string_view bytes, std::vector<MonMessage>& out, std::string& error);

// The messages of a connection without the pings.
std::vector<MonMessage> WithoutPings(const MonConnection& c);

class TestMonitor {
public:
  enum class Mode {
    Read,   // parse everything
    Stall,  // accept, never read (tiny receive buffer)
  };

  // Reserves a free loopback port (kept bound: connections to it are
  // refused, and no other process takes it); nothing listens until Start.
  TestMonitor();
  ~TestMonitor();
  TestMonitor(const TestMonitor&) = delete;
  TestMonitor& operator=(const TestMonitor&) = delete;

  int Port() const { return FPort; }
  void Start(Mode mode = Mode::Read);
  // Closes the listener and every accepted connection; Start may follow.
  void Stop();

  std::vector<MonConnection> Connections() const;
  // Every grammar violation seen so far, on any connection.
  std::vector<std::string> Errors() const;
  // Waits until pred(connections) holds; false when `timeout` passed first.
  bool WaitFor(const std::function<bool(const std::vector<MonConnection>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int AcceptedCount() const;

private:
  void AcceptLoop(Mode mode);
  void ReadLoop(int fd, size_t index);

  int FPort = 0;
  int FListen = -1;
  bool FRunning = false;
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  bool FStop = false;
  std::vector<MonConnection> FConnections;
  std::vector<int> FSockets;
  std::thread FAcceptThread;
  std::vector<std::thread> FReaders;
};

}  // namespace kwtest
