// Heap, byte and stream helpers, the two string builders, the cancellation
// token and the exception classes of the common runtime.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Runtime/CRTypes.h"
#include "Platform/SyncObjs.h"
#include "Platform/SysUtils.h"

namespace kw {

// ---------------------------------------------------------------- Marshal

// Reference-counted interface reached through Marshal.
class IRefCounted {
public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

protected:
  ~IRefCounted() = default;
};

// The raw heap and unaligned native-order (little-endian) access to it.
class Marshal {
public:
  static void* AllocHGlobal(size_t cb);  // std::bad_alloc when out of memory
  static void* ReallocHGlobal(void* p, size_t cb);
  static void FreeHGlobal(void* p) noexcept;
  static void FreeCoTaskMem(void*) noexcept {}

  template <class T>
  static T Read(const void* p, ptrdiff_t ofs = 0) noexcept {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + ofs, sizeof v);
    return v;
  }
  template <class T>
  static void Write(void* p, ptrdiff_t ofs, T v) noexcept {
    std::memcpy(static_cast<uint8_t*>(p) + ofs, &v, sizeof v);
  }

  static uint8_t ReadByte(const void* p, ptrdiff_t ofs = 0) noexcept { return Read<uint8_t>(p, ofs); }
  static int16_t ReadInt16(const void* p, ptrdiff_t ofs = 0) noexcept { return Read<int16_t>(p, ofs); }
  static int32_t ReadInt32(const void* p, ptrdiff_t ofs = 0) noexcept { return Read<int32_t>(p, ofs); }
  static int64_t ReadInt64(const void* p, ptrdiff_t ofs = 0) noexcept { return Read<int64_t>(p, ofs); }
  static intptr_t ReadNativeInt(const void* p, ptrdiff_t ofs = 0) noexcept { return Read<intptr_t>(p, ofs); }
  static void* ReadIntPtr(const void* p, ptrdiff_t ofs = 0) noexcept { return Read<void*>(p, ofs); }

  static void WriteByte(void* p, uint8_t v) noexcept { Write(p, 0, v); }
  static void WriteByte(void* p, ptrdiff_t ofs, uint8_t v) noexcept { Write(p, ofs, v); }
  static void WriteInt16(void* p, int16_t v) noexcept { Write(p, 0, v); }
  static void WriteInt16(void* p, ptrdiff_t ofs, int16_t v) noexcept { Write(p, ofs, v); }
  static void WriteInt32(void* p, int32_t v) noexcept { Write(p, 0, v); }
  static void WriteInt32(void* p, ptrdiff_t ofs, int32_t v) noexcept { Write(p, ofs, v); }
  static void WriteInt64(void* p, int64_t v) noexcept { Write(p, 0, v); }
  static void WriteInt64(void* p, ptrdiff_t ofs, int64_t v) noexcept { Write(p, ofs, v); }
  static void WriteInt64(void* p, double v) noexcept { Write(p, 0, v); }  // the float's 8 bytes
  // Any integer argument takes the integer form (not the float one).
  template <std::integral T>
  static void WriteInt64(void* p, T v) noexcept {
    Write<int64_t>(p, 0, static_cast<int64_t>(v));
  }
  static void WriteNativeInt(void* p, intptr_t v) noexcept { Write(p, 0, v); }
  static void WriteNativeInt(void* p, ptrdiff_t ofs, intptr_t v) noexcept { Write(p, ofs, v); }
  static void WriteIntPtr(void* p, void* v) noexcept { Write(p, 0, v); }
  static void WriteIntPtr(void* p, ptrdiff_t ofs, void* v) noexcept { Write(p, ofs, v); }

  // len < 0: up to the first NUL.
  static AnsiString PtrToStringAnsi(const void* p, int32_t len = -1);
  static UString PtrToStringUni(const void* p, int32_t len = -1);
  // The string's own characters (no copy): valid while the string lives,
  // so temporaries are refused.
  static const char* StringToHGlobalAnsi(const AnsiString& s) noexcept { return s.c_str(); }
  static const char16_t* StringToHGlobalUni(const UString& s) noexcept { return s.c_str(); }
  static const char* StringToHGlobalAnsi(AnsiString&&) = delete;
  static const char16_t* StringToHGlobalUni(UString&&) = delete;

  // Array to memory and back; nothing when length <= 0; the array range is
  // checked.
  static void Copy(const TBytes& source, int32_t startIndex, void* destination, int32_t length);
  static void Copy(const void* source, TBytes& destination, int32_t startIndex, int32_t length);

  static IRefCounted* GetIUnknownForObject(IRefCounted* obj) {
    if (obj) obj->AddRef();
    return obj;
  }
  static int32_t AddRef(IRefCounted* intf) { return intf ? intf->AddRef() : 0; }
  static int32_t Release(IRefCounted* intf) { return intf ? intf->Release() : 0; }
};

// ---------------------------------------------------------------- byte conversions

// Native (little-endian) byte order; the array reads check their index.
class BitConverter {
public:
  static TBytes GetBytes(int16_t v) { return Bytes(v); }
  static TBytes GetBytes(int32_t v) { return Bytes(v); }
  static TBytes GetBytes(int64_t v) { return Bytes(v); }
  static TBytes GetBytes(double v) { return Bytes(v); }
  static TBytes GetBytes(float v) { return Bytes(v); }
  static int16_t ToInt16(const TBytes& b, int32_t index) { return At<int16_t>(b, index); }
  static uint16_t ToUInt16(const TBytes& b, int32_t index) { return At<uint16_t>(b, index); }
  static int32_t ToInt32(const TBytes& b, int32_t index) { return At<int32_t>(b, index); }
  static uint32_t ToUInt32(const TBytes& b, int32_t index) { return At<uint32_t>(b, index); }
  static int64_t ToInt64(const TBytes& b, int32_t index) { return At<int64_t>(b, index); }
  static double ToDouble(const TBytes& b, int32_t index) { return At<double>(b, index); }
  static float ToSingle(const TBytes& b, int32_t index) { return At<float>(b, index); }
  static double Int64BitsToDouble(int64_t v) noexcept { return Cast<double>(v); }
  static int64_t DoubleToInt64Bits(double v) noexcept { return Cast<int64_t>(v); }
  static constexpr bool IsLittleEndian = true;

protected:
  template <class T>
  static TBytes Bytes(T v) {
    TBytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  }
  template <class T>
  static T At(const TBytes& b, int32_t index) {
    CheckBounds(b.size(), index, sizeof(T));
    T v;
    std::memcpy(&v, b.data() + index, sizeof v);
    return v;
  }
  template <class To, class From>
  static To Cast(From v) noexcept {
    static_assert(sizeof(To) == sizeof(From));
    To t;
    std::memcpy(&t, &v, sizeof t);
    return t;
  }
};

class CRBitConverter : public BitConverter {
public:
  static float Int32BitsToSingle(int32_t v) noexcept { return Cast<float>(v); }
  static int32_t SingleToInt32Bits(float v) noexcept { return Cast<int32_t>(v); }
  // The 80-bit extended float in the first 10 bytes of a 16-byte array.
  static TBytes ExtendedToBytes(long double v);
  static long double BytesToExtended(const TBytes& b);
};

// Byte-block copies (a plain memory move; the array ranges are checked).
class Buffer {
public:
  static void BlockCopy(const void* src, size_t srcOffset, void* dst, size_t dstOffset, size_t count) noexcept {
    if (count)
      std::memmove(static_cast<uint8_t*>(dst) + dstOffset, static_cast<const uint8_t*>(src) + srcOffset, count);
  }
  static void BlockCopy(const TBytes& src, int32_t srcOffset, TBytes& dst, int32_t dstOffset, int32_t count);
  static void BlockCopy(const TBytes& src, int32_t srcOffset, void* dst, int32_t dstOffset, int32_t count);
  static void BlockCopy(const void* src, int32_t srcOffset, TBytes& dst, int32_t dstOffset, int32_t count);
  static uint8_t GetByte(const void* p, ptrdiff_t index) noexcept { return static_cast<const uint8_t*>(p)[index]; }
  static void SetByte(void* p, ptrdiff_t index, uint8_t value) noexcept { static_cast<uint8_t*>(p)[index] = value; }
};

// ---------------------------------------------------------------- MemoryStream

// A growable byte buffer with a position and a logical length. Reads are
// bounded by the capacity (the wire layer fills the buffer directly).
class MemoryStream {
public:
  explicit MemoryStream(int32_t capacity = 0);

  void Write(const void* buffer, int32_t offset, int32_t count);
  void Write(const TBytes& buffer, int32_t offset, int32_t count);
  void WriteByte(uint8_t b);
  int32_t Read(void* buffer, int32_t offset, int32_t count);
  int32_t Read(TBytes& buffer, int32_t offset, int32_t count);
  // ERangeError at or past the end of the buffer.
  uint8_t ReadByte();
  // Origin 0 from the start, 1 from the position, 2 back from the capacity.
  int32_t Seek(int32_t offset, int32_t origin);
  void SetLength(int32_t n);
  int32_t Length() const noexcept { return FLength; }
  int32_t Position() const noexcept { return FPosition; }
  void SetPosition(int32_t n);
  int32_t Capacity() const noexcept { return static_cast<int32_t>(FData.size()); }
  // Valid until the next growth.
  uint8_t* GetBuffer() noexcept { return FData.data(); }
  const uint8_t* GetBuffer() const noexcept { return FData.data(); }
  TBytes ToArray() const;
  void Close();

private:
  TBytes FData;
  int32_t FPosition = 0;
  int32_t FLength = 0;
};

// ---------------------------------------------------------------- string builders

// Shared engine of the two builders. Growth: with capacity C and used
// length L, adding n characters when C - L < n resizes to n + L + C div 2.
template <class C>
class TStringBuilderBase {
public:
  using View = std::basic_string_view<C>;
  using Str = std::basic_string<C>;

  explicit TStringBuilderBase(int32_t capacity = 16) : FString(capacity > 0 ? capacity : 0, C(0)) {}
  TStringBuilderBase(View value, int32_t capacity) : TStringBuilderBase(capacity) { Append(value); }

  int32_t Append(View s) {
    const int32_t n = static_cast<int32_t>(s.size());
    // Text from this builder's own buffer would move with the growth.
    if (Capacity() - FActualLength < n && Inside(s)) return Append(View(Str(s)));
    Grow(n);
    if (n) std::memcpy(FString.data() + FActualLength, s.data(), sizeof(C) * s.size());
    FActualLength += n;
    return n;
  }
  // count characters of s from startIndex.
  void Append(View s, int32_t startIndex, int32_t count) {
    if (count == 0) return;
    CheckBounds(s.size(), startIndex, count);
    Append(s.substr(static_cast<size_t>(startIndex), static_cast<size_t>(count)));
  }
  void Append(C c) {
    Grow(1);
    FString[static_cast<size_t>(FActualLength++)] = c;
  }
  void Append(C c, int32_t repeatCount) {
    if (repeatCount <= 0) return;
    Grow(repeatCount);
    std::fill_n(FString.begin() + FActualLength, repeatCount, c);
    FActualLength += repeatCount;
  }
  void Append(const TStringBuilderBase* builder) {
    if (builder && builder->FActualLength) Append(builder->AsView());
  }
  // Moves the text from index right and writes s there.
  int32_t Insert(int32_t index, View s);
  // Every occurrence, left to right; inserted text is not searched again.
  void Replace(View oldValue, View newValue);
  // NUL outside the text.
  C GetChar(int32_t index) const noexcept {
    return (index >= 0 && index < FActualLength) ? FString[static_cast<size_t>(index)] : C(0);
  }
  int32_t Length() const noexcept { return FActualLength; }
  // Grows as for an append of n; characters it exposes are NUL.
  void SetLength(int32_t n);
  int32_t Capacity() const noexcept { return static_cast<int32_t>(FString.size()); }
  const C* Data() const noexcept { return FString.data(); }
  Str ToString() const { return Str(AsView()); }
  View AsView() const noexcept { return View(FString.data(), static_cast<size_t>(FActualLength)); }

protected:
  void Grow(int64_t n);
  bool Inside(View s) const noexcept {
    const std::less_equal<const C*> le;
    return !s.empty() && le(FString.data(), s.data()) && le(s.data(), FString.data() + FString.size());
  }

  Str FString;
  int32_t FActualLength = 0;
};

extern template class TStringBuilderBase<char16_t>;
extern template class TStringBuilderBase<char>;

// The builder of generated SQL texts.
class WideStringBuilder : public TStringBuilderBase<char16_t> {
public:
  using TStringBuilderBase::TStringBuilderBase;
};

class AnsiStringBuilder : public TStringBuilderBase<char> {
public:
  using TStringBuilderBase::Append;
  using TStringBuilderBase::TStringBuilderBase;
  // count bytes of the array from startIndex.
  void Append(const TBytes& bytes, int32_t startIndex, int32_t count);
};

// ---------------------------------------------------------------- exceptions

class ArgumentException : public Exception {
  using Exception::Exception;
};
class NotSupportedException : public Exception {
  using Exception::Exception;
};
class InvalidDataException : public Exception {
  using Exception::Exception;
};
class InvalidOperationException : public Exception {
  using Exception::Exception;
};
class JSONException : public Exception {
  using Exception::Exception;
};
class OperationCanceledException : public Exception {
  using Exception::Exception;
};

// Several exceptions at once; the message joins theirs with CR LF.
class AggregateException : public Exception {
public:
  explicit AggregateException(std::vector<std::unique_ptr<Exception>> exceptions);
  const std::vector<std::unique_ptr<Exception>>& Exceptions() const noexcept { return FExceptions; }

private:
  std::vector<std::unique_ptr<Exception>> FExceptions;
};

// ---------------------------------------------------------------- cancellation

enum TScCancellationTokenState { ctsInited = 0, ctsNotifying = 1, ctsCanceled = 2 };

// A callback with its context; two are equal when both parts are.
struct TScCancelCallback {
  void (*Code)(void* context) = nullptr;
  void* Context = nullptr;
  bool operator==(const TScCancelCallback&) const = default;
};

class TScCancellationToken {
public:
  TScCancellationToken();
  // Wakes a waiter; the owner keeps other threads out of a token it frees.
  ~TScCancellationToken();
  TScCancellationToken(const TScCancellationToken&) = delete;
  TScCancellationToken& operator=(const TScCancellationToken&) = delete;

  void ReInit();
  // Calls the registered callbacks once, in order; what they raise comes
  // back as one AggregateException after all have run.
  void Cancel();
  bool IsCancellationRequested() const;
  void ThrowIfCancellationRequested() const;
  // Waits up to ms, ending early (with OperationCanceledException) on Cancel.
  void Delay(int32_t ms);
  bool CanBeCanceled() const noexcept { return true; }
  void Register(TScCancelCallback callback);
  void Unregister(TScCancelCallback callback);
  TScCancellationTokenState State() const;

private:
  TScCancellationTokenState FState = ctsInited;
  TEvent FWaiter;
  mutable std::mutex FLock;
  std::vector<TScCancelCallback> FOnCancelEventList;
};

}  // namespace kw
