// The frontend message writers, byte for byte (layouts from the protocol's
// message-format documentation), and the lenient field parser.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "PostgreSql/Protocol/PgMessages.h"

using namespace kw;

namespace {

// Each call builds a fresh TPgSQLNet, so the buffer returned holds only what this one writer
// appended and nothing carries over from another case.
std::string Written(const std::function<void(TPgSQLNet&)>& write) {
  TPgSQLNet net;
  write(net);
  const TBytes& b = net.WriteBuffer();
  return std::string(b.begin(), b.end());
}

// The length is passed explicitly because the expected messages contain zero bytes; building the
// string from the pointer alone would stop at the first one.
std::string S(const char* bytes, size_t n) { return std::string(bytes, n); }

}  // namespace

// Each writer's whole output is compared as one string, so a wrong byte, a wrong length field or
// an extra trailing byte all fail the same check.
TEST(PgMessages, FrontendMessagesByteForByte) {
  // A named writer paired with the exact bytes it must produce; the name feeds the trace, so a
  // failure says which message differs.
  struct Case {
    const char* name;
    std::function<void(TPgSQLNet&)> write;
    std::string bytes;
  } cases[] = {
      {"Sync", [](TPgSQLNet& n) { PgWrite::Sync(n); }, S("S\0\0\0\4", 5)},
      {"Flush", [](TPgSQLNet& n) { PgWrite::Flush(n); }, S("H\0\0\0\4", 5)},
      {"CopyDone", [](TPgSQLNet& n) { PgWrite::CopyDone(n); }, S("c\0\0\0\4", 5)},
      {"CopyFail", [](TPgSQLNet& n) { PgWrite::CopyFail(n, "no"); }, S("f\0\0\0\7no\0", 8)},
      {"Parse", [](TPgSQLNet& n) { PgWrite::Parse(n, u"s1", u"SELECT $1", {23}); },
       S("P\0\0\0\x17s1\0SELECT $1\0\0\1\0\0\0\x17", 24)},
      {"Parse without types", [](TPgSQLNet& n) { PgWrite::Parse(n, u"", u"x", {}); }, S("P\0\0\0\x09\0x\0\0\0", 10)},
      {"Describe", [](TPgSQLNet& n) { PgWrite::DescribeStatement(n, u"s1"); }, S("D\0\0\0\x08Ss1\0", 9)},
      {"Execute", [](TPgSQLNet& n) { PgWrite::Execute(n, u"p", 25); }, S("E\0\0\0\x0ap\0\0\0\0\x19", 11)},
      {"Close portal", [](TPgSQLNet& n) { PgWrite::ClosePortal(n, u"p"); }, S("C\0\0\0\x07Pp\0", 8)},
      {"Close statement", [](TPgSQLNet& n) { PgWrite::CloseStatement(n, u"s"); }, S("C\0\0\0\x07Ss\0", 8)},
      {"Password", [](TPgSQLNet& n) { PgWrite::Password(n, "pw"); }, S("p\0\0\0\x07pw\0", 8)},
      {"SASLInitialResponse", [](TPgSQLNet& n) { PgWrite::SASLInitialResponse(n, "M", "ab"); },
       S("p\0\0\0\x0cM\0\0\0\0\x02"
         "ab",
         13)},
      {"SASLResponse", [](TPgSQLNet& n) { PgWrite::SASLResponse(n, "xyz"); }, S("p\0\0\0\x07xyz", 8)},
      {"SSLRequest", [](TPgSQLNet& n) { PgWrite::SSLRequest(n); }, S("\0\0\0\x08\x04\xd2\x16\x2f", 8)},
      {"CancelRequest", [](TPgSQLNet& n) { PgWrite::CancelRequest(n, 7, -1); },
       S("\0\0\0\x10\x04\xd2\x16\x2e\0\0\0\x07\xff\xff\xff\xff", 16)},
      {"StartupMessage", [](TPgSQLNet& n) { PgWrite::StartupMessage(n, u"u", u"", u""); },
       S("\0\0\0\x1a\0\3\0\0user\0u\0database\0\0\0", 26)},
      {"StartupMessage with a client encoding",
       [](TPgSQLNet& n) { PgWrite::StartupMessage(n, u"u", u"", u"", u"UTF8"); },
       S("\0\0\0\x2f\0\3\0\0user\0u\0database\0\0client_encoding\0UTF8\0\0", 47)},
  };
  for (const Case& c : cases) {
    // Without this trace, a mismatch inside the loop would not say which of the cases failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written(c.write), c.bytes);
  }
}

// The shown cases give 0 for every input that is not a whole in-range integer, where a strict
// parser would raise an error.
TEST(PgMessages, LenientIntegers) {
  EXPECT_EQ(PgLenientInt("15"), 15);
  EXPECT_EQ(PgLenientInt("-3"), -3);
  EXPECT_EQ(PgLenientInt(""), 0);
  // Trailing text rejects the whole value, so the result is 0 rather than the leading 1.
  EXPECT_EQ(PgLenientInt("1x"), 0);
  // Twenty digits overflow the integer range; the result is 0, neither wrapped nor clamped.
  EXPECT_EQ(PgLenientInt("99999999999999999999"), 0);
}
