// Tokenising SQL the way the provider does before every execution: a short
// statement with parameter markers, and a long script (characters/second).
#include <benchmark/benchmark.h>

#include "Platform/LibInit.h"
#include "PostgreSql/Protocol/PgParser.h"

using namespace kw;

namespace {

struct LibraryTables {
  LibraryTables() { LibraryInitialize(); }
  ~LibraryTables() { LibraryFinalize(); }
};

const UString kStatement =
    u"INSERT INTO public.orders (id, customer, note, created) VALUES (:id, :customer, E'it\\'s', now()) "
    u"RETURNING id, created::date -- audit\n";

void Tokenise(benchmark::State& state, const UString& text) {
  // Function-local static: the library is initialised on the first call, before any parser exists,
  // and finalised at program exit.
  static LibraryTables tables;
  int64_t lexemes = 0;
  for (auto _ : state) {
    // A new parser each iteration, so creating it is timed along with the tokenising.
    auto p = TPgParser::Create(text);
    // Blanks and comments are not omitted, so they are counted among the lexemes.
    p->SetOmitBlank(false);
    p->SetOmitComment(false);
    p->SetQuotedString(true);
    while (p->GetNextToken() != LexEnd) ++lexemes;
  }
  benchmark::DoNotOptimize(lexemes);
  // Items are characters, so the report reads as characters per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_TokeniseStatement(benchmark::State& state) { Tokenise(state, kStatement); }

void BM_TokeniseScript(benchmark::State& state) {
  UString script;
  while (script.size() < 1000000) script += kStatement + u"/* block */ SELECT $$body$$, 'a''b', 12.5;\n";
  Tokenise(state, script);
}

}  // namespace

BENCHMARK(BM_TokeniseStatement);
BENCHMARK(BM_TokeniseScript);
