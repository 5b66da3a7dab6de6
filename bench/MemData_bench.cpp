// Typed put/get of a 10-column record and BLOB append in small pieces.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "Common/RowStore/MemData.h"

using namespace kw;

namespace {

// Benchmarks record field access and blob writes: BenchData builds ten typed columns in its
// constructor, BM_PutGetRecord writes and then reads every field of one record per iteration, and
// BM_BlobAppend1MB fills a fresh compressed blob with 1 MiB in fixed-size pieces.
class BenchData : public TData {
public:
  BenchData() { InitFields(); }
  void CreateFieldDescs() override {
    const uint16_t types[10] = {fdtInt32,   fdtInt64,    fdtFloat,      fdtString, fdtInt16,
                                fdtBoolean, fdtDateTime, fdtWideString, fdtBCD,    fdtInt32};
    for (uint16_t t : types) {
      TFieldDesc* f = CreateFieldDesc();
      FFields.Add(f);
      f->SetDataType(t);
      f->FLength = (t == fdtString || t == fdtWideString) ? 20 : 0;
      f->FSize = GetBufferSize(t, f->FLength);
      // Set after Add, so field numbers run from 1 to 10 while the names built below run from C0
      // to C9.
      f->FFieldNo = static_cast<uint16_t>(FFields.Count());
      f->FName = u"C" + std::u16string(1, static_cast<char16_t>(u'0' + FFields.Count() - 1));
    }
  }
};

void BM_PutGetRecord(benchmark::State& state) {
  BenchData d;
  // The extra byte lets the record start at offset 1 and still hold FRecordSize bytes.
  std::string raw(static_cast<size_t>(d.FRecordSize) + 1, '\0');
  void* rec = raw.data() + 1;  // misaligned on purpose
  d.InitRecord(rec);
  alignas(8) uint8_t in[64] = {}, out[64];
  std::memcpy(in, "abcdefghij", 11);
  double msecs = 63713671200000.0;
  for (auto _ : state) {
    for (auto& f : d.FFields) {
      // The date-time column reads a double from msecs. Every other column reads from the zeroed
      // buffer that holds the text.
      const void* src = f->DataType() == fdtDateTime ? static_cast<const void*>(&msecs) : in;
      d.PutField(f.get(), rec, src, false, true);
    }
    for (auto& f : d.FFields) {
      bool blank;
      d.GetField(f.get(), rec, out, false, blank);
      benchmark::DoNotOptimize(out);
    }
  }
  // There are twenty items per iteration: ten puts and ten gets.
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_PutGetRecord);

void BM_BlobAppend1MB(benchmark::State& state) {
  const int64_t chunk = state.range(0);
  std::string piece(static_cast<size_t>(chunk), 'x');
  for (auto _ : state) {
    TSharedRef<TBlob> blob(new TCompressedBlob(false));
    // 1 << 20 is 1,048,576 bytes, so 64-byte pieces mean 16,384 writes and 8192-byte pieces mean
    // 128.
    for (int64_t at = 0; at < (1 << 20); at += chunk) blob->Write(at, chunk, piece.data());
    benchmark::DoNotOptimize(blob->GetSize());
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_BlobAppend1MB)->Arg(64)->Arg(1024)->Arg(8192);

}  // namespace
