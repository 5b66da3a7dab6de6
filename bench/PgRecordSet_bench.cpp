// Rows through the provider's record set: a 1,000,000-row result of 7
// columns (int4, int8, float8, text, numeric, timestamp, bool) read with
// FetchAll on and off, on the simple road (text values) and the extended
// road (binary values), next to the protocol-only receive of the same query.
// Reports rows per second and the peak memory the reading added (resident
// set high-water mark, reset before each run). Needs the test cluster
// (KW_PGHOST, KW_PGPORT); KW_BENCH_ROWS changes the row count.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "Platform/LibInit.h"
#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "PostgreSql/Provider/PgSQLConnection.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"

namespace {
std::atomic<int64_t> gAllocs{0};  // operator new
std::atomic<int64_t> gHeap{0};    // every heap allocation (malloc and friends, operator new too)
}  // namespace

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

// The C allocator counted too (BLOB pieces and string-heap pages come from
// it); glibc's own entry points do the work.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t n) {
  gHeap.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  gHeap.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  gHeap.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
  gHeap.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}
}

namespace {

const char kQuery[] =
    "SELECT g, g::int8 * 3, g / 7.0::float8, 'row ' || g, (g / 3.0)::numeric(12,2), "
    "timestamp '2024-01-01' + g * interval '1 second', g % 2 = 0 FROM generate_series(1, $ROWS) g";

std::string QueryFor(int64_t rows) {
  std::string q = kQuery;
  q.replace(q.find("$ROWS"), 5, std::to_string(rows));
  return q;
}

const char* Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Resident memory in kB: the current size or the high-water mark.
int64_t StatusKb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string(field).size());
  return 0;
}

// Starts a new high-water mark at the current size; returns that size.
int64_t ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKb("VmRSS:");
}

bool HaveCluster(benchmark::State& state) {
  if (std::getenv("KW_PGPORT")) {
    if (!kw::LibraryInitialized()) kw::LibraryInitialize();
    return true;
  }
  state.SkipWithError("no test cluster (KW_PGPORT)");
  return false;
}

std::unique_ptr<kw::TPgSQLConnection> Connect(kw::TProtocolVersion pv) {
  auto c = kw::CRCreate<kw::TPgSQLConnection>();
  c->SetProp(kw::propEnableFMTBCD, kw::Variant(true));
  c->SetProp(kw::propUseUnicode, kw::Variant(true));
  c->SetServer(kw::Utf8ToUtf16(Env("KW_PGHOST", "127.0.0.1")));
  c->SetUsername(u"kw_trust");
  c->SetProp(kw::propDatabase, kw::Variant(kw::UString(u"kwtest")));
  c->SetProp(kw::propPort, kw::Variant(int32_t(std::atoi(Env("KW_PGPORT", "0")))));
  c->SetProp(kw::propSchema, kw::Variant(kw::UString(u"public")));
  c->SetProp(kw::propProtocolVersion, kw::Variant(int32_t(pv)));
  c->Connect(kw::UString());
  return c;
}

struct Sink {
  int64_t bytes = 0;
  void Fetch(kw::TPgSQLNet& src, int32_t size, void*, int32_t, int32_t) {
    if (size > 0) bytes += int64_t(src.ReadStringView(size).size());
  }
};

// Fixed-size columns only: reading them must not allocate per value.
const char kFixedQuery[] =
    "SELECT g, g::int8 * 3, g / 7.0::float8, (g / 3.0)::numeric(12,2), "
    "timestamp '2024-01-01' + g * interval '1 second', g % 2 = 0 FROM generate_series(1, $ROWS) g";

void Report(benchmark::State& state, int64_t rows, int64_t peakKb, int64_t allocs, int64_t heap) {
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MB"] = double(peakKb) / 1024.0;
  state.counters["news/row"] = double(allocs) / double(rows);
  state.counters["heap/row"] = double(heap) / double(rows);
}

void BM_ProtocolOnly(benchmark::State& state) {
  if (!HaveCluster(state)) return;
  auto c = Connect(kw::pvAuto);
  kw::TPgSQLProtocol* p = c->GetProtocol();
  const int64_t rows = state.range(0);
  const kw::UString sql = kw::Utf8ToUtf16(QueryFor(rows));
  int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t base = ResetPeak();
    state.ResumeTiming();
    kw::TPgSQLStatement stmt;
    Sink sink;
    auto proc = kw::TFetchFieldProc::Of<&Sink::Fetch>(&sink);
    p->ExecuteStmt(&stmt, sql, kw::qtUnknown);
    int64_t got = 0;
    while (!stmt.FNoData) got += p->FetchStmt(&stmt, 1000, nullptr, proc);
    if (got != rows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(sink.bytes);
    state.PauseTiming();
    peak = std::max(peak, StatusKb("VmHWM:") - base);
    state.ResumeTiming();
  }
  Report(state, rows, peak, 0, 0);
}

// Opens the query and reads every row into a record buffer.
void ReadThroughRecordSet(benchmark::State& state, kw::TProtocolVersion pv, bool fetchAll, bool prepared,
                          const char* query = kQuery) {
  if (!HaveCluster(state)) return;
  auto c = Connect(pv);
  const int64_t rows = state.range(0);
  std::string text = query;
  text.replace(text.find("$ROWS"), 5, std::to_string(rows));
  const kw::UString sql = kw::Utf8ToUtf16(text);
  int64_t peak = 0, allocs = 0, heap = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t base = ResetPeak();
    state.ResumeTiming();
    auto rs = kw::CRCreate<kw::TPgSQLRecordSet>();
    rs->SetConnection(c.get());
    rs->SetProp(kw::propFlatBuffers, kw::Variant(false));
    rs->SetProp(kw::propFetchAll, kw::Variant(fetchAll));
    rs->SetSQL(sql);
    if (prepared) rs->Prepare();
    const int64_t a0 = gAllocs.load(), h0 = gHeap.load();
    rs->Open();
    void* buf = nullptr;
    rs->AllocRecBuf(buf);
    int64_t got = 0;
    for (;;) {
      rs->GetNextRecord(buf);
      if (rs->GetEOF()) break;
      ++got;
    }
    state.PauseTiming();
    allocs = gAllocs.load() - a0;
    heap = gHeap.load() - h0;
    peak = std::max(peak, StatusKb("VmHWM:") - base);
    state.ResumeTiming();
    rs->FreeRecBuf(buf);
    rs->Close();
    if (got != rows) state.SkipWithError("row count");
  }
  Report(state, rows, peak, allocs, heap);
}

void BM_RecordSet_FetchAll_Text(benchmark::State& s) { ReadThroughRecordSet(s, kw::pvAuto, true, false); }
void BM_RecordSet_Blocks_Text(benchmark::State& s) { ReadThroughRecordSet(s, kw::pvAuto, false, false); }
void BM_RecordSet_FetchAll_Binary(benchmark::State& s) { ReadThroughRecordSet(s, kw::pv30, true, true); }
void BM_RecordSet_Blocks_Binary(benchmark::State& s) { ReadThroughRecordSet(s, kw::pv30, false, true); }
void BM_RecordSet_FixedOnly_Text(benchmark::State& s) { ReadThroughRecordSet(s, kw::pvAuto, true, false, kFixedQuery); }
void BM_RecordSet_FixedOnly_Binary(benchmark::State& s) { ReadThroughRecordSet(s, kw::pv30, true, true, kFixedQuery); }

void Rows(benchmark::internal::Benchmark* b) {
  b->Arg(std::atoll(Env("KW_BENCH_ROWS", "1000000")))->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}

BENCHMARK(BM_ProtocolOnly)->Apply(Rows);
BENCHMARK(BM_RecordSet_FetchAll_Text)->Apply(Rows);
BENCHMARK(BM_RecordSet_Blocks_Text)->Apply(Rows);
BENCHMARK(BM_RecordSet_FetchAll_Binary)->Apply(Rows);
BENCHMARK(BM_RecordSet_Blocks_Binary)->Apply(Rows);
BENCHMARK(BM_RecordSet_FixedOnly_Text)->Apply(Rows);
BENCHMARK(BM_RecordSet_FixedOnly_Binary)->Apply(Rows);

}  // namespace
