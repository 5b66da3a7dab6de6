// Masking a failed statement's error text for the monitor: n password
// literals, then a literal left open that the server quotes back whole (20
// characters per password). The cost grows with n, not with n squared.
#include <benchmark/benchmark.h>

#include "Platform/LibInit.h"
#include "PostgreSql/Protocol/PgParser.h"
#include "Tracelet/TraceletRedact.h"

using namespace kw;

namespace {

struct LibraryTables {
  LibraryTables() { LibraryInitialize(); }
  ~LibraryTables() { LibraryFinalize(); }
};

void BM_MaskErrorTextManySecretsLongEcho(benchmark::State& state) {
  static LibraryTables tables;
  const int64_t n = state.range(0);
  UString sql = u"SELECT ";
  for (int64_t i = 0; i < n; ++i) sql += u"PASSWORD 'p" + IntToStr(static_cast<int32_t>(i)) + u"', ";
  const UString open = u"'" + UString(static_cast<size_t>(n) * 20, u'z');
  sql += open;
  const UString error = u"unterminated quoted string at or near \"" + open + u"\"";
  const TSQLLexerFactory lexer = PgLexerFactory(true);
  for (auto _ : state) benchmark::DoNotOptimize(MaskErrorText(sql, error, lexer));
  state.SetComplexityN(n);
}

}  // namespace

BENCHMARK(BM_MaskErrorTextManySecretsLongEcho)
    ->RangeMultiplier(4)
    ->Range(1000, 16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
