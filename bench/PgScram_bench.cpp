// SCRAM key derivation: PBKDF2-HMAC-SHA-256 with the server's usual 4096
// iterations, the protocol client's against OpenSSL's on the same machine.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "PostgreSql/Protocol/PgScram.h"

namespace {

const kw::TBytes kSalt(16, 0x5a);

void BM_Pbkdf2_Kw(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kw::PgScramHi("correct horse battery", kSalt, 4096));
}

void BM_Pbkdf2_OpenSsl(benchmark::State& state) {
  unsigned char out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC("correct horse battery", 21, kSalt.data(), int(kSalt.size()), 4096, EVP_sha256(), 32, out);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_Pbkdf2_Kw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pbkdf2_OpenSsl)->Unit(benchmark::kMicrosecond);

}  // namespace
