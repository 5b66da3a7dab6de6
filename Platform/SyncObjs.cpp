/*
 * A manual-reset event: SetEvent sets a flag under the mutex and wakes every waiter; the flag
 * stays set, so every later wait passes at once, until ResetEvent clears it.
 */
#include "Platform/SyncObjs.h"

#include <chrono>

namespace kw {

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FSignaled = true;
  }
  // Notifying after the guard is released spares the woken waiters from blocking on the mutex at
  // once.
  FCond.notify_all();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> guard(FLock);
  FSignaled = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FSignaled;
}

TWaitResult TEvent::WaitFor(int64_t ms) {
  std::unique_lock<std::mutex> lock(FLock);
  if (ms < 0) {
    FCond.wait(lock, [this] { return FSignaled; });
    return TWaitResult::wrSignaled;
  }
  return FCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FSignaled; }) ? TWaitResult::wrSignaled
                                                                                           : TWaitResult::wrTimeout;
}

}  // namespace kw
