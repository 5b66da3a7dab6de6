// The value converters on 1,000,000 values of each family, in text form and
// in binary form, read the way the protocol hands them over (each value
// bounded to its bytes in the connection's reader), next to a plain
// baseline on the same bytes (std::from_chars for numbers in text form, a
// big-endian load for binary numbers, a copy for the rest). Reports time
// per value and heap allocations per value.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "Common/Net/CRVio.h"
#include "Common/RowStore/MemBlob.h"
#include "Common/RowStore/MemData.h"
#include "PostgreSql/Protocol/PgSQLNet.h"
#include "PostgreSql/Values/PgBinaryConverter.h"
#include "PostgreSql/Values/PgDateTime.h"
#include "PostgreSql/Values/PgNumeric.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "PostgreSql/Values/PgTextConverter.h"
#include "PostgreSql/Values/PgValueContext.h"

// ---- heap allocations, counted (GCC takes the replaced pair for a mismatch)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<int64_t> gAllocations{0};
// Replaces the global operator new so each C++ allocation bumps gAllocations; a zero-byte request
// asks malloc for 1 byte, and a failed malloc throws std::bad_alloc. The relaxed counter is only
// read between value loops, so the order of increments does not matter.
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes hand the block back to free(), pairing with the malloc() in operator new above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace kw;

namespace {

// Every family holds this many values, and Report divides the counts by iterations times this
// number.
constexpr int kValues = 1000000;

// The values of one family: their bytes one after the other, each with its
// length in front, as in DataRow messages.
struct Family {
  // Each value is a 4-byte big-endian length followed by its bytes. The span offset is taken after
  // the length is appended, so it points at the value itself: adding "123" first gives the stream
  // "\0\0\0\x03" "123" and the span (4, 3).
  std::string stream;
  std::vector<std::pair<size_t, int32_t>> spans;  // offset and size of each value
  void Add(const std::string& v) {
    std::string len(4, '\0');
    // The shift for i = 0 is 24, so the highest byte of the length comes first.
    for (int i = 0; i < 4; ++i) len[i] = char(uint32_t(v.size()) >> (24 - 8 * i));
    stream += len;
    spans.emplace_back(stream.size(), int32_t(v.size()));
    stream += v;
  }
};

// Serves a family's stream to a TPgSQLNet from memory. It keeps only a reference, so the string
// must outlive the reader; the static cache in Values provides that. Writes are discarded but
// reported as fully written.
class MemoryVio : public TCRVio {
public:
  explicit MemoryVio(const std::string& data) : FData(data) {}
  void Connect() override {}
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
    // Clamps the copy to what is left; once the stream is used up each read returns 0.
    size_t n = std::min(FData.size() - FAt, size_t(count));
    std::memcpy(buffer + offset, FData.data() + FAt, n);
    FAt += n;
    return int32_t(n);
  }
  int32_t WriteNoWait(const uint8_t*, int32_t, int32_t count) override { return count; }

private:
  const std::string& FData;
  size_t FAt = 0;
};

// Returns the low `bytes` bytes of v, most significant first; for example, Be(0x0102, 2) gives
// "\x01\x02".
std::string Be(uint64_t v, int bytes) {
  std::string s(size_t(bytes), '\0');
  for (int i = 0; i < bytes; ++i) s[size_t(i)] = char(v >> (8 * (bytes - 1 - i)));
  return s;
}

// The enumerators index the cache[9][2] in Values, and kTimestampTZ is the ninth (index 8).
enum Kind { kInt4, kInt8, kFloat8, kNumeric, kTimestamp, kText, kBytea, kMemo, kTimestampTZ };

struct Spec {
  uint16_t dataType, subDataType;
  int32_t slotSize;
};

// The 8-byte BLOB and memo slots receive the blob's GC handle in BM_Converter. The default case
// serves kBytea.
Spec SpecOf(Kind k) {
  switch (k) {
    case kInt4: return {fdtInt32, fdtInt32, 4};
    case kInt8: return {fdtInt64, fdtInt64, 8};
    case kFloat8: return {fdtFloat, fdtFloat, 8};
    case kNumeric: return {fdtFMTBCD, fdtPgNumeric, 34};
    case kTimestamp: return {fdtDateTime, fdtPgTimeStamp, 8};
    case kTimestampTZ: return {fdtDateTime, fdtPgTimeStampTZ, 8};
    case kText: return {fdtWideString, fdtWideString, 2 * 64 + 2};
    case kMemo: return {fdtWideMemo, fdtWideMemo, 8};
    default: return {fdtBlob, fdtBlob, 8};
  }
}

// Builds each family once per kind and form, then returns the cached one; an empty span list marks
// it as unbuilt. The seed 42 + k makes every run produce the same values.
const Family& Values(Kind k, bool binary) {
  static Family cache[9][2];
  Family& f = cache[k][binary];
  if (!f.spans.empty()) return f;
  std::mt19937_64 rng(42 + k);
  char buf[64];
  for (int i = 0; i < kValues; ++i) {
    uint64_t r = rng();
    switch (k) {
      case kInt4: {
        int32_t v = int32_t(r);
        f.Add(binary ? Be(uint32_t(v), 4) : std::string(buf, std::to_chars(buf, buf + 64, v).ptr));
        break;
      }
      case kInt8: {
        int64_t v = int64_t(r);
        f.Add(binary ? Be(uint64_t(v), 8) : std::string(buf, std::to_chars(buf, buf + 64, v).ptr));
        break;
      }
      case kFloat8: {
        // The numerator lies in -1,000,000,000 .. 999,999,999 and the divisor in 1 .. 9999, so
        // most values have a fraction.
        double v = double(int64_t(r % 2000000000) - 1000000000) / double((r >> 40) % 9999 + 1);
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        f.Add(binary ? Be(bits, 8) : std::string(buf, std::to_chars(buf, buf + 64, v).ptr));
        break;
      }
      case kNumeric: {
        // Produces an integer part in -50,000,000,000 .. 49,999,999,999 and four fraction digits.
        // 10000 + x % 90000 lies in 10000 .. 99999, and substr(1) drops the leading digit: 12345
        // becomes "2345".
        std::string t = std::to_string(int64_t(r % 100000000000) - 50000000000) + "." +
                        std::to_string(10000 + (r >> 48) % 90000).substr(1);
        if (!binary) {
          f.Add(t);
        } else {
          TPgNumeric n;
          StrToPgNumeric(UString(t.begin(), t.end()), n);
          NormalizePgNumeric(n);
          // The binary form is four 16-bit big-endian header fields (digit count, weight, sign,
          // scale) followed by each base-10000 digit group, starting at FirstDigit.
          std::string b = Be(uint16_t(n.NDigits), 2) + Be(uint16_t(int16_t(n.Weight)), 2) + Be(uint16_t(n.Sign), 2) +
                          Be(uint16_t(n.DScale), 2);
          for (int g = 0; g < n.NDigits; ++g) b += Be(n.Digits[n.FirstDigit + g], 2);
          f.Add(b);
        }
        break;
      }
      case kTimestamp:
      case kTimestampTZ: {
        // The value covers a 40 × 365-day span centred on zero. days rounds toward minus infinity
        // so ticks stays in 0 .. PgTicksPerDay - 1: micros = -1 gives days = -1 and ticks =
        // PgTicksPerDay - 1.
        int64_t micros = int64_t(r % (uint64_t(40) * 365 * PgTicksPerDay)) - 20LL * 365 * PgTicksPerDay;
        int32_t days = int32_t(micros / PgTicksPerDay - (micros % PgTicksPerDay < 0));
        int64_t ticks = micros - int64_t(days) * PgTicksPerDay;
        // With a zone: the server's text in its session zone (here UTC).
        f.Add(binary ? Be(uint64_t(micros), 8)
                     : Utf16ToUtf8(TCustomPgTimeStamp::ConvertToString(days, ticks, k == kTimestampTZ, 0,
                                                                       u"YYYY-MM-DD HH:NN:SS.ZZZZZZ")));
        break;
      }
      case kText:
      case kMemo: {
        // Produces lengths of 10 .. 40 letters, each taken from r shifted by j % 60 and reduced
        // mod 26 to a .. z.
        std::string s(10 + r % 31, 'a');
        for (size_t j = 0; j < s.size(); ++j) s[j] = char('a' + (r >> (j % 60)) % 26);
        f.Add(s);
        break;
      }
      case kBytea: {
        // Binary values are 32 random bytes. Their text form is "\x" followed by two lowercase hex
        // digits per byte, 66 characters in all.
        std::string b(32, '\0');
        for (size_t j = 0; j < 32; ++j) b[j] = char(rng());
        if (binary) {
          f.Add(b);
        } else {
          static const char hex[] = "0123456789abcdef";
          std::string t = "\\x";
          for (unsigned char c : b) t += {hex[c >> 4], hex[c & 15]};
          f.Add(t);
        }
        break;
      }
    }
  }
  return f;
}

// kIsRate combined with kInvert turns the value count into seconds per value. Allocations are
// divided by the same iterations × kValues count.
void Report(benchmark::State& state, int64_t allocations) {
  const double n = double(state.iterations()) * kValues;
  state.counters["per_value"] = benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_value"] = double(allocations) / n;
}

// Each iteration builds a fresh reader over the stream. For each value it reads the length, bounds
// the reader to that many bytes with PushLimit, converts the value into dest and restores the
// outer bound with PopLimit.
void BM_Converter(benchmark::State& state, Kind kind, bool binary) {
  const Family& f = Values(kind, binary);
  const Spec spec = SpecOf(kind);
  TPgValueContext ctx;
  ctx.UseUnicode = true;
  // The two spare bytes keep slotSize bytes available at either dest offset.
  std::vector<uint8_t> slot(size_t(spec.slotSize) + 2);
  // Records sit at any address; the layout puts UTF-16 text at an even one.
  void* dest = slot.data() + (kind == kText ? 2 : 1);
  // For bytea and memo the slot carries the blob's handle, and the blob is cleared after every
  // value so it does not accumulate across the million values.
  TSharedRef<TBlob> blob(new TCompressedBlob(kind == kMemo));
  const bool isBlob = kind == kBytea || kind == kMemo;
  if (isBlob) {
    void* h = blob->GetGCHandle();
    std::memcpy(dest, &h, sizeof h);
  }
  int64_t allocations = 0;
  for (auto _ : state) {
    TPgSQLNet net;
    net.SetVio(std::make_unique<MemoryVio>(f.stream));
    // The snapshot is taken after the reader is set up, so only the conversions themselves are
    // counted.
    const int64_t before = gAllocations.load();
    for (int i = 0; i < kValues; ++i) {
      int32_t size = net.ReadInt32();
      int64_t outer = net.PushLimit(size);
      if (binary)
        TPgBinaryConverter::ReadValue(net, size, dest, spec.slotSize, spec.dataType, spec.subDataType, false, ctx);
      else
        TPgTextConverter::ReadValue(net, size, dest, spec.slotSize, spec.dataType, spec.subDataType, false, ctx);
      net.PopLimit(outer);
      if (isBlob) blob->Clear();
      benchmark::DoNotOptimize(slot.data());
    }
    allocations += gAllocations.load() - before;
  }
  Report(state, allocations);
}

// Reads the same spans without any reader. Binary integers and floats are folded big-endian (00 00
// 01 02 gives 258), text numbers go through from_chars (numeric as a double), and every other
// value is copied, capped at 256 bytes.
void BM_Baseline(benchmark::State& state, Kind kind, bool binary) {
  const Family& f = Values(kind, binary);
  std::vector<uint8_t> out(256);
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = gAllocations.load();
    for (const auto& [at, size] : f.spans) {
      const char* p = f.stream.data() + at;
      if (binary && (kind == kInt4 || kind == kInt8 || kind == kFloat8)) {
        uint64_t v = 0;
        for (int32_t b = 0; b < size; ++b) v = v << 8 | uint8_t(p[b]);
        std::memcpy(out.data(), &v, 8);
      } else if (!binary && (kind == kInt4 || kind == kInt8)) {
        int64_t v = 0;
        std::from_chars(p, p + size, v);
        std::memcpy(out.data(), &v, 8);
      } else if (!binary && (kind == kFloat8 || kind == kNumeric)) {
        double v = 0;
        std::from_chars(p, p + size, v);
        std::memcpy(out.data(), &v, 8);
      } else {
        std::memcpy(out.data(), p, std::min<size_t>(size_t(size), out.size()));
      }
      benchmark::DoNotOptimize(out.data());
    }
    allocations += gAllocations.load() - before;
  }
  Report(state, allocations);
}

// Registers four benchmarks per family: converter and baseline, each on text_<name> and on
// binary_<name>.
#define KW_FAMILY(name, kind)                                                                \
  BENCHMARK_CAPTURE(BM_Converter, text_##name, kind, false)->Unit(benchmark::kMillisecond);  \
  BENCHMARK_CAPTURE(BM_Baseline, text_##name, kind, false)->Unit(benchmark::kMillisecond);   \
  BENCHMARK_CAPTURE(BM_Converter, binary_##name, kind, true)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_Baseline, binary_##name, kind, true)->Unit(benchmark::kMillisecond);

// Registers each of the nine Kind values exactly once.
KW_FAMILY(int4, kInt4)
KW_FAMILY(int8, kInt8)
KW_FAMILY(float8, kFloat8)
KW_FAMILY(numeric, kNumeric)
KW_FAMILY(timestamp, kTimestamp)
KW_FAMILY(text, kText)
KW_FAMILY(bytea, kBytea)
KW_FAMILY(memo, kMemo)
// timestamptz in the client's zone (TZ as the environment sets it).
KW_FAMILY(timestamptz, kTimestampTZ)

}  // namespace
