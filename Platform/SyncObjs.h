// Manual-reset event of the platform (mutex and condition variable).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kw {

enum class TWaitResult { wrSignaled, wrTimeout };

class TEvent {
public:
  explicit TEvent(bool initialState = false) : FSignaled(initialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  bool IsSet() const;
  // Waits until signalled or `ms` milliseconds passed; a negative `ms` waits
  // without limit.
  TWaitResult WaitFor(int64_t ms);

private:
  mutable std::mutex FLock;
  std::condition_variable FCond;
  bool FSignaled;
};

}  // namespace kw
