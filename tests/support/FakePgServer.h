// A scripted PostgreSQL server on a loopback port: a test thread accepts
// connections and runs a script per connection that reads what the client
// sent and answers with hand-made backend messages (also malformed ones).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackListener.h"

namespace kwtest {

// Backend message bytes.
namespace pgmsg {
std::string Int16(int v);
std::string Int32(int32_t v);
std::string Str(std::string_view s);  // bytes and a 0 byte
// Type byte, Int32 length counting itself, body (protocol 3.0).
std::string Msg(char type, std::string_view body);
std::string AuthOk();
std::string AuthRequest(int32_t code, std::string_view data = {});
std::string ParameterStatus(std::string_view name, std::string_view value);
std::string BackendKey(int32_t pid, int32_t key);
std::string Ready(char status = 'I');
// Text columns of type text (oid 25).
std::string RowDescription(const std::vector<std::string>& names, int32_t typeOid = 25);
// nullptr entries are NULL.
std::string DataRow(const std::vector<const char*>& values);
std::string CommandComplete(std::string_view tag);
// ErrorResponse/NoticeResponse from (field code, value) pairs.
std::string Error(const std::vector<std::pair<char, std::string>>& fields, char type = 'E');
// Trust start-up answer: AuthOk, parameters, key, Ready.
std::string StartupDone();
// The answer to "SELECT VERSION()" with the given text, then Ready.
std::string VersionAnswer(std::string_view version = "PostgreSQL 15.0 on fake");
// A one-column text result of rows rows, first then rest in each row after
// it, then Ready.
std::string ManyRowsAnswer(std::string_view column, const char* first, const char* rest, int rows);
}  // namespace pgmsg

// One accepted client connection, seen from the server script.
class FakePgConn {
public:
  explicit FakePgConn(int fd) : FFd(fd) {}
  // The start-up packet (or SSLRequest/CancelRequest) body after its length.
  std::string ReadStartup();
  // One frontend message (3.0): its type; body in *body.
  char ReadMessage(std::string* body = nullptr);
  // Reads messages until one of the given type; returns its body.
  std::string Expect(char type);
  std::string ReadBytes(size_t n);
  void Send(std::string_view bytes);
  // Standard trust start-up: reads the start-up packet and answers it,
  // then answers the version query.
  void AcceptTrusted(std::string_view version = "PostgreSQL 15.0 on fake");
  void Close();
  bool Closed() const { return FFd < 0; }
  // Everything the client sent on this connection.
  const std::string& Received() const { return FReceived; }
  // True when the client closed its side (a read sees end of stream) within timeoutMs.
  bool PeerClosed(int timeoutMs = 3000);
  // Sends bytes one at a time, a tenth of a second apart, until the client
  // has gone (or, only as a guard against a client that never gives up, all
  // of them).
  void Trickle(std::string_view bytes);

private:
  int FFd;
  std::string FReceived;
};

class FakePgServer {
public:
  using Script = std::function<void(FakePgConn&)>;
  // Runs scripts[i] for the i-th accepted connection.
  explicit FakePgServer(std::vector<Script> scripts);
  explicit FakePgServer(Script script) : FakePgServer(std::vector<Script>{std::move(script)}) {}
  ~FakePgServer();
  int Port() const { return FListener.Port(); }
  // Waits for the scripts to end; returns the first failure text (empty: none).
  std::string Join();
  // Bytes each connection received, in order.
  std::vector<std::string> Received();

private:
  LoopbackListener FListener;
  std::vector<Script> FScripts;
  std::thread FThread;
  std::mutex FLock;
  std::vector<std::string> FReceived;
  std::string FFailure;
  bool FJoined = false;
};

}  // namespace kwtest
