/*
 * Builds PostgreSQL protocol 3.0 backend messages as byte strings and runs a scripted fake server.
 * The constructor starts one thread that, for each script in turn, accepts a loopback connection,
 * wraps it in a FakePgConn and runs the script on it. Scripts read frontend messages with polled
 * reads that throw on silence or close, and they answer with pgmsg strings. Each connection's
 * received bytes and the first failure text are stored under FLock, and Join finishes the thread
 * before either is read.
 */
#include "FakePgServer.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kwtest {

namespace pgmsg {

// Integers go out big-endian, so Int16(-1) gives the two bytes 0xff 0xff.
std::string Int16(int v) { return {char((v >> 8) & 0xff), char(v & 0xff)}; }

std::string Int32(int32_t v) {
  // Shifting an unsigned copy keeps negative values well defined: -1, the length of a null column,
  // becomes four 0xff bytes.
  uint32_t u = uint32_t(v);
  return {char(u >> 24), char((u >> 16) & 0xff), char((u >> 8) & 0xff), char(u & 0xff)};
}

std::string Str(std::string_view s) { return std::string(s) + '\0'; }

std::string Msg(char type, std::string_view body) {
  // The length counts its own four bytes but not the type byte, so an empty body gives length 4
  // and five bytes in all.
  return std::string(1, type) + Int32(int32_t(body.size() + 4)) + std::string(body);
}

std::string AuthOk() { return AuthRequest(0); }

std::string AuthRequest(int32_t code, std::string_view data) { return Msg('R', Int32(code) + std::string(data)); }

std::string ParameterStatus(std::string_view name, std::string_view value) { return Msg('S', Str(name) + Str(value)); }

std::string BackendKey(int32_t pid, int32_t key) { return Msg('K', Int32(pid) + Int32(key)); }

std::string Ready(char status) { return Msg('Z', std::string(1, status)); }

std::string RowDescription(const std::vector<std::string>& names, int32_t typeOid) {
  std::string body = Int16(int(names.size()));
  // Each column gets its name, a zero table oid and attribute number, the type oid, size and
  // modifier -1, and format code 0 (text).
  for (const auto& n : names) body += Str(n) + Int32(0) + Int16(0) + Int32(typeOid) + Int16(-1) + Int32(-1) + Int16(0);
  return Msg('T', body);
}

std::string DataRow(const std::vector<const char*>& values) {
  std::string body = Int16(int(values.size()));
  for (const char* v : values) {
    if (!v) {
      // A length of -1 marks NULL, and no value bytes follow it.
      body += Int32(-1);
    } else {
      body += Int32(int32_t(std::strlen(v))) + v;
    }
  }
  return Msg('D', body);
}

std::string CommandComplete(std::string_view tag) { return Msg('C', Str(tag)); }

std::string Error(const std::vector<std::pair<char, std::string>>& fields, char type) {
  std::string body;
  for (const auto& f : fields) body += std::string(1, f.first) + Str(f.second);
  // One more 0 byte after the last field's terminator ends the field list.
  body += '\0';
  return Msg(type, body);
}

std::string StartupDone() {
  return AuthOk() + ParameterStatus("server_version", "15.0") + BackendKey(4242, 777) + Ready();
}

std::string VersionAnswer(std::string_view version) {
  // The temporary string lives until the end of the full expression, so its c_str pointer stays
  // valid while DataRow copies it.
  return RowDescription({"version"}) + DataRow({std::string(version).c_str()}) + CommandComplete("SELECT 1") + Ready();
}

std::string ManyRowsAnswer(std::string_view column, const char* first, const char* rest, int rows) {
  std::string answer = RowDescription({std::string(column)}) + DataRow({first});
  const std::string row = DataRow({rest});
  // The loop starts at 1 because the first row is already in; rows 3 gives one first row, two rest
  // rows and the tag "SELECT 3".
  for (int i = 1; i < rows; ++i) answer += row;
  return answer + CommandComplete("SELECT " + std::to_string(rows)) + Ready();
}

}  // namespace pgmsg

std::string FakePgConn::ReadBytes(size_t n) {
  std::string out;
  // Each read asks only for what is still missing, so bytes of the next message stay in the
  // socket. Five seconds of silence, or end of stream, throws, and the server thread records that
  // as the failure.
  while (out.size() < n) {
    pollfd p{FFd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) throw std::runtime_error("fake server: client sent nothing");
    char buf[65536];
    ssize_t r = read(FFd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) throw std::runtime_error("fake server: client closed");
    out.append(buf, size_t(r));
  }
  // Bytes reach FReceived only once all n have arrived.
  FReceived += out;
  return out;
}

static int32_t BE32(const std::string& s, size_t at) {
  return int32_t(uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
                 uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]));
}

std::string FakePgConn::ReadStartup() {
  // The start-up packet has no type byte: its length counts itself, so a length of 8 leaves 4 body
  // bytes.
  int32_t len = BE32(ReadBytes(4), 0);
  return ReadBytes(size_t(len - 4));
}

char FakePgConn::ReadMessage(std::string* body) {
  std::string head = ReadBytes(5);
  // The length at head[1..4] includes itself but not the type byte at head[0].
  std::string b = ReadBytes(size_t(BE32(head, 1) - 4));
  if (body) *body = b;
  return head[0];
}

std::string FakePgConn::Expect(char type) {
  std::string body;
  // Messages of other types are read and dropped but stay in Received; a client that never sends
  // the type ends in ReadBytes' timeout.
  while (ReadMessage(&body) != type) {}
  return body;
}

void FakePgConn::Send(std::string_view bytes) {
  if (!WriteAll(FFd, bytes.data(), bytes.size())) throw std::runtime_error("fake server: write failed");
}

void FakePgConn::AcceptTrusted(std::string_view version) {
  ReadStartup();
  Send(pgmsg::StartupDone());
  // Whatever simple Query message comes first is taken as the version query; its text is not
  // checked.
  Expect('Q');
  Send(pgmsg::VersionAnswer(version));
}

void FakePgConn::Close() {
  // Setting FFd to -1 makes a second Close do nothing.
  if (FFd >= 0) close(FFd);
  FFd = -1;
}

void FakePgConn::Trickle(std::string_view bytes) {
  for (char b : bytes) {
    Send(std::string_view(&b, 1));
    // After each byte, waits up to 100 ms for the client to close; data the client sends meanwhile
    // is kept and does not stop the trickle.
    if (PeerClosed(100)) return;
  }
}

bool FakePgConn::PeerClosed(int timeoutMs) {
  for (;;) {
    pollfd p{FFd, POLLIN, 0};
    // Returns false on timeout or poll error. Arriving data is appended and the wait restarts with
    // the full timeout, so a client that keeps sending extends the wait.
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t r = read(FFd, buf, sizeof buf);
    if (r <= 0) return true;
    FReceived.append(buf, size_t(r));
  }
}

FakePgServer::FakePgServer(std::vector<Script> scripts) : FScripts(std::move(scripts)) {
  FThread = std::thread([this] {
    for (auto& script : FScripts) {
      // Waits up to 10 seconds per connection; if no client comes, the thread ends and the
      // remaining scripts never run.
      int fd = FListener.Accept(10000);
      if (fd < 0) {
        std::lock_guard<std::mutex> g(FLock);
        if (FFailure.empty()) FFailure = "fake server: no client connected";
        return;
      }
      FakePgConn conn(fd);
      try {
        // Catching here still records this connection's bytes and lets later connections be
        // served; only the first failure text is kept.
        script(conn);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(FLock);
        if (FFailure.empty()) FFailure = e.what();
      }
      {
        std::lock_guard<std::mutex> g(FLock);
        FReceived.push_back(conn.Received());
      }
      conn.Close();
    }
  });
}

FakePgServer::~FakePgServer() { Join(); }

// FJoined keeps the destructor from joining again after a test has already called Join.
std::string FakePgServer::Join() {
  if (!FJoined && FThread.joinable()) FThread.join();
  FJoined = true;
  std::lock_guard<std::mutex> g(FLock);
  return FFailure;
}

std::vector<std::string> FakePgServer::Received() {
  Join();
  std::lock_guard<std::mutex> g(FLock);
  return FReceived;
}

}  // namespace kwtest
