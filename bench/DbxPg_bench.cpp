// The driver through its exported interface (the built library loaded with
// dlopen, default options) next to libpq on the same server, on the cases
// users measure: one (SELECT 1+1), series (generate_series(1,1000)), pgtype
// (a 12-column catalog select with two parameters), bytea (100 rows of 1000
// bytes), batch (1000 parameterised INSERTs in a transaction) and wide
// (1,000,000 rows x int4, int8, float8, text, numeric, timestamp, bool).
// libpq's values are converted to the same binary forms the driver hands
// out. Counters: rows per second and the peak resident memory the case
// added (VmHWM after a reset). Needs the test cluster (KW_PGHOST, KW_PGPORT).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DbxClient.h"

using namespace dbxclient;

namespace {

const char* Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

bool HaveCluster(benchmark::State& state) {
  if (std::getenv("KW_PGPORT")) return true;
  state.SkipWithError("no test cluster (KW_PGPORT)");
  return false;
}

// Peak resident memory since the last reset, in kB.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

const Library& Lib() {
  // KW_BENCH_LIBRARY: another build of the library, for before/after tables.
  static Library lib(Env("KW_BENCH_LIBRARY", KW_LIBRARY_PATH));
  return lib;
}

struct DbxConn {
  Driver driver{Lib()};
  Connection conn{driver};
  DbxConn() {
    conn.ConnectOrThrow({{"HostName", std::string(Env("KW_PGHOST", "127.0.0.1")) + ":" + Env("KW_PGPORT", "5432")},
                         {"Database", "kwtest"},
                         {"User_Name", "kw_trust"}});
  }
};

PGconn* PqConnect() {
  const std::string info = std::string("host=") + Env("KW_PGHOST", "127.0.0.1") + " port=" + Env("KW_PGPORT", "5432") +
                           " dbname=kwtest user=kw_trust sslmode=disable";
  PGconn* c = PQconnectdb(info.c_str());
  if (PQstatus(c) != CONNECTION_OK) std::abort();
  return c;
}

void Report(benchmark::State& state, int64_t rows, long peakBefore) {
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_kB"] = static_cast<double>(std::max(0L, PeakKb() - peakBefore));
}

// ---- value conversions libpq's side does, as the driver hands them out ----

TBcd TextToBcd(const char* s) {
  TBcd b{};
  bool neg = *s == '-';
  if (neg || *s == '+') ++s;
  int digits = 0, places = 0;
  bool point = false, lead = true;
  for (; *s; ++s) {
    if (*s == '.') {
      point = true;
      continue;
    }
    if (lead && *s == '0' && !point) continue;
    lead = false;
    const uint8_t v = static_cast<uint8_t>(*s - '0');
    b.Fraction[digits / 2] |= (digits % 2) ? v : static_cast<uint8_t>(v << 4);
    ++digits;
    if (point) ++places;
  }
  b.Precision = static_cast<uint8_t>(digits ? digits : 1);
  b.SignSpecialPlaces = static_cast<uint8_t>((neg ? 0x80 : 0) | places);
  return b;
}

TSQLTimeStamp TextToTimeStamp(const char* s) {
  TSQLTimeStamp t{};
  t.Year = static_cast<int16_t>(std::atoi(s));
  t.Month = static_cast<uint16_t>(std::atoi(s + 5));
  t.Day = static_cast<uint16_t>(std::atoi(s + 8));
  t.Hour = static_cast<uint16_t>(std::atoi(s + 11));
  t.Minute = static_cast<uint16_t>(std::atoi(s + 14));
  t.Second = static_cast<uint16_t>(std::atoi(s + 17));
  if (s[19] == '.') t.Fractions = static_cast<uint32_t>(std::atoi(s + 20) / 1000);
  return t;
}

// ---- one ----

void BM_One_Dbx(benchmark::State& state) {
  if (!HaveCluster(state)) return;
  DbxConn c;
  const auto& api = Lib().Api();
  Command cmd(c.conn);
  const std::u16string sql = U16("SELECT 1+1");
  int32_t v = 0, isNull = 0;
  for (auto _ : state) {
    DBXHandle r = nullptr;
    api.DBXCommand_ExecuteImmediate(cmd.Handle(), sql.c_str(), &r);
    api.DBXReader_Next(r);
    api.DBXRow_GetInt32(r, 0, &v, &isNull);
    api.DBXBase_Close(r);
    benchmark::DoNotOptimize(v);
  }
}

void BM_One_Pq(benchmark::State& state) {
  if (!HaveCluster(state)) return;
  PGconn* c = PqConnect();
  for (auto _ : state) {
    PGresult* r = PQexec(c, "SELECT 1+1");
    int v = std::atoi(PQgetvalue(r, 0, 0));
    benchmark::DoNotOptimize(v);
    PQclear(r);
  }
  PQfinish(c);
}

// ---- series ----

void BM_Series_Dbx(benchmark::State& state) {
  if (!HaveCluster(state)) return;
  DbxConn c;
  const auto& api = Lib().Api();
  Command cmd(c.conn);
  const std::u16string sql = U16("SELECT generate_series(1, 1000)");
  ResetPeak();
  const long base = PeakKb();
  int64_t rows = 0;
  for (auto _ : state) {
    DBXHandle r = nullptr;
    api.DBXCommand_ExecuteImmediate(cmd.Handle(), sql.c_str(), &r);
    int32_t v = 0, isNull = 0;
    while (api.DBXReader_Next(r) == DBXErrNone) {
      api.DBXRow_GetInt32(r, 0, &v, &isNull);
      ++rows;
    }
    benchmark::DoNotOptimize(v);
  }
  Report(state, rows, base);
}

void BM_Series_Pq(benchmark::State& state) {
  if (!HaveCluster(state)) return;
  PGconn* c = PqConnect();
  ResetPeak();
  const long base = PeakKb();
  int64_t rows = 0;
  for (auto _ : state) {
    PGresult* r = PQexec(c, "SELECT generate_series(1, 1000)");
    int v = 0;
    for (int i = 0, n = PQntuples(r); i < n; ++i, ++rows) v = std::atoi(PQgetvalue(r, i, 0));
    benchmark::DoNotOptimize(v);
    PQclear(r);
  }
  Report(state, rows, base);
  PQfinish(c);
}

// ---- pgtype ----

const char* kPgTypeSql =
    "SELECT oid, typname, typnamespace, typowner, typlen, typbyval, typtype, typcategory, typispreferred, "
    "typisdefined, typdelim, typrelid FROM pg_type WHERE oid > %1 AND typlen > %2";

std::string PgTypeSql(const char* a, const char* b) {
  std::string s = kPgTypeSql;
  s.replace(s.find("%1"), 2, a);
  s.replace(s.find("%2"), 2, b);
  return s;
}

void BM_PgType_Dbx(benchmark::State& state) {
  if (!HaveCluster(state)) return;
  DbxConn c;
  const auto& api = Lib().Api();
  Command cmd(c.conn);
  cmd.Prepare(PgTypeSql("?", "?"));
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32);
  cmd.Describe(1, DBXParameterDirectionIn, DBXTypeInt32);
  ResetPeak();
  const long base = PeakKb();
  int64_t rows = 0;
  char16_t text[256];
  uint8_t buf[64];
  for (auto _ : state) {
    api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 0);
    api.DBXWritableRow_SetInt32(cmd.Handle(), 1, -2);
    DBXHandle r = nullptr;
    api.DBXCommand_Execute(cmd.Handle(), &r);
    int32_t isNull = 0;
    while (api.DBXReader_Next(r) == DBXErrNone) {
      api.DBXRow_GetInt32(r, 0, buf, &isNull);
      api.DBXRow_GetWideString(r, 1, text, &isNull);
      for (int32_t col = 2; col < 12; ++col) api.DBXRow_GetFixedBytes(r, col, buf, 0, 0, &isNull);
      ++rows;
    }
  }
  Report(state, rows, base);
}

void BM_PgType_Pq(benchmark::State& state) {
  if (!HaveCluster(state)) return;
  PGconn* c = PqConnect();
  const std::string sql = PgTypeSql("$1", "$2");
  const char* values[] = {"0", "-2"};
  ResetPeak();
  const long base = PeakKb();
  int64_t rows = 0;
  for (auto _ : state) {
    PGresult* r = PQexecParams(c, sql.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
    int64_t sum = 0;
    for (int i = 0, n = PQntuples(r); i < n; ++i, ++rows) {
      sum += std::atoll(PQgetvalue(r, i, 0));
      std::u16string name = U16(PQgetvalue(r, i, 1));
      for (int col = 2; col < 12; ++col) sum += PQgetvalue(r, i, col)[0];
      benchmark::DoNotOptimize(name);
    }
    benchmark::DoNotOptimize(sum);
    PQclear(r);
  }
  Report(state, rows, base);
  PQfinish(c);
}

// ---- bytea ----

const char* kByteaSql = "SELECT decode(repeat('a5', 1000), 'hex') FROM generate_series(1, 100)";

void BM_Bytea_Dbx(benchmark::State& state) {
  if (!HaveCluster(state)) return;
  DbxConn c;
  const auto& api = Lib().Api();
  Command cmd(c.conn);
  const std::u16string sql = U16(kByteaSql);
  std::vector<uint8_t> buf(4096);
  ResetPeak();
  const long base = PeakKb();
  int64_t rows = 0;
  for (auto _ : state) {
    DBXHandle r = nullptr;
    api.DBXCommand_ExecuteImmediate(cmd.Handle(), sql.c_str(), &r);
    int32_t isNull = 0;
    while (api.DBXReader_Next(r) == DBXErrNone) {
      int64_t len = 0, got = 0;
      api.DBXRow_GetByteLength(r, 0, &len, &isNull);
      api.DBXRow_GetBytes(r, 0, 0, buf.data(), static_cast<int64_t>(buf.size()), 0, len, &got, &isNull);
      ++rows;
    }
  }
  Report(state, rows, base);
}

void BM_Bytea_Pq(benchmark::State& state) {
  if (!HaveCluster(state)) return;
  PGconn* c = PqConnect();
  ResetPeak();
  const long base = PeakKb();
  int64_t rows = 0;
  for (auto _ : state) {
    PGresult* r = PQexec(c, kByteaSql);
    for (int i = 0, n = PQntuples(r); i < n; ++i, ++rows) {
      size_t len = 0;
      unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, i, 0)), &len);
      benchmark::DoNotOptimize(b);
      PQfreemem(b);
    }
    PQclear(r);
  }
  Report(state, rows, base);
  PQfinish(c);
}

// ---- batch ----

void BM_Batch_Dbx(benchmark::State& state) {
  if (!HaveCluster(state)) return;
  DbxConn c;
  const auto& api = Lib().Api();
  Command setup(c.conn);
  setup.ExecuteImmediate("CREATE TEMP TABLE bench_batch (id int, name text)");
  Command cmd(c.conn);
  cmd.Prepare("INSERT INTO bench_batch VALUES (?, ?)");
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32);
  cmd.Describe(1, DBXParameterDirectionIn, DBXTypeWideString);
  const std::u16string name = U16("a parameter value");
  ResetPeak();
  const long base = PeakKb();
  int64_t rows = 0;
  for (auto _ : state) {
    DBXHandle tx = c.conn.Begin();
    for (int32_t i = 0; i < 1000; ++i, ++rows) {
      api.DBXWritableRow_SetInt32(cmd.Handle(), 0, i);
      api.DBXWritableRow_SetWideString(cmd.Handle(), 1, name.c_str(), static_cast<int64_t>(name.size()));
      DBXHandle r = nullptr;
      api.DBXCommand_Execute(cmd.Handle(), &r);
    }
    c.conn.Commit(tx);
  }
  Report(state, rows, base);
}

void BM_Batch_Pq(benchmark::State& state) {
  if (!HaveCluster(state)) return;
  PGconn* c = PqConnect();
  PQclear(PQexec(c, "CREATE TEMP TABLE bench_batch (id int, name text)"));
  ResetPeak();
  const long base = PeakKb();
  int64_t rows = 0;
  for (auto _ : state) {
    PQclear(PQexec(c, "BEGIN"));
    for (int i = 0; i < 1000; ++i, ++rows) {
      const std::string id = std::to_string(i);
      const char* values[] = {id.c_str(), "a parameter value"};
      PQclear(PQexecParams(c, "INSERT INTO bench_batch VALUES ($1, $2)", 2, nullptr, values, nullptr, nullptr, 0));
    }
    PQclear(PQexec(c, "COMMIT"));
  }
  Report(state, rows, base);
  PQfinish(c);
}

// ---- wide ----

const char* kWideSql =
    "SELECT n::int4, n::int8 * 1000, n * 1.5::float8, 'row ' || n AS t, (n * 0.01)::numeric(12,2), "
    "TIMESTAMP '2024-01-01' + n * interval '1 second', n % 2 = 0 FROM generate_series(1, 1000000) AS n";

void BM_Wide_Dbx(benchmark::State& state) {
  if (!HaveCluster(state)) return;
  DbxConn c;
  const auto& api = Lib().Api();
  Command cmd(c.conn);
  const std::u16string sql = U16(kWideSql);
  ResetPeak();
  const long base = PeakKb();
  int64_t rows = 0;
  uint8_t buf[64];
  uint8_t text[256];
  for (auto _ : state) {
    DBXHandle r = nullptr;
    api.DBXCommand_ExecuteImmediate(cmd.Handle(), sql.c_str(), &r);
    int32_t isNull = 0;
    while (api.DBXReader_Next(r) == DBXErrNone) {
      api.DBXRow_GetInt32(r, 0, buf, &isNull);
      api.DBXRow_GetBcd(r, 1, buf, &isNull);  // int8 is a FmtBcd by default
      api.DBXRow_GetDouble(r, 2, buf, &isNull);
      // text is a memo: its length, then its bytes (UTF-16).
      int64_t len = 0, got = 0;
      api.DBXRow_GetByteLength(r, 3, &len, &isNull);
      api.DBXRow_GetBytes(r, 3, 0, text, sizeof text, 0, len, &got, &isNull);
      api.DBXRow_GetBcd(r, 4, buf, &isNull);
      api.DBXRow_GetTimeStamp(r, 5, buf, &isNull);
      api.DBXRow_GetBoolean(r, 6, buf, &isNull);
      ++rows;
    }
    api.DBXBase_Close(r);
  }
  Report(state, rows, base);
}

void BM_Wide_Pq(benchmark::State& state) {
  if (!HaveCluster(state)) return;
  PGconn* c = PqConnect();
  ResetPeak();
  const long base = PeakKb();
  int64_t rows = 0;
  for (auto _ : state) {
    PGresult* r = PQexec(c, kWideSql);
    int64_t sum = 0;
    char16_t text[64];
    for (int i = 0, n = PQntuples(r); i < n; ++i, ++rows) {
      sum += std::atoi(PQgetvalue(r, i, 0));
      TBcd b1 = TextToBcd(PQgetvalue(r, i, 1));
      sum += static_cast<int64_t>(std::strtod(PQgetvalue(r, i, 2), nullptr));
      const char* t = PQgetvalue(r, i, 3);
      size_t k = 0;
      for (; t[k] && k < 63; ++k) text[k] = static_cast<char16_t>(t[k]);  // ASCII here
      text[k] = 0;
      TBcd b2 = TextToBcd(PQgetvalue(r, i, 4));
      TSQLTimeStamp ts = TextToTimeStamp(PQgetvalue(r, i, 5));
      sum += PQgetvalue(r, i, 6)[0] == 't';
      benchmark::DoNotOptimize(b1);
      benchmark::DoNotOptimize(b2);
      benchmark::DoNotOptimize(ts);
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(sum);
    PQclear(r);
  }
  Report(state, rows, base);
  PQfinish(c);
}

}  // namespace

BENCHMARK(BM_One_Dbx)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_One_Pq)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Series_Dbx)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Series_Pq)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PgType_Dbx)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PgType_Pq)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Bytea_Dbx)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Bytea_Pq)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Batch_Dbx)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Batch_Pq)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Wide_Dbx)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wide_Pq)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
