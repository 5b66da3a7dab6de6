// Receiving rows through the protocol client: a one-million-row text result
// from generate_series, counting bytes received and heap allocations made
// while the rows arrive. Needs the test cluster (KW_PGHOST, KW_PGPORT).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "PostgreSql/Protocol/PgSQLProtocol.h"

namespace {
std::atomic<int64_t> gAllocs{0};
}

// Counting replacements of the global allocator; GCC cannot see that these
// free() calls pair with the malloc() in operator new below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

struct Sink {
  int64_t bytes = 0;
  void Fetch(kw::TPgSQLNet& src, int32_t size, void*, int32_t, int32_t) {
    if (size > 0) bytes += src.ReadStringView(size).size();
  }
};

void BM_GenerateSeriesText(benchmark::State& state) {
  const char* port = std::getenv("KW_PGPORT");
  const char* host = std::getenv("KW_PGHOST");
  if (!port) {
    state.SkipWithError("no test cluster (KW_PGPORT)");
    return;
  }
  kw::TPgSQLProtocol30 p;
  p.Connect(kw::Utf8ToUtf16(host ? host : "127.0.0.1"), std::atoi(port), 10, u"kwtest", u"kw_trust", u"", u"",
            kw::ivIPv4);
  const int64_t rows = state.range(0);
  int64_t allocs = 0, received = 0;
  for (auto _ : state) {
    kw::TPgSQLStatement stmt;
    Sink sink;
    auto proc = kw::TFetchFieldProc::Of<&Sink::Fetch>(&sink);
    int64_t pos0 = p.Net().Position();
    p.ExecuteStmt(&stmt, u"SELECT g::text FROM generate_series(1, " + kw::Utf8ToUtf16(std::to_string(rows)) + u") g",
                  kw::qtUnknown);
    int64_t a0 = gAllocs.load();
    int64_t got = 0;
    while (!stmt.FNoData) got += p.FetchStmt(&stmt, 1000, nullptr, proc);
    allocs = gAllocs.load() - a0;
    received = p.Net().Position() - pos0;
    if (got != rows) state.SkipWithError("row count");
  }
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = double(received);
  state.counters["allocs_while_fetching"] = double(allocs);
  p.Disconnect();
}

BENCHMARK(BM_GenerateSeriesText)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
