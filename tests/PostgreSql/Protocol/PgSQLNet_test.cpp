// The wire reader/writer over a scripted connection: byte order, strings
// split across refills, length blocks, bounds and transfer failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PostgreSql/Protocol/PgError.h"
#include "PostgreSql/Protocol/PgSQLNet.h"

using namespace kw;

namespace {

// Delivers a byte string in chunks of the given sizes, then end of stream.
class ChunkVio : public TCRVio {
public:
  std::string data;
  std::vector<size_t> chunks;  // cycled; empty: everything at once
  size_t at = 0, next = 0;
  std::string written;
  int32_t acceptWrites = -1;  // -1: all
  int reads = 0;

  void Connect() override {}
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
    ++reads;
    ClearLastError();
    if (at >= data.size()) return 0;
    size_t n = chunks.empty() ? data.size() - at : chunks[next++ % chunks.size()];
    n = std::min({n, data.size() - at, size_t(count)});
    std::memcpy(buffer + offset, data.data() + at, n);
    at += n;
    return int32_t(n);
  }
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override {
    int32_t n = acceptWrites < 0 ? count : std::min(acceptWrites, count);
    if (n == 0) {
      SetLastError(u"broken pipe", 32);
      return 0;
    }
    written.append(reinterpret_cast<const char*>(buffer) + offset, size_t(n));
    return n;
  }
  int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count) override {
    return WriteNoWait(buffer, offset, count);
  }
};

ChunkVio* Attach(TPgSQLNet& net, std::string data, std::vector<size_t> chunks = {}) {
  auto vio = std::make_unique<ChunkVio>();
  vio->data = std::move(data);
  vio->chunks = std::move(chunks);
  ChunkVio* raw = vio.get();
  net.SetVio(std::move(vio));
  return raw;
}

}  // namespace

TEST(PgSQLNet, BigEndianReadsAndWrites) {
  TPgSQLNet net;
  net.WriteInt32(-1);
  net.WriteWord(0xFFFE);
  net.WriteInt64(0x0102030405060708);
  net.WriteDouble(1.5);
  net.WriteSingle(-2.0f);
  EXPECT_EQ(std::string(net.WriteBuffer().begin(), net.WriteBuffer().end()),
            std::string("\xFF\xFF\xFF\xFF\xFF\xFE\x01\x02\x03\x04\x05\x06\x07\x08"
                        "\x3F\xF8\x00\x00\x00\x00\x00\x00\xC0\x00\x00\x00",
                        26));
  ChunkVio* vio = Attach(net, std::string(net.WriteBuffer().begin(), net.WriteBuffer().end()));
  (void)vio;
  EXPECT_EQ(net.ReadInt32(), -1);
  EXPECT_EQ(net.ReadInt16(), -2);
  EXPECT_EQ(net.ReadInt64(), 0x0102030405060708);
  EXPECT_EQ(net.ReadDouble(), 1.5);
  EXPECT_EQ(net.ReadSingle(), -2.0f);
}

// Every split point of the stream: values straddling a refill come back whole.
TEST(PgSQLNet, ValuesSplitAcrossRefills) {
  const std::string stream =
      std::string("hello world\0", 12) + "\x12\x34\x56\x78" + "\x01\x02\x03\x04\x05\x06\x07\x08" + "abc";
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    TPgSQLNet net;
    Attach(net, stream, {chunk});
    EXPECT_EQ(net.ReadString(-1), u"hello world") << chunk;
    EXPECT_EQ(net.ReadInt32(), 0x12345678) << chunk;
    EXPECT_EQ(net.ReadInt64(), 0x0102030405060708) << chunk;
    EXPECT_EQ(net.ReadAnsiString(3), "abc") << chunk;
  }
}

TEST(PgSQLNet, CountedAndTerminatedStrings) {
  TPgSQLNet net;
  Attach(net, std::string("abc\0abc\0rest", 12));
  EXPECT_EQ(net.ReadString(0), u"");
  EXPECT_EQ(net.ReadString(-1), u"abc");
  EXPECT_EQ(net.ReadString(3), u"abc");
  EXPECT_EQ(net.ReadByte(), 0);  // a counted read leaves the terminator
  char buf[8];
  EXPECT_THROW(net.ReadAnsiString(buf, 4, 4, true), ERangeError);  // 4 + NUL do not fit
  // A counted read takes exactly its bytes, a zero byte among them too, so
  // the next read starts after the value.
  TPgSQLNet net2;
  Attach(net2, std::string("ab\0cdX", 6));
  EXPECT_EQ(net2.ReadAnsiString(5), std::string("ab\0cd", 5));
  EXPECT_EQ(net2.ReadAnsiChar(), 'X');
}

TEST(PgSQLNet, NestedSizeBlocks) {
  TPgSQLNet net;
  net.WriteByte('M');
  net.EnterSizeBlock();
  net.WriteBytes("ab", 0, 2);
  net.EnterSizeBlock();
  net.WriteBytes("xyz", 0, 3);
  net.LeaveSizeBlock(false);  // inner: 3, without itself
  net.LeaveSizeBlock(true);   // outer: 4 + 2 + 4 + 3
  EXPECT_EQ(std::string(net.WriteBuffer().begin(), net.WriteBuffer().end()), std::string("M\0\0\0\x0D"
                                                                                         "ab\0\0\0\x03xyz",
                                                                                         14));
}

TEST(PgSQLNet, FlushAndShortWrite) {
  TPgSQLNet net;
  ChunkVio* vio = Attach(net, "");
  EXPECT_FALSE(net.FlushSend());
  net.WriteAnsiString("hello");
  EXPECT_TRUE(net.FlushSend());
  EXPECT_EQ(vio->written, std::string("hello\0", 6));
  EXPECT_EQ(net.GetWriteBufferSize(), 0);
  vio->acceptWrites = 0;
  net.WriteAnsiString("more data");
  try {
    net.FlushSend();
    ADD_FAILURE() << "short write passed";
  } catch (const EPgError& e) {
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_EQ(e.ErrorCode(), 32);
  }
  // Never sent again: part of it already went out.
  EXPECT_EQ(net.GetWriteBufferSize(), 0);
}

TEST(PgSQLNet, EndOfStreamIsFatal) {
  TPgSQLNet net;
  Attach(net, "ab");
  EXPECT_EQ(net.ReadWord(), 0x6162);
  try {
    net.ReadByte();
    ADD_FAILURE() << "read past the end";
  } catch (const EPgError& e) {
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_EQ(e.ErrorCode(), 0);
  }
}

// Reads never pass a limit; a view covers exactly the bytes asked for.
TEST(PgSQLNet, LimitsBoundEveryRead) {
  TPgSQLNet net;
  Attach(net, std::string("abcdefgh\0", 9), {3});
  int64_t outer = net.PushLimit(4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(net.ReadView(4)), 4), "abcd");
  EXPECT_THROW(net.ReadByte(), EPgError);
  net.PopLimit(outer);
  TPgSQLNet net2;
  Attach(net2, std::string("abcdefgh\0", 9), {3});
  net2.PushLimit(4);
  EXPECT_THROW(net2.ReadString(-1), EPgError);  // the terminator lies past the limit
  TPgSQLNet net3;
  Attach(net3, "abcdefgh");
  net3.PushLimit(4);
  char buf[8];
  EXPECT_THROW(net3.ReadBytes(buf, 0, 5), EPgError);
  EXPECT_THROW(net3.PushLimit(5), EPgError);
}

// One receive call per 64 KiB: small reads are served from the buffer.
TEST(PgSQLNet, BuffersReceives) {
  TPgSQLNet net;
  ChunkVio* vio = Attach(net, std::string(1 << 20, 'x'));
  for (int i = 0; i < (1 << 20) / 4; ++i) net.ReadInt32();
  EXPECT_EQ(vio->reads, 16);
}

// An ErrorResponse is read in one piece within its length, whatever the
// receive calls deliver: its fields come whole, and the bytes beyond the
// receive buffer are held once (a message of megabytes is not copied again
// field by field).
TEST(PgSQLNet, AnErrorsFieldsComeFromOneCopyOfItsBody) {
  const std::string message(300000, 'm'), detail(100000, 'd');
  std::string body = std::string("SERROR") + '\0' + "C22P02" + '\0' + 'M' + message + '\0' + 'D' + detail + '\0';
  body += '\0';
  for (std::vector<size_t> chunks : {std::vector<size_t>{}, {1000}, {7, 65536, 3}}) {
    SCOPED_TRACE(chunks.empty() ? 0 : chunks[0]);
    TPgSQLNet net;
    Attach(net, body + "Z", chunks);
    const int64_t outer = net.PushLimit(int64_t(body.size()));
    std::unique_ptr<EPgError> e = PgReadErrorFields(net);
    EXPECT_EQ(net.Position(), int64_t(body.size()));
    net.PopLimit(outer);
    EXPECT_EQ(net.ReadAnsiChar(), 'Z');
    EXPECT_EQ(e->SqlState(), u"22P02");
    EXPECT_EQ(e->Message(), Utf8ToUtf16(message));
    EXPECT_EQ(e->DetailMsg(), Utf8ToUtf16(detail));
    EXPECT_LE(net.ScratchCapacity(), body.size());
  }
}
