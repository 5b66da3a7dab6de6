/*
 * Implements the runtime's heap, byte-conversion, stream, string-builder and cancellation helpers
 * over byte vectors and basic_string storage. Array-based entry points check their index ranges
 * through CheckBounds before handing off to raw memmove or memcpy forms. MemoryStream and the
 * builders grow past the request by half their current capacity, stay within the int32 range and
 * zero-fill new space. The cancellation token guards its state and callback list with one mutex,
 * runs callbacks outside it, and signals an event so Delay can wake early.
 */
#include "Common/Runtime/CLRClasses.h"

#include <cfloat>
#include <cstdlib>
#include <limits>
#include <new>

namespace kw {

// ---------------------------------------------------------------- Marshal

void* Marshal::AllocHGlobal(size_t cb) {
  // A zero-byte request asks for one byte, so a success always returns a non-null pointer that
  // FreeHGlobal can release.
  void* p = std::malloc(cb ? cb : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* Marshal::ReallocHGlobal(void* p, size_t cb) {
  void* q = std::realloc(p, cb ? cb : 1);
  if (!q) throw std::bad_alloc();
  return q;
}

void Marshal::FreeHGlobal(void* p) noexcept { std::free(p); }

AnsiString Marshal::PtrToStringAnsi(const void* p, int32_t len) {
  if (!p) return AnsiString();
  const char* s = static_cast<const char*>(p);
  return len < 0 ? AnsiString(s) : AnsiString(s, static_cast<size_t>(len));
}

UString Marshal::PtrToStringUni(const void* p, int32_t len) {
  if (!p) return UString();
  const char16_t* s = static_cast<const char16_t*>(p);
  return len < 0 ? UString(s) : UString(s, static_cast<size_t>(len));
}

void Marshal::Copy(const TBytes& source, int32_t startIndex, void* destination, int32_t length) {
  if (length <= 0) return;
  // The array side is checked before the move; memmove tolerates the destination overlapping the
  // array's storage.
  CheckBounds(source.size(), startIndex, length);
  std::memmove(destination, source.data() + startIndex, static_cast<size_t>(length));
}

void Marshal::Copy(const void* source, TBytes& destination, int32_t startIndex, int32_t length) {
  if (length <= 0) return;
  CheckBounds(destination.size(), startIndex, length);
  std::memmove(destination.data() + startIndex, source, static_cast<size_t>(length));
}

// ---------------------------------------------------------------- byte conversions

TBytes CRBitConverter::ExtendedToBytes(long double v) {
  static_assert(std::numeric_limits<long double>::digits == 64, "x87 extended precision expected");
  TBytes b(16, 0);
  // Only the 10 significant bytes of the 80-bit value are copied; bytes 10 to 15 keep the zeros
  // the array was created with.
  std::memcpy(b.data(), &v, 10);
  return b;
}

long double CRBitConverter::BytesToExtended(const TBytes& b) {
  // The array must hold at least 10 bytes from index 0.
  CheckBounds(b.size(), 0, 10);
  long double v = 0;
  std::memcpy(&v, b.data(), 10);
  return v;
}

void Buffer::BlockCopy(const TBytes& src, int32_t srcOffset, TBytes& dst, int32_t dstOffset, int32_t count) {
  CheckBounds(src.size(), srcOffset, count);
  CheckBounds(dst.size(), dstOffset, count);
  BlockCopy(src.data(), static_cast<size_t>(srcOffset), dst.data(), static_cast<size_t>(dstOffset),
            static_cast<size_t>(count));
}

void Buffer::BlockCopy(const TBytes& src, int32_t srcOffset, void* dst, int32_t dstOffset, int32_t count) {
  CheckBounds(src.size(), srcOffset, count);
  // The raw pointer side has no size to check, so only a negative offset is passed to CheckBounds,
  // against an empty range.
  if (dstOffset < 0) CheckBounds(0, dstOffset, 0);
  BlockCopy(src.data(), static_cast<size_t>(srcOffset), dst, static_cast<size_t>(dstOffset),
            static_cast<size_t>(count));
}

void Buffer::BlockCopy(const void* src, int32_t srcOffset, TBytes& dst, int32_t dstOffset, int32_t count) {
  CheckBounds(dst.size(), dstOffset, count);
  if (srcOffset < 0) CheckBounds(0, srcOffset, 0);
  BlockCopy(src, static_cast<size_t>(srcOffset), dst.data(), static_cast<size_t>(dstOffset),
            static_cast<size_t>(count));
}

// ---------------------------------------------------------------- MemoryStream

MemoryStream::MemoryStream(int32_t capacity) : FData(capacity > 0 ? static_cast<size_t>(capacity) : 0, 0) {}

void MemoryStream::Write(const void* buffer, int32_t offset, int32_t count) {
  if (FPosition < 0 || count <= 0) return;
  // The end is computed in 64 bits so that position plus count cannot overflow before the int32
  // limit test.
  const int64_t end = static_cast<int64_t>(FPosition) + count;
  if (end > std::numeric_limits<int32_t>::max()) throw ERangeError("Stream too large");
  // Writing past the logical length extends it; SetLength grows the buffer before the memcpy
  // touches it.
  if (end > FLength) SetLength(static_cast<int32_t>(end));
  // offset indexes into the source buffer, not into the stream.
  std::memcpy(FData.data() + FPosition, static_cast<const uint8_t*>(buffer) + offset, static_cast<size_t>(count));
  FPosition = static_cast<int32_t>(end);
}

void MemoryStream::Write(const TBytes& buffer, int32_t offset, int32_t count) {
  if (FPosition < 0 || count <= 0) return;
  // The source array range is validated here because the pointer overload cannot check it.
  CheckBounds(buffer.size(), offset, count);
  Write(buffer.data(), offset, count);
}

void MemoryStream::WriteByte(uint8_t b) { Write(&b, 0, 1); }

int32_t MemoryStream::Read(void* buffer, int32_t offset, int32_t count) {
  if (FPosition < 0 || count <= 0) return 0;
  // The readable amount is measured against the capacity, not FLength, so bytes past the logical
  // length can be returned.
  const int32_t n = std::min(count, Capacity() - FPosition);
  if (n <= 0) return 0;
  std::memcpy(static_cast<uint8_t*>(buffer) + offset, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int32_t MemoryStream::Read(TBytes& buffer, int32_t offset, int32_t count) {
  if (FPosition < 0 || count <= 0) return 0;
  // Only what fits the target array is asked for.
  CheckBounds(buffer.size(), offset, 0);
  // Offset is first checked against the array alone; count is then cut to the room after offset.
  // For example, size 10, offset 8, count 5 reads at most 2 bytes.
  return Read(buffer.data(), offset, std::min<int64_t>(count, static_cast<int64_t>(buffer.size()) - offset));
}

uint8_t MemoryStream::ReadByte() {
  // A negative position or one at the capacity throws instead of returning a sentinel.
  if (FPosition < 0 || FPosition >= Capacity()) throw ERangeError("Read past the end of the stream");
  return FData[static_cast<size_t>(FPosition++)];
}

int32_t MemoryStream::Seek(int32_t offset, int32_t origin) {
  int64_t p = FPosition;
  switch (origin) {
    case 0: p = offset; break;
    case 1: p += offset; break;
    // Origin 2 counts back from the capacity, so offset 4 on a 100-byte buffer gives position 96.
    case 2: p = static_cast<int64_t>(Capacity()) - offset; break;
    default: break;
  }
  // The result is clamped into 0 through Capacity, so seeking never throws and never grows the
  // buffer.
  FPosition = static_cast<int32_t>(std::clamp<int64_t>(p, 0, Capacity()));
  return FPosition;
}

void MemoryStream::SetLength(int32_t n) {
  if (n < 0) throw ERangeError("Negative stream length");
  const int64_t cap = Capacity();
  if (cap < n) {
    // Growth takes the larger of the request and 1.5 times the capacity. For example, capacity 100
    // with n 120 resizes to 150, capped at the int32 maximum.
    const int64_t grown = std::max<int64_t>(n, cap + cap / 2);
    FData.resize(static_cast<size_t>(std::min<int64_t>(grown, std::numeric_limits<int32_t>::max())), 0);
  }
  FLength = n;
}

void MemoryStream::SetPosition(int32_t n) {
  // Moving the position past the length extends the stream, so a later write there lands in
  // allocated memory.
  if (n > FLength) SetLength(n);
  FPosition = n;
}

// Only the first FLength bytes are copied, even when the capacity is larger.
TBytes MemoryStream::ToArray() const { return TBytes(FData.begin(), FData.begin() + FLength); }

void MemoryStream::Close() {
  // Swapping with an empty array releases the storage, where clear would keep the capacity.
  TBytes().swap(FData);
  FPosition = 0;
  FLength = 0;
}

// ---------------------------------------------------------------- string builders

template <class C>
void TStringBuilderBase<C>::Grow(int64_t n) {
  const int64_t cap = Capacity(), used = FActualLength;
  if (cap - used >= n) return;
  // For example, capacity 16, 10 used and n 10 leaves only 6 free, so the string resizes to 10 +
  // 10 + 8 = 28.
  const int64_t grown = n + used + cap / 2;
  if (grown > std::numeric_limits<int32_t>::max()) throw std::bad_alloc();
  FString.resize(static_cast<size_t>(grown), C(0));
}

template <class C>
int32_t TStringBuilderBase<C>::Insert(int32_t index, View s) {
  // index may range from 0 to the current length inclusive; an index equal to the length appends.
  CheckBounds(static_cast<uint64_t>(FActualLength), index, 0);
  const int32_t n = static_cast<int32_t>(s.size());
  if (n == 0) return 0;
  // Text from this builder's own buffer moves with the shift (and growth).
  if (Inside(s)) return Insert(index, View(Str(s)));
  Grow(n);
  C* d = FString.data();
  // The tail from index is shifted right by n before s is copied into the gap.
  std::memmove(d + index + n, d + index, sizeof(C) * static_cast<size_t>(FActualLength - index));
  std::memcpy(d + index, s.data(), sizeof(C) * s.size());
  FActualLength += n;
  return n;
}

template <class C>
void TStringBuilderBase<C>::Replace(View oldValue, View newValue) {
  if (oldValue.empty()) return;
  // A replacement text that lives in this builder would move under us.
  const Str newCopy(newValue);
  const int64_t o = static_cast<int64_t>(oldValue.size()), w = static_cast<int64_t>(newCopy.size());
  const Str oldCopy(oldValue);
  size_t pos = 0;
  for (;;) {
    const size_t p = AsView().find(oldCopy, pos);
    if (p == View::npos) return;
    // Only a longer replacement needs room; Grow may reallocate, so the data pointer is fetched
    // again below.
    if (w > o) Grow(w - o);
    C* d = FString.data();
    const size_t tail = static_cast<size_t>(FActualLength) - p - static_cast<size_t>(o);
    std::memmove(d + p + w, d + p + o, sizeof(C) * tail);
    if (w) std::memcpy(d + p, newCopy.data(), sizeof(C) * static_cast<size_t>(w));
    // When the text shrinks, the vacated characters after the new end are zeroed, keeping unused
    // space NUL.
    if (w < o) std::fill_n(d + p + w + tail, o - w, C(0));
    FActualLength = static_cast<int32_t>(FActualLength + w - o);
    // The search resumes after the inserted text, so a replacement containing oldValue cannot loop
    // forever.
    pos = p + static_cast<size_t>(w);
  }
}

template <class C>
void TStringBuilderBase<C>::SetLength(int32_t n) {
  if (n < 0) throw ERangeError("Negative length");
  // Grow is asked for n more characters, so the capacity is sized as for appending n.
  Grow(n);
  if (n > FActualLength) std::fill(FString.begin() + FActualLength, FString.begin() + n, C(0));
  FActualLength = n;
}

// These explicit instantiations supply the out-of-line members that the header's extern template
// declarations refer to.
template class TStringBuilderBase<char16_t>;
template class TStringBuilderBase<char>;

void AnsiStringBuilder::Append(const TBytes& bytes, int32_t startIndex, int32_t count) {
  // A zero count returns before the range check, so any startIndex is accepted with nothing to
  // copy.
  if (count == 0) return;
  CheckBounds(bytes.size(), startIndex, count);
  Append(View(reinterpret_cast<const char*>(bytes.data()) + startIndex, static_cast<size_t>(count)));
}

// ---------------------------------------------------------------- exceptions

static UString JoinMessages(const std::vector<std::unique_ptr<Exception>>& list) {
  UString text;
  for (size_t i = 0; i < list.size(); ++i) {
    // Messages are separated by CR LF, with none before the first or after the last.
    if (i) text += u"\r\n";
    text += list[i]->Message();
  }
  return text;
}

// The base class is built first, so the messages are joined before the vector is moved into
// FExceptions.
AggregateException::AggregateException(std::vector<std::unique_ptr<Exception>> exceptions)
    : Exception(JoinMessages(exceptions)), FExceptions(std::move(exceptions)) {}

// ---------------------------------------------------------------- cancellation

TScCancellationToken::TScCancellationToken() = default;

TScCancellationToken::~TScCancellationToken() { FWaiter.SetEvent(); }

void TScCancellationToken::ReInit() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FState = ctsInited;
    FOnCancelEventList.clear();
  }
  // The event is reset outside the lock, after the state has returned to ctsInited.
  FWaiter.ResetEvent();
}

namespace {
// A copy of what a callback raised: its own class for the known ones.
std::unique_ptr<Exception> CopyOf(const Exception& e) {
  const UString& m = e.Message();
  // The caught object dies when its handler ends, so a new object of the matching known class is
  // built from the message; any other class becomes a plain Exception.
  if (dynamic_cast<const ArgumentException*>(&e)) return std::make_unique<ArgumentException>(m);
  if (dynamic_cast<const InvalidDataException*>(&e)) return std::make_unique<InvalidDataException>(m);
  if (dynamic_cast<const InvalidOperationException*>(&e)) return std::make_unique<InvalidOperationException>(m);
  if (dynamic_cast<const JSONException*>(&e)) return std::make_unique<JSONException>(m);
  if (dynamic_cast<const OperationCanceledException*>(&e)) return std::make_unique<OperationCanceledException>(m);
  return std::make_unique<Exception>(m);
}
}  // namespace

void TScCancellationToken::Cancel() {
  std::vector<TScCancelCallback> callbacks;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Only the first Cancel from ctsInited proceeds; later or concurrent calls return at once.
    if (FState != ctsInited) return;
    FWaiter.SetEvent();
    FState = ctsNotifying;
    // Callbacks are moved out under the lock and run without it, so a callback may call Register,
    // Unregister or State without deadlocking.
    callbacks.swap(FOnCancelEventList);
  }
  std::vector<std::unique_ptr<Exception>> caught;
  for (const auto& cb : callbacks) {
    try {
      cb.Code(cb.Context);
    } catch (const Exception& e) {
      caught.push_back(CopyOf(e));
    } catch (const std::exception& e) {
      // Standard exceptions keep only their what() text, wrapped in a plain Exception.
      caught.push_back(std::make_unique<Exception>(std::string_view(e.what())));
    }
  }
  {
    std::lock_guard<std::mutex> guard(FLock);
    // ctsCanceled is set even when callbacks threw, before the aggregate is raised.
    FState = ctsCanceled;
  }
  if (!caught.empty()) throw AggregateException(std::move(caught));
}

bool TScCancellationToken::IsCancellationRequested() const {
  std::lock_guard<std::mutex> guard(FLock);
  // The ctsNotifying state counts as a request too, so this is already true while callbacks are
  // still running.
  return FState != ctsInited;
}

TScCancellationTokenState TScCancellationToken::State() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FState;
}

void TScCancellationToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCanceledException("Operation canceled");
}

void TScCancellationToken::Delay(int32_t ms) {
  ThrowIfCancellationRequested();
  // Negative waits become 0, which only polls the event.
  if (FWaiter.WaitFor(ms < 0 ? 0 : ms) == TWaitResult::wrSignaled) {
    ThrowIfCancellationRequested();
    // A signal without a cancellation, such as the one from the destructor, is cleared so the next
    // Delay waits again.
    FWaiter.ResetEvent();
  }
}

void TScCancellationToken::Register(TScCancelCallback callback) {
  if (!callback.Code) return;
  bool callNow = false;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FState == ctsInited) {
      // A callback equal to one already listed, in both code and context, is not added twice.
      if (std::find(FOnCancelEventList.begin(), FOnCancelEventList.end(), callback) == FOnCancelEventList.end())
        FOnCancelEventList.push_back(callback);
    } else if (FState == ctsCanceled) {
      // Registering after cancellation completes runs the callback at once on the caller's thread.
      // During ctsNotifying it is neither stored nor run.
      callNow = true;
    }
  }
  if (callNow) callback.Code(callback.Context);
}

void TScCancellationToken::Unregister(TScCancelCallback callback) {
  std::lock_guard<std::mutex> guard(FLock);
  auto it = std::find(FOnCancelEventList.begin(), FOnCancelEventList.end(), callback);
  // Only the first match is removed; at most one can exist because Register skips duplicates.
  if (it != FOnCancelEventList.end()) FOnCancelEventList.erase(it);
}

}  // namespace kw
