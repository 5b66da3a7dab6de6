// libFuzzer target: arbitrary bytes as a server's answers to a simple query
// and a fetch under protocol 3.0 and 2.0, and to a prepare under 3.0. Any
// input must end in rows or a clean error, never in a crash, hang, overflow
// or failed internal assertion.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "PostgreSql/Protocol/PgSQLProtocol20.h"
#include "fuzz/FuzzCheck.h"

namespace {

class InputVio : public kw::TCRVio {
public:
  InputVio(const uint8_t* data, size_t size) : FData(data), FSize(size) {}
  void Connect() override {}
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
    // Odd chunk sizes put message boundaries at every place in the buffer.
    size_t n = std::min<size_t>({FSize - FAt, size_t(count), 1 + FAt % 97});
    std::memcpy(buffer + offset, FData + FAt, n);
    FAt += n;
    return int32_t(n);
  }
  int32_t WriteNoWait(const uint8_t*, int32_t, int32_t count) override { return count; }
  int32_t Write(const uint8_t*, int32_t, int32_t count) override { return count; }

private:
  const uint8_t* FData;
  size_t FSize;
  size_t FAt = 0;
};

struct Sink {
  void Fetch(kw::TPgSQLNet& src, int32_t size, void*, int32_t, int32_t field) {
    if (size <= 0) return;
    if (field % 2)
      src.ReadView(size);
    else
      src.FlushReceive(size);
  }
};

void Drive(kw::TPgSQLProtocol& p, const uint8_t* data, size_t size, bool extendedQuery) {
  p.Net().SetVio(std::make_unique<InputVio>(data, size));
  Sink sink;
  auto proc = kw::TFetchFieldProc::Of<&Sink::Fetch>(&sink);
  kwfuzz::Refusable([&] {
    kw::TPgSQLStatement stmt;
    p.ExecuteStmt(&stmt, u"SELECT 1", kw::qtUnknown);
    for (int i = 0; i < 1000 && !stmt.FNoData; ++i) p.FetchStmt(&stmt, 25, nullptr, proc);
    if (!extendedQuery) return;  // protocol 2.0 has no prepare
    kw::TPgSQLStatement prepared;
    p.PrepareStmt(&prepared, u"SELECT $1", kw::qtSelect, {23});
    p.BindExecutePreparedStmt(&prepared, {});
    for (int i = 0; i < 1000 && !prepared.FNoData; ++i) p.FetchStmt(&prepared, 25, nullptr, proc);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kw::TPgSQLProtocol30 p30;
  Drive(p30, data, size, true);
  kw::TPgSQLProtocol20 p20;
  Drive(p20, data, size, false);
  return 0;
}
