// Helpers for tests of the value converters: a wire reader over given bytes
// (each value bounded to its size, as the protocol hands it over), record
// slots with guard bytes, and BLOB and large-object slots.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/RowStore/MemBlob.h"
#include "PostgreSql/Protocol/PgSQLNet.h"

namespace kwtest {

// A TPgSQLNet reading the given bytes, split into chunks of `chunk` bytes
// per receive (0: all at once).
std::unique_ptr<kw::TPgSQLNet> NetOver(const std::string& bytes, size_t chunk = 0);

// Runs read on a reader bounded to exactly the value's bytes and reports
// how many of them it consumed (the protocol requires all).
struct ValueRead {
  int64_t consumed = 0;
  std::string error;  // the exception's message, empty when none
};
ValueRead ReadBounded(const std::string& value, const std::function<void(kw::TPgSQLNet&, int32_t)>& read,
                      size_t chunk = 0);

// A record slot of the given size between guard bytes, at an odd address
// when asked, so a write past it or a misaligned access shows.
class GuardedSlot {
public:
  explicit GuardedSlot(int32_t size, bool odd = false);
  void* Data() { return FBuf.data() + FOffset; }
  int32_t Size() const { return FSize; }
  bool GuardsIntact() const;
  std::string Ansi() const;     // the NUL-terminated 8-bit text
  std::u16string Wide() const;  // the NUL-terminated UTF-16 text
  template <class T>
  T As() const {
    T v;
    std::memcpy(&v, FBuf.data() + FOffset, sizeof v);
    return v;
  }

private:
  std::vector<uint8_t> FBuf;
  size_t FOffset;
  int32_t FSize;
};

// A slot holding a BLOB (released with the slot).
class BlobSlot {
public:
  explicit BlobSlot(kw::TBlob* blob);
  ~BlobSlot();
  void* Data() { return &FHandle; }
  kw::TBlob* Blob() const { return FBlob; }
  std::string Bytes() const;

private:
  kw::TBlob* FBlob;
  void* FHandle;
};

// The message of the exception f raises ("no error" when none).
std::string ErrorOf(const std::function<void()>& f);

// Hex text of bytes ("00ff").
std::string Hex(const std::string& bytes);
std::string Hex(const std::vector<uint8_t>& bytes);
std::string FromHex(const std::string& hex);

}  // namespace kwtest
