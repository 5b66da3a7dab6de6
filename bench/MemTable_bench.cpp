// Appending one million 10-column rows to the in-memory row list and walking
// them back: rows per second, and the bytes each row costs in item blocks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Common/RowStore/MemTable.h"
#include "Platform/LibInit.h"

using namespace kw;

namespace {

// Measures appending and scanning one million rows. TenColumns builds and opens a ten-column
// TMemData. Each iteration fills one record template, appends it kRows times with only the first
// column changed, then walks from the start summing that column. Item-block usage becomes a
// per-row byte estimate, reported as a counter along with the record size.
constexpr int kRows = 1000000;

std::unique_ptr<TMemData> TenColumns() {
  auto d = std::make_unique<TMemData>();
  // The columns are added by hand, so InitFields runs explicitly once all ten exist and before
  // Open.
  d->FAutoInitFields = false;
  const uint16_t types[10] = {fdtInt32,   fdtInt64,    fdtFloat,      fdtString, fdtInt16,
                              fdtBoolean, fdtDateTime, fdtWideString, fdtBCD,    fdtInt32};
  for (uint16_t t : types) {
    TFieldDesc* f = d->CreateFieldDesc();
    d->FFields.Add(f);
    f->SetDataType(t);
    f->FLength = (t == fdtString || t == fdtWideString) ? 20 : 0;
    f->FSize = d->GetBufferSize(t, f->FLength);
    f->FFieldNo = static_cast<uint16_t>(d->FFields.Count());
    f->FName = u"C" + std::u16string(1, static_cast<char16_t>(u'0' + d->FFields.Count() - 1));
  }
  d->InitFields();
  d->Open();
  return d;
}

void BM_AppendAndWalk1M(benchmark::State& state) {
  LibraryInitialize();
  double bytesPerRow = 0;
  int recordSize = 0;
  for (auto _ : state) {
    auto d = TenColumns();
    recordSize = d->FRecordSize;
    void* rec = std::calloc(static_cast<size_t>(d->FRecordSize), 1);
    d->InitRecord(rec);
    alignas(8) uint8_t value[64] = {};
    std::memcpy(value, "abcdefghij", 11);
    double msecs = 63713671200000.0;
    for (auto& f : d->FFields) {
      const void* src = f->DataType() == fdtDateTime ? static_cast<const void*>(&msecs) : value;
      d->PutField(f.get(), rec, src, false, true);
    }
    TFieldDesc* id = d->FFields[0];
    for (int32_t i = 0; i < kRows; ++i) {
      // The loop counter goes into the Int32 first column, so the appended rows differ only there.
      d->PutField(id, rec, &i, false, true);
      d->AppendRecord(rec);
    }
    d->SetToBegin();
    int64_t sum = 0;
    for (;;) {
      d->GetNextRecord(rec);
      // EOF is tested after the read, so the final call that reaches the end adds nothing to the
      // sum.
      if (d->GetEOF()) break;
      sum += ReadValue<int32_t>(static_cast<uint8_t*>(rec) + id->FOffset);
    }
    benchmark::DoNotOptimize(sum);
    // This assumes 25 items per block. At that density 1,000,000 rows fill 40,000 blocks, and
    // bytes per row equals blockBytes divided by 25.
    size_t blockBytes = sizeof(TBlockHeader) + 25 * (sizeof(TItemHeader) + static_cast<size_t>(d->FRecordSize));
    bytesPerRow = static_cast<double>(d->Blocks().BlockCount() * blockBytes) / kRows;
    // Freeing the record and the table stays outside the timed region.
    state.PauseTiming();
    std::free(rec);
    d.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
  state.counters["bytes_per_row"] = bytesPerRow;
  state.counters["record_bytes"] = recordSize;
  LibraryFinalize();
}
BENCHMARK(BM_AppendAndWalk1M)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
