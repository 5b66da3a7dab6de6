// The trace masking's cost on long texts.
//
// Masking a failed statement's event for the trace: 1 400 password
// literals of 1 400 lengths, then a literal left open (n thousand
// characters) that the server quotes back whole in its error. The error is
// masked whole, unread: the cost is one reading of the statement.
#include <benchmark/benchmark.h>

#include "Tracelet/TraceletRedact.h"

using namespace kw;

namespace {

void BM_MaskEventManySecretsLongError(benchmark::State& state) {
  UString sql = u"SELECT ";
  for (size_t i = 1; i <= 1400; ++i) sql += u"PASSWORD '" + UString(i, u'p') + u"', ";
  const UString open = u"'" + UString(static_cast<size_t>(state.range(0)) * 1000, u'z');
  sql += open;
  const TTraceReport failure = {u"ERROR", u"42601", u"unterminated quoted string at or near \"" + open + u"\""};
  TMonitorEvent event;
  event.SQL = sql;
  event.Description = u"Execute: " + sql + u"\r\n";
  for (auto _ : state) {
    state.PauseTiming();
    TMonitorEvent e = event;
    state.ResumeTiming();
    MaskEvent(e, &failure, IsSensitive(e.SQL, e.Params, true), true);
    benchmark::DoNotOptimize(e);
  }
  state.SetComplexityN(static_cast<int64_t>(sql.size()));
}

// Judging a long literal of n thousand "://" with no user info after any:
// one pass over the text, not one per "://".
void BM_IsSensitiveManySchemes(benchmark::State& state) {
  UString sql = u"SELECT '";
  for (int64_t i = 0; i < state.range(0) * 1000; ++i) sql += u"a://";
  sql += u"'";
  for (auto _ : state) benchmark::DoNotOptimize(IsSensitive(sql, {}, true));
  state.SetComplexityN(static_cast<int64_t>(sql.size()));
}

}  // namespace

BENCHMARK(BM_IsSensitiveManySchemes)->RangeMultiplier(4)->Range(16, 256)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_MaskEventManySecretsLongError)
    ->RangeMultiplier(4)
    ->Range(256, 4096)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
