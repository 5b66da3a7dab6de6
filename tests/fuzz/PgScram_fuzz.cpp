// libFuzzer target: a server's SCRAM-SHA-256 messages. The input is the
// server-first-message, a 0 byte, then the server-final-message; with bit 0
// of the first byte set, "r=" and the client's nonce are put in front of the
// server-first-message, so the fuzzer reaches past the nonce check. Each
// message must be answered or refused with a clean error.
#include <cstdint>
#include <string>
#include <string_view>

#include "PostgreSql/Protocol/PgScram.h"
#include "fuzz/FuzzCheck.h"

namespace {

constexpr std::string_view kClientNonce = "rOprNGfwEbeRWgbNEkqO";

// Iteration counts above this only cost time here; parsing them is the same.
constexpr int64_t kCostlyIterations = 20000;

bool Costly(std::string_view serverFirst) {
  for (size_t at = serverFirst.find("i="); at != std::string_view::npos; at = serverFirst.find("i=", at + 1)) {
    int64_t n = 0;
    for (size_t k = at + 2; k < serverFirst.size() && serverFirst[k] >= '0' && serverFirst[k] <= '9'; ++k) {
      n = n * 10 + (serverFirst[k] - '0');
      if (n > kCostlyIterations) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = input.find('\0');
  std::string serverFirst(input.substr(0, split));
  const std::string_view serverFinal = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  if (data[0] & 1) serverFirst = "r=" + std::string(kClientNonce) + serverFirst;
  if (Costly(serverFirst)) return 0;

  kw::TPgScramClient client("pencil", "n=user,r=" + std::string(kClientNonce), std::string(kClientNonce));
  std::string clientFinal;
  if (!kwfuzz::Refusable([&] { clientFinal = client.ClientFinal(serverFirst); })) return 0;
  FUZZ_CHECK(clientFinal.starts_with("c=biws,r="), clientFinal);
  kwfuzz::Refusable([&] { client.VerifyServerFinal(serverFinal); });
  return 0;
}
