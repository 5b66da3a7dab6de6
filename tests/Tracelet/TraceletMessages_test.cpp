#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>

#include "Common/Net/CRVioTcp.h"
#include "Tracelet/TraceletMessages.h"
#include "support/TestMonitor.h"

using namespace kw;

namespace {

// Big-endian integer and length-prefixed string, written out by hand.
std::string BE(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string S(std::string_view utf8) { return BE(static_cast<uint32_t>(utf8.size())) + std::string(utf8); }

// A connection that records every Write call instead of sending.
class RecordingVio : public TCRVioTcp {
public:
  RecordingVio() : TCRVioTcp(UString(), 0, ivIPv4) {}
  bool TryConnect() override {
    TCRVio::TryConnect();  // resets the state, connects nothing
    ++Attempts;
    ConnectedTo.emplace_back(Utf16ToUtf8(Host()), Port());
    FUp = ConnectSucceeds;
    return FUp;
  }
  int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count) override {
    Writes.emplace_back(reinterpret_cast<const char*>(buffer) + offset, static_cast<size_t>(count));
    return ShortWrites ? count / 2 : count;
  }
  void CloseConnection() override { FUp = false; }
  bool GetConnected() const override { return FUp; }

  std::string All() const {
    std::string out;
    for (const auto& w : Writes) out += w;
    return out;
  }

  bool ConnectSucceeds = true;
  bool ShortWrites = false;
  int Attempts = 0;
  std::vector<std::pair<std::string, int>> ConnectedTo;
  std::vector<std::string> Writes;

private:
  bool FUp = false;
};

struct Fixture {
  uint32_t now = 1000;
  RecordingVio* vio;
  std::unique_ptr<TSocketMessagePacker> packer;
  Fixture() {
    auto v = std::make_unique<RecordingVio>();
    vio = v.get();
    packer = std::make_unique<TSocketMessagePacker>(std::move(v), [this] { return now; });
  }
  std::string Encode(const TMonitorMessage& msg) {
    vio->Writes.clear();
    EXPECT_TRUE(packer->WriteMessage(msg));
    return vio->All();
  }
};

TEventStartMessage SampleStart() {
  TEventStartMessage m;
  m.EventType = 10;
  m.Description = u"Execute: select 1\r\n";
  m.EventID = 7;
  m.StartTime = 0xFFFFFFFEu;
  m.ObjectID = -2;
  m.ObjectName = u"Cursor (5)";
  m.ObjectType = 4;
  m.ParentID = 9;
  m.ParentName = u"Connection (9)";
  m.ParentType = 1;
  m.SQL = u"select '\u00e9\u20ac\U0001F600'";
  m.Params = {{u"1", u"String[3]", u"IN", u"'abc'"}};
  m.CallStack = {u"a", u""};
  return m;
}

}  // namespace

TEST(TraceletMessages, EncodesEachMessageTypeBigEndian) {
  Fixture f;
  TStartupMessage startup;
  startup.Description = u"QUILLET monitoring is started";
  startup.ExeName = u"p";
  startup.Host = u"never-sent";

  TEventMessage finish;
  finish.EventType = 1;
  finish.Description = u"QUILLET monitoring is finished";
  finish.Index = 42;

  TEventEndMessage end;
  end.EventType = 8;
  end.EventID = 0x01020304;
  end.EndTime = 0x80000000u;
  end.Failed = 1;
  end.RowsAffected = -1;

  // é = 2 bytes, € = 3 bytes, U+1F600 = 4 bytes (a surrogate pair in UTF-16).
  const std::string sql = "select '\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80'";
  struct Case {
    const char* name;
    const TMonitorMessage* msg;
    std::string bytes;
  } cases[] = {
      {"startup", &startup, BE(2) + BE(0) + BE(0) + BE(29) + "QUILLET monitoring is started" + BE(1) + "p"},
      {"finish", &finish, BE(1) + BE(0) + BE(1) + S("QUILLET monitoring is finished")},
      {"failed end with empty error", &end,
       BE(5) + BE(0) + BE(8) + BE(0) + BE(0x01020304) + BE(0x80000000u) + BE(1) + BE(0) + BE(0) + BE(0xFFFFFFFFu)},
      {"start with params and call stack", nullptr,
       BE(4) + BE(0) + BE(10) + S("Execute: select 1\r\n") + BE(7) + BE(0xFFFFFFFEu) + BE(0xFFFFFFFEu) +
           S("Cursor (5)") + BE(4) + BE(0) + BE(9) + S("Connection (9)") + BE(1) + BE(0) + BE(18) + sql + BE(1) +
           S("1") + S("String[3]") + S("IN") + S("'abc'") + BE(2) + S("a") + BE(0)},
  };
  const TEventStartMessage start = SampleStart();
  ASSERT_EQ(sql.size(), 18u);  // 8 + 2 + 3 + 4 + 1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TMonitorMessage& msg = c.msg ? *c.msg : start;
    EXPECT_EQ(f.Encode(msg), c.bytes);
    // Small messages go out in one write.
    EXPECT_EQ(f.vio->Writes.size(), 1u);
    // The independent parser reads the same bytes as exactly one message.
    std::vector<kwtest::MonMessage> parsed;
    std::string error;
    EXPECT_TRUE(kwtest::ParseMonitorBytes(c.bytes, parsed, error)) << error;
    EXPECT_EQ(parsed.size(), 1u);
  }
}

TEST(TraceletMessages, ReadsBackWhatItWrites) {
  // An unpacker over a byte string; Read must consume the grammar exactly.
  struct BytesUnPacker : TMessageUnPacker {
    std::string data;
    size_t pos = 0;
    uint8_t ReadByte() override { return static_cast<uint8_t>(data.at(pos++)); }
    int32_t ReadInteger() override { return static_cast<int32_t>(ReadCardinal()); }
    uint32_t ReadCardinal() override {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v = (v << 8) | ReadByte();
      return v;
    }
    UString ReadString() override {
      const auto n = static_cast<size_t>(ReadInteger());
      std::string s = data.substr(pos, n);
      pos += n;
      return Utf8ToUtf16(s);
    }
  };
  Fixture f;
  const TEventStartMessage start = SampleStart();
  BytesUnPacker in;
  in.data = f.Encode(start).substr(4);  // after the type code
  TEventStartMessage back;
  back.Read(in);
  EXPECT_EQ(in.pos, in.data.size());
  EXPECT_EQ(back.SQL, start.SQL);
  EXPECT_EQ(back.StartTime, start.StartTime);
  EXPECT_EQ(back.ObjectID, start.ObjectID);
  EXPECT_EQ(back.ParentName, start.ParentName);
  ASSERT_EQ(back.Params.size(), 1u);
  EXPECT_EQ(back.Params[0].DataType, u"String[3]");
  EXPECT_EQ(back.CallStack, start.CallStack);
}

TEST(TraceletMessages, LongTextCrossesTheBufferLimitInThreeWrites) {
  Fixture f;
  TEventStartMessage m = SampleStart();
  m.SQL = UString(40000, u'x');
  const std::string all = f.Encode(m);
  ASSERT_EQ(f.vio->Writes.size(), 3u);
  // Everything before the text (its length included), then the first 32768
  // bytes of the text, then the rest with the remaining fields.
  const size_t sqlAt = all.find(std::string(100, 'x'));
  ASSERT_NE(sqlAt, std::string::npos);
  EXPECT_EQ(f.vio->Writes[0].size(), sqlAt);
  EXPECT_EQ(f.vio->Writes[0].substr(sqlAt - 4), BE(40000));
  EXPECT_EQ(f.vio->Writes[1], std::string(32768, 'x'));
  EXPECT_EQ(f.vio->Writes[2].substr(0, 40000 - 32768), std::string(40000 - 32768, 'x'));
  EXPECT_EQ(f.packer->BufferSize(), 32768u);
  std::vector<kwtest::MonMessage> parsed;
  std::string error;
  ASSERT_TRUE(kwtest::ParseMonitorBytes(all, parsed, error)) << error;
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].SQL.size(), 40000u);
  EXPECT_EQ(parsed[0].CallStack.size(), 2u);

  // The buffer stays at its largest size; the next small message is one write.
  f.Encode(SampleStart());
  EXPECT_EQ(f.vio->Writes.size(), 1u);
}

TEST(TraceletMessages, PingIsTheBareTypeCode) {
  Fixture f;
  EXPECT_FALSE(f.packer->CheckActive());  // not connected: nothing sent
  EXPECT_TRUE(f.vio->Writes.empty());
  ASSERT_TRUE(f.packer->Open());
  EXPECT_TRUE(f.packer->CheckActive());
  ASSERT_EQ(f.vio->Writes.size(), 1u);
  EXPECT_EQ(f.vio->Writes[0], BE(6));
}

TEST(TraceletMessages, WriteFailureClosesAndIsSwallowed) {
  Fixture f;
  ASSERT_TRUE(f.packer->Open());
  f.vio->ShortWrites = true;
  EXPECT_FALSE(f.packer->WriteMessage(SampleStart()));
  EXPECT_FALSE(f.packer->IsActive());
  EXPECT_FALSE(f.packer->CheckActive());
  // After a reconnect the next message starts clean (no leftover bytes).
  f.vio->ShortWrites = false;
  ASSERT_TRUE(f.packer->Open());
  TEventMessage e;
  EXPECT_EQ(f.Encode(e), BE(1) + BE(0) + BE(0) + BE(0));
}

TEST(TraceletMessages, OpenDefaultsAndReconnectPause) {
  Fixture f;
  f.vio->ConnectSucceeds = false;
  EXPECT_FALSE(f.packer->Open());
  ASSERT_EQ(f.vio->ConnectedTo.size(), 1u);
  EXPECT_EQ(f.vio->ConnectedTo[0], std::make_pair(std::string("localhost"), 1000));

  // Elapsed time is taken modulo 2^32: the pause holds across the wrap.
  struct Step {
    uint32_t now;
    bool tries;
  };
  const uint32_t failedAt = 0xFFFFF000u;
  f.now = failedAt;
  EXPECT_FALSE(f.packer->Open());
  const Step steps[] = {
      {failedAt + 1, false},
      {0x00000100u, false},  // 4352 ms later, past the wrap
      {failedAt + 4999u, false},
      {failedAt + 5000u, true},  // 0x00000388
  };
  int attempts = f.vio->Attempts;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    f.now = s.now;
    EXPECT_FALSE(f.packer->Open());
    if (s.tries) ++attempts;
    EXPECT_EQ(f.vio->Attempts, attempts);
  }
  // A success clears the pause; a host and port given are used as they are.
  f.now += 5000;
  f.vio->ConnectSucceeds = true;
  f.packer->Host = u"127.0.0.1";
  f.packer->Port = 4321;
  EXPECT_TRUE(f.packer->Open());
  EXPECT_EQ(f.vio->ConnectedTo.back(), std::make_pair(std::string("127.0.0.1"), 4321));
}

TEST(TraceletMessages, SendTimeoutKeepsMilliseconds) {
  kwtest::TestMonitor monitor;
  monitor.Start();
  struct Case {
    uint32_t ms;
    long sec, usec;
  } cases[] = {{250, 0, 250000}, {1500, 1, 500000}, {1000, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    TSocketMessagePacker packer;
    packer.Host = u"127.0.0.1";
    packer.Port = monitor.Port();
    packer.SendTimeout = c.ms;
    // An attempt is bounded by the send timeout, which a loopback connect on
    // a loaded machine can exceed: try again, without the reconnect pause,
    // until the monitor accepts.
    packer.ReconnectTimeout = 0;
    bool open = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !open && std::chrono::steady_clock::now() < until;)
      open = packer.Open();
    ASSERT_TRUE(open);
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(packer.Vio().GetSocket(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, c.sec);
    // The kernel keeps the value in jiffies; allow its rounding.
    EXPECT_NEAR(static_cast<double>(tv.tv_usec), static_cast<double>(c.usec), 10000.0);
  }
}

TEST(TraceletMessages, CallStackItemHasOneParent) {
  TCallStackItem root(u"root"), other(u"other");
  auto* child = new TCallStackItem(u"child");
  child->SetParent(&root);
  child->SetParent(&root);  // same parent again: nothing changes
  ASSERT_EQ(root.Childs().size(), 1u);
  EXPECT_EQ(root.Childs()[0].get(), child);
  EXPECT_EQ(child->Parent(), &root);
  EXPECT_THROW(child->SetParent(&other), EAssertionFailed);
  EXPECT_TRUE(other.Childs().empty());
}

TEST(TestMonitorParser, RejectsWhatTheGrammarDoesNot) {
  struct Case {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"unknown type 3", BE(3)},
      {"cut inside a string", BE(1) + BE(0) + BE(1) + BE(5) + "ab"},
      {"negative length", BE(1) + BE(0) + BE(1) + BE(0xFFFFFFFFu)},
      {"Failed 2", BE(5) + BE(0) + BE(5) + BE(0) + BE(1) + BE(0) + BE(2) + BE(0) + BE(0) + BE(0)},
      {"ill-formed UTF-8", BE(1) + BE(0) + BE(1) + S("\xC3(")},
      {"half an integer", BE(6) + std::string(2, '\0')},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    std::vector<kwtest::MonMessage> out;
    std::string error;
    EXPECT_FALSE(kwtest::ParseMonitorBytes(c.bytes, out, error));
  }
  std::vector<kwtest::MonMessage> out;
  std::string error;
  EXPECT_TRUE(kwtest::ParseMonitorBytes(BE(6) + BE(6), out, error));
  EXPECT_EQ(out.size(), 2u);
}
