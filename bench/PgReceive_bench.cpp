// The receive path: a 1,000,000-row result of 7 text columns read through the
// protocol client and, on the same server in the same run, through libpq, over
// plain TCP and over TLS. Needs the test cluster (KW_PGHOST, KW_PGPORT,
// KW_PGCERTS). Instructions per row: bench/callgrind_receive.sh.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <string>

#include "Common/Net/CRSSLOptions.h"
#include "Platform/LibInit.h"
#include "PostgreSql/Protocol/PgSQLProtocol.h"

namespace {

// Compares how fast the kw protocol client and libpq receive rows from one server, each over plain
// TCP and over TLS. Both run a seven-column generate_series query with the row count substituted
// for $ROWS. Each variant connects once, runs the query once per iteration, skips with an error if
// the row count differs, and reports rows per second. The kw path streams values into a Sink
// callback, while the libpq path walks the returned result.
const char kQuery[] =
    "SELECT g, g::int8 * 3, 'row ' || g, g % 2 = 0, g / 7.0::float8, (g / 3.0)::numeric(12,2), "
    "timestamp '2024-01-01' + g * interval '1 second' FROM generate_series(1, $ROWS) g";

std::string QueryFor(int64_t rows) {
  std::string q = kQuery;
  // Five is the length of the placeholder, so QueryFor(1000) yields generate_series(1, 1000).
  q.replace(q.find("$ROWS"), 5, std::to_string(rows));
  return q;
}

const char* Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

struct Sink {
  int64_t bytes = 0;
  void Fetch(kw::TPgSQLNet& src, int32_t size, void*, int32_t, int32_t) {
    if (size > 0) bytes += int64_t(src.ReadStringView(size).size());
  }
};

void ReceiveKw(benchmark::State& state, kw::_TSSLMode ssl) {
  if (!std::getenv("KW_PGPORT")) {
    state.SkipWithError("no test cluster (KW_PGPORT)");
    return;
  }
  // Initialization runs only if nothing earlier in the process has done it.
  if (!kw::LibraryInitialized()) kw::LibraryInitialize();
  kw::TSSLOptions files;
  kw::TPgSQLProtocol30 p;
  // The SSL mode is applied before Connect, together with a default-constructed TSSLOptions.
  p.SetSSLOptions(ssl, &files);
  p.Connect(kw::Utf8ToUtf16(Env("KW_PGHOST", "127.0.0.1")), std::atoi(Env("KW_PGPORT", "0")), 10, u"kwtest",
            u"kw_trust", u"", u"", kw::ivIPv4);
  const int64_t rows = state.range(0);
  const kw::UString sql = kw::Utf8ToUtf16(QueryFor(rows));
  for (auto _ : state) {
    kw::TPgSQLStatement stmt;
    Sink sink;
    auto proc = kw::TFetchFieldProc::Of<&Sink::Fetch>(&sink);
    p.ExecuteStmt(&stmt, sql, kw::qtUnknown);
    int64_t got = 0;
    while (!stmt.FNoData) got += p.FetchStmt(&stmt, 1000, nullptr, proc);
    if (got != rows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsIterationInvariantRate);
  p.Disconnect();
}

void ReceiveLibpq(benchmark::State& state, const char* sslmode) {
  if (!std::getenv("KW_PGPORT")) {
    state.SkipWithError("no test cluster (KW_PGPORT)");
    return;
  }
  std::string conninfo = std::string("host=") + Env("KW_PGHOST", "127.0.0.1") + " port=" + Env("KW_PGPORT", "0") +
                         " dbname=kwtest user=kw_trust sslmode=" + sslmode;
  PGconn* c = PQconnectdb(conninfo.c_str());
  // On failure the libpq error text becomes the skip reason, and the connection object is still
  // freed.
  if (PQstatus(c) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(c));
    PQfinish(c);
    return;
  }
  const int64_t rows = state.range(0);
  const std::string sql = QueryFor(rows);
  for (auto _ : state) {
    // PQexec returns only after the whole result is buffered on the client, so the loop below
    // walks memory, not the socket.
    PGresult* r = PQexec(c, sql.c_str());
    int64_t bytes = 0;
    const int n = PQntuples(r), f = PQnfields(r);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < f; ++j)
        if (!PQgetisnull(r, i, j)) bytes += PQgetlength(r, i, j) + (PQgetvalue(r, i, j)[0] != 0);
    if (n != rows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(bytes);
    PQclear(r);
  }
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsIterationInvariantRate);
  PQfinish(c);
}

void BM_Receive_Kw_Tcp(benchmark::State& s) { ReceiveKw(s, kw::_smDisable); }
void BM_Receive_Kw_Tls(benchmark::State& s) { ReceiveKw(s, kw::_smRequire); }
void BM_Receive_Libpq_Tcp(benchmark::State& s) { ReceiveLibpq(s, "disable"); }
void BM_Receive_Libpq_Tls(benchmark::State& s) { ReceiveLibpq(s, "require"); }

// Rows per result: 1,000,000 unless KW_BENCH_ROWS says otherwise.
void Rows(benchmark::internal::Benchmark* b) {
  // A non-numeric KW_BENCH_ROWS parses as 0.
  b->Arg(std::atoll(Env("KW_BENCH_ROWS", "1000000")))->Unit(benchmark::kMillisecond)->Iterations(3);
}

// The order runs the kw client and then libpq back to back for each transport.
BENCHMARK(BM_Receive_Kw_Tcp)->Apply(Rows);
BENCHMARK(BM_Receive_Libpq_Tcp)->Apply(Rows);
BENCHMARK(BM_Receive_Kw_Tls)->Apply(Rows);
BENCHMARK(BM_Receive_Libpq_Tls)->Apply(Rows);

}  // namespace
