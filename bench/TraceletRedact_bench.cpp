// Masking a failed statement's error text for the monitor: n password
// literals, then a literal left open that the server quotes back whole (20
// characters per password), in its own quotes ("...") or in a translation's
// (»...«), where the echo search finds it. The cost grows with n, not with
// n squared.
#include <benchmark/benchmark.h>

#include "Tracelet/TraceletRedact.h"

using namespace kw;

namespace {

void BM_MaskErrorTextManySecretsLongEcho(benchmark::State& state, const char16_t* opening, const char16_t* closing) {
  const int64_t n = state.range(0);
  UString sql = u"SELECT ";
  for (int64_t i = 0; i < n; ++i) sql += u"PASSWORD 'p" + IntToStr(static_cast<int32_t>(i)) + u"', ";
  const UString open = u"'" + UString(static_cast<size_t>(n) * 20, u'z');
  sql += open;
  const UString error = u"unterminated quoted string at or near " + UString(opening) + open + closing;
  for (auto _ : state) benchmark::DoNotOptimize(MaskErrorText(sql, {}, error, true));
  state.SetComplexityN(n);
}

}  // namespace

BENCHMARK_CAPTURE(BM_MaskErrorTextManySecretsLongEcho, quoted, u"\"", u"\"")
    ->RangeMultiplier(4)
    ->Range(1000, 16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK_CAPTURE(BM_MaskErrorTextManySecretsLongEcho, translated, u"\u00bb", u"\u00ab")
    ->RangeMultiplier(4)
    ->Range(1000, 16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
