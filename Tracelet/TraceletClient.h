// The process-wide client of the Tracelet SQL-monitor application: callers on
// any thread queue operation events into a bounded ring and return at once;
// one sender thread keeps the connection to the monitor and writes them.
//
// Teardown order at library unload (Platform/LibInit.cpp runs the rows in
// reverse): the driver interface's row first, whose adapter queues its
// finish message; then this module's TraceletFinalize, which stops the
// sender (bounded, see TTracelet::Stop) and frees the client.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "Tracelet/TraceletMessages.h"

namespace kw {

class TTracelet;

// The background writer. Created by the first queued message; the creating
// caller waits (bounded) for its first connection attempt.
class TEventSendThread {
public:
  explicit TEventSendThread(TTracelet& owner);
  ~TEventSendThread();  // joins
  // Wakes the thread and asks it to leave after draining the ring.
  void Terminate();
  void Join();
  bool WaitForConnectAttempt(std::chrono::milliseconds bound);
  bool WaitForEnd(std::chrono::milliseconds bound);

private:
  void Execute();
  void SendQueued();
  void Signal(bool& flag);
  bool WaitFlag(const bool& flag, std::chrono::milliseconds bound);

  TTracelet& FTracelet;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FConnectEvent = false;  // manual reset: first attempt made
  bool FEndEvent = false;      // manual reset: Execute has returned
  std::thread FThread;
};

class TTracelet {
public:
  static constexpr int32_t kCacheSlots = 1001;  // at most 1000 messages wait
  static constexpr std::chrono::milliseconds kStartWait{1000};
  static constexpr std::chrono::milliseconds kStopBound{2000};

  TTracelet();
  ~TTracelet();  // Stop()
  TTracelet(const TTracelet&) = delete;
  TTracelet& operator=(const TTracelet&) = delete;

  // Configuration, copied into the packer before each connect attempt.
  void SetCaption(UString caption);
  UString Caption() const;
  // Looks the monitor's host up now, in the calling thread (the constructor
  // looks up the default, "localhost"): the sender, which the library's
  // unload joins while it holds the dynamic loader's lock, connects to the
  // addresses found and never needs the loader itself.
  void SetHost(UString host);
  void SetPort(int32_t port);
  void SetReconnectTimeout(uint32_t ms);
  void SetSendTimeout(uint32_t ms);

  // Queues the cached start-up message ("<caption> monitoring is started").
  void Startup();
  // Queues "<caption> monitoring is finished"; sent only on a live connection.
  void Finish();
  // Assigns a new process-wide id into event.EventID and queues a start.
  // Events go out as given: the driver's trace entry has masked them
  // (Tracelet/TraceletRedact.h, Dbx/Common/DbxTrace.h).
  void SendEventStart(TMonitorEvent& event);
  // Queues an end; EventID 0 reports the last issued id.
  void SendEventEnd(const TMonitorEvent& event);
  void SendEvent(TMonitorEvent& event);
  static int32_t GetProcessId() { return 0; }
  // Built on first use and reused for every (re)connection.
  std::shared_ptr<const TStartupMessage> GetStartupMessage();
  // Sender thread only: pings a live connection, else tries to connect
  // (within the reconnect pause; never once stopping has begun).
  bool IsMonitorActive();
  int32_t LastEventID() const { return FLastEventID.load(); }
  // Messages in the ring, the one being sent included: 0 once the sender
  // has handled (sent or dropped) everything queued.
  int32_t QueuedCount() const;

  // Puts a message into the ring; false when it was dropped (ring full or
  // stopping). Never blocks on the monitor.
  bool EnqueueMessage(std::shared_ptr<const TMonitorMessage> msg);

  // Ends the sender: what is queued goes out on a live connection within
  // `bound`; then a blocked write is aborted, the thread joined and what is
  // left freed. No connection is opened once stopping has begun. Later
  // messages are dropped. Idempotent.
  void Stop(std::chrono::milliseconds bound = kStopBound);

  // Test hook: holds the sender before it takes the next message.
  void PauseSending(bool paused);

private:
  friend class TEventSendThread;
  bool Stopping() const { return FStopping.load(std::memory_order_acquire); }
  void WaitWhilePaused();
  void Queue(std::unique_ptr<TMonitorMessage> msg) noexcept;

  std::unique_ptr<TSocketMessagePacker> FPacker;  // sender thread's, made with it
  mutable std::mutex FConfigLock;
  UString FCaption;
  std::shared_ptr<const THostAddresses> FHost;
  int32_t FPort = TSocketMessagePacker::kDefaultPort;
  uint32_t FReconnectTimeout = TSocketMessagePacker::kDefaultReconnectTimeout;
  uint32_t FSendTimeout = TSocketMessagePacker::kDefaultSendTimeout;

  std::atomic<int32_t> FLastEventID{0};

  // Ring: producers fill the tail under FAddEventLock and publish it with a
  // release store; the sender alone advances the head, also with release.
  std::array<std::shared_ptr<const TMonitorMessage>, kCacheSlots> FEventCache;
  std::atomic<int32_t> FCacheHead{0};
  std::atomic<int32_t> FCacheTail{0};

  std::mutex FStartupLock;
  std::shared_ptr<const TStartupMessage> FStartupMessage;

  std::mutex FAddEventLock;  // tail, thread creation, stop flag
  // Shared with a first caller that may still wait for the first attempt.
  std::shared_ptr<TEventSendThread> FSendThread;
  std::atomic<bool> FStopping{false};

  // Auto-reset "new message" event.
  std::mutex FNewMesLock;
  std::condition_variable FNewMesCond;
  bool FNewMesEvent = false;
  bool FTerminated = false;
  bool FPaused = false;
};

// The process-wide client, created on first use (safe when two threads ask
// at once). Not available after TraceletFinalize.
TTracelet& GetTracelet();
// Library teardown of this module: stops and frees the process-wide client.
// Runs after the driver interface's teardown has queued its finish message.
void TraceletFinalize();

}  // namespace kw
