/*
 * Supplies fakes for converter tests. An in-memory transport feeds given bytes to a TPgSQLNet in
 * chunks, and a runner bounds a reader to one value and counts what it consumed. Guard-byte slots
 * expose overruns, a BLOB slot owns its blob, and hex helpers print and parse bytes.
 */
#include "PgValueKit.h"

#include <cstring>

#include "Common/Net/CRVio.h"
#include "Platform/SysUtils.h"

namespace kwtest {

namespace {

// A transport over a fixed byte string; each read hands out at most FChunk bytes, so chunk
// boundaries can fall in the middle of a value.
class BytesVio : public kw::TCRVio {
public:
  BytesVio(std::string data, size_t chunk) : FData(std::move(data)), FChunk(chunk) {}
  void Connect() override {}
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
    ClearLastError();
    if (FAt >= FData.size()) {
      // Past the end, the read reports an error instead of waiting for more data.
      SetLastError(u"end of test data", 104);
      return 0;
    }
    size_t n = std::min(FData.size() - FAt, size_t(count));
    // Example: with 10 bytes left, a count of 8 and an FChunk of 3, n is 3.
    if (FChunk) n = std::min(n, FChunk);
    std::memcpy(buffer + offset, FData.data() + FAt, n);
    FAt += n;
    return int32_t(n);
  }
  // Writes are discarded but reported as fully written.
  int32_t WriteNoWait(const uint8_t*, int32_t, int32_t count) override { return count; }

private:
  std::string FData;
  size_t FChunk;
  size_t FAt = 0;
};

}  // namespace

std::unique_ptr<kw::TPgSQLNet> NetOver(const std::string& bytes, size_t chunk) {
  auto net = std::make_unique<kw::TPgSQLNet>();
  net->SetVio(std::make_unique<BytesVio>(bytes, chunk));
  return net;
}

ValueRead ReadBounded(const std::string& value, const std::function<void(kw::TPgSQLNet&, int32_t)>& read,
                      size_t chunk) {
  // A trailing byte shows a reader that runs past its value.
  auto net = NetOver(value + "#", chunk);
  ValueRead r;
  int64_t start = net->Position();
  // The limit covers exactly the value and excludes the trailing byte; the previous limit is
  // restored after the read.
  int64_t outer = net->PushLimit(int64_t(value.size()));
  try {
    read(*net, int32_t(value.size()));
  } catch (const kw::Exception& e) {
    r.error = e.what();
  } catch (const std::exception& e) {
    r.error = std::string("std: ") + e.what();
  }
  // Measured even after an exception, so a partial read shows in consumed.
  r.consumed = net->Position() - start;
  net->PopLimit(outer);
  return r;
}

// 64 bytes of 0xA5 surround the slot, 16 or 17 before it and the rest after. Example: a size of 8
// with odd set gives a 72-byte buffer, the slot at bytes 17 to 24 and 47 guard bytes after it.
GuardedSlot::GuardedSlot(int32_t size, bool odd) : FBuf(size_t(size) + 64, 0xA5), FOffset(odd ? 17 : 16), FSize(size) {
  std::memset(FBuf.data() + FOffset, 0, size_t(size));
}

bool GuardedSlot::GuardsIntact() const {
  for (size_t i = 0; i < FBuf.size(); ++i) {
    if (i >= FOffset && i < FOffset + size_t(FSize)) continue;
    if (FBuf[i] != 0xA5) return false;
  }
  return true;
}

std::string GuardedSlot::Ansi() const {
  const char* p = reinterpret_cast<const char*>(FBuf.data() + FOffset);
  // strnlen stops at FSize, so an unterminated slot still yields at most FSize bytes.
  return std::string(p, strnlen(p, size_t(FSize)));
}

std::u16string GuardedSlot::Wide() const {
  std::u16string s;
  // An odd trailing byte of the slot is ignored.
  for (size_t i = 0; i + 1 < size_t(FSize); i += 2) {
    char16_t c;
    std::memcpy(&c, FBuf.data() + FOffset + i, 2);
    if (!c) break;
    s += c;
  }
  return s;
}

// The handle is taken once at construction; Data exposes its address as the slot's contents.
BlobSlot::BlobSlot(kw::TBlob* blob) : FBlob(blob), FHandle(blob ? blob->GetGCHandle() : nullptr) {}

BlobSlot::~BlobSlot() { kw::TSharedObject::Free(FBlob); }

std::string BlobSlot::Bytes() const {
  auto b = FBlob->GetAsBytes();
  return std::string(b.begin(), b.end());
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

std::string Hex(const std::string& bytes) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += k[c >> 4];
    s += k[c & 15];
  }
  return s;
}

std::string Hex(const std::vector<uint8_t>& bytes) { return Hex(std::string(bytes.begin(), bytes.end())); }

std::string FromHex(const std::string& hex) {
  std::string s;
  // An odd trailing hex digit is dropped; a non-hex pair makes stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return s;
}

}  // namespace kwtest
