/*
 * Client for an external SQL monitor: any thread builds event messages and puts them into a fixed
 * ring of 1001 slots, and a single sender thread, created with the first message, drains the ring
 * through a socket packer. Before any message on a connection made during a send, the sender
 * writes the cached start-up message. FAddEventLock guards the ring's tail, thread creation and
 * the stopping flag. FNewMesLock guards the wake-up, terminate and pause flags, and FConfigLock
 * the connection settings that are copied into the packer before each connect attempt. Stop marks
 * the client as stopping, wakes the sender, waits a bounded time, aborts a blocked write, then
 * joins the thread and empties the ring.
 */
#include "Tracelet/TraceletClient.h"

#include <unistd.h>

#include <climits>

#include "Common/Runtime/CRFunctions.h"

namespace kw {

namespace {

UString ExecutablePath() {
  char path[PATH_MAX];
  // readlink writes no terminator, so the count it returns gives the length; a failure (-1) or an
  // empty result gives an empty string.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  return n > 0 ? Utf8ToUtf16(std::string_view(path, static_cast<size_t>(n))) : UString();
}

// Wraps the last slot to the first: 1000 gives 0.
int32_t NextSlot(int32_t slot) { return slot == TTracelet::kCacheSlots - 1 ? 0 : slot + 1; }

bool IsFinishMessage(const TMonitorMessage& msg) {
  // The static_cast is reached only when MessageType says the message is an event.
  return msg.MessageType == kMonMsgEvent && static_cast<const TEventMessage&>(msg).EventType == kMonEventFinish;
}

bool IsStartupMessage(const TMonitorMessage& msg) { return msg.MessageType == kMonMsgStartup; }

}  // namespace

// ---- TEventSendThread ----

TEventSendThread::TEventSendThread(TTracelet& owner) : FTracelet(owner) {
  // Assigned in the constructor body, after every member is built, so Execute starts with the
  // lock, the condition and both flags ready.
  FThread = std::thread([this] { Execute(); });
}

TEventSendThread::~TEventSendThread() { Join(); }

void TEventSendThread::Join() {
  if (FThread.joinable()) FThread.join();
}

// The flag is set under the lock before notifying, so a waiter cannot miss it; neither flag is
// ever cleared.
void TEventSendThread::Signal(bool& flag) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    flag = true;
  }
  FChanged.notify_all();
}

bool TEventSendThread::WaitFlag(const bool& flag, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(FLock);
  // Returns false when the bound passes with the flag still unset.
  return FChanged.wait_for(lock, bound, [&] { return flag; });
}

bool TEventSendThread::WaitForConnectAttempt(std::chrono::milliseconds bound) { return WaitFlag(FConnectEvent, bound); }

bool TEventSendThread::WaitForEnd(std::chrono::milliseconds bound) { return WaitFlag(FEndEvent, bound); }

void TEventSendThread::Terminate() {
  {
    std::lock_guard<std::mutex> guard(FTracelet.FNewMesLock);
    FTracelet.FTerminated = true;
    // FNewMesEvent is set too, so the wait in Execute wakes even with an empty ring; FTerminated
    // also frees WaitWhilePaused.
    FTracelet.FNewMesEvent = true;
  }
  FTracelet.FNewMesCond.notify_all();
}

void TEventSendThread::Execute() {
  bool terminated = false;
  while (!terminated) {
    {
      std::unique_lock<std::mutex> lock(FTracelet.FNewMesLock);
      FTracelet.FNewMesCond.wait(lock, [&] { return FTracelet.FNewMesEvent; });
      // Cleared once taken: a producer that sets it during SendQueued causes one more pass.
      FTracelet.FNewMesEvent = false;
      // Read before draining: everything queued before the stop request is
      // then visible to this last pass.
      terminated = FTracelet.FTerminated;
    }
    SendQueued();
  }
  // Set when the thread ends as well, so a caller waiting for the first attempt or the end is
  // released even if no message was handled.
  Signal(FConnectEvent);
  Signal(FEndEvent);
}

// Drains the ring from the head; this thread alone moves the head.
void TEventSendThread::SendQueued() {
  TTracelet& t = FTracelet;
  TSocketMessagePacker& packer = *t.FPacker;
  // Only this thread writes the head, so a relaxed load is enough; the acquire on the tail pairs
  // with the producer's release store and makes the slot's message visible.
  int32_t head = t.FCacheHead.load(std::memory_order_relaxed);
  while (head != t.FCacheTail.load(std::memory_order_acquire)) {
    t.WaitWhilePaused();
    std::shared_ptr<const TMonitorMessage> msg = std::move(t.FEventCache[head]);
    // The slot is emptied before the head moves past it, so a producer reusing it stores into an
    // empty slot.
    t.FEventCache[head].reset();
    try {
      const bool wasActive = packer.CheckActive();
      const uint32_t connects = packer.ConnectCount();
      const bool finish = IsFinishMessage(*msg);
      // The finish message never opens a connection of its own.
      const bool ok = finish ? wasActive : t.IsMonitorActive();
      // Sent after the first attempt, whether or not it connected, so the creating caller stops
      // waiting.
      Signal(FConnectEvent);
      if (ok) {
        // Any new connection is announced first, also one made after the
        // first ping still went through on a connection the monitor had closed.
        const bool fresh = packer.ConnectCount() != connects;
        if (fresh && !IsStartupMessage(*msg)) packer.WriteMessage(*t.GetStartupMessage());
        packer.WriteMessage(*msg);
        // The finish message ends the connection right after it is written.
        if (finish) packer.Close();
      }
    } catch (...) {
      // a message that cannot be sent is lost
    }
    msg.reset();
    // The head advances even when sending threw, so a failing message cannot stall the ring.
    head = NextSlot(head);
    t.FCacheHead.store(head, std::memory_order_release);
  }
}

// ---- TTracelet ----

TTracelet::TTracelet() : FHost(LookUpHost(UString(), ivIPv4)) {}

TTracelet::~TTracelet() { Stop(); }

void TTracelet::SetCaption(UString caption) {
  std::lock_guard<std::mutex> guard(FConfigLock);
  FCaption = std::move(caption);
}

UString TTracelet::Caption() const {
  std::lock_guard<std::mutex> guard(FConfigLock);
  return FCaption;
}

void TTracelet::SetHost(UString host) {
  // The same host is not looked up again. The lookup runs outside FConfigLock, so readers of the
  // settings never wait on name resolution.
  if (host.empty()) host = u"localhost";
  {
    std::lock_guard<std::mutex> guard(FConfigLock);
    if (FHost->Host == host) return;
  }
  auto addresses = LookUpHost(std::move(host), ivIPv4);
  std::lock_guard<std::mutex> guard(FConfigLock);
  FHost = std::move(addresses);
}

void TTracelet::SetPort(int32_t port) {
  std::lock_guard<std::mutex> guard(FConfigLock);
  FPort = port;
}

void TTracelet::SetReconnectTimeout(uint32_t ms) {
  std::lock_guard<std::mutex> guard(FConfigLock);
  FReconnectTimeout = ms;
}

void TTracelet::SetSendTimeout(uint32_t ms) {
  std::lock_guard<std::mutex> guard(FConfigLock);
  FSendTimeout = ms;
}

std::shared_ptr<const TStartupMessage> TTracelet::GetStartupMessage() {
  std::lock_guard<std::mutex> guard(FStartupLock);
  // Built once: a caption set later does not change it. Caption takes FConfigLock while
  // FStartupLock is held, so the lock order is FStartupLock, then FConfigLock.
  if (!FStartupMessage) {
    auto msg = std::make_shared<TStartupMessage>();
    msg->ProcessId = GetProcessId();
    msg->EventType = kMonEventStartup;
    msg->Description = Caption() + u" monitoring is started";
    msg->ExeName = ExecutablePath();
    FStartupMessage = std::move(msg);
  }
  return FStartupMessage;
}

void TTracelet::Queue(std::unique_ptr<TMonitorMessage> msg) noexcept {
  try {
    EnqueueMessage(std::shared_ptr<const TMonitorMessage>(std::move(msg)));
  } catch (...) {
    // the monitor never fails a database operation
  }
}

void TTracelet::Startup() {
  try {
    EnqueueMessage(GetStartupMessage());
  } catch (...) {}
}

void TTracelet::Finish() {
  try {
    auto msg = std::make_unique<TEventMessage>();
    msg->ProcessId = GetProcessId();
    msg->EventType = kMonEventFinish;
    msg->Description = Caption() + u" monitoring is finished";
    Queue(std::move(msg));
  } catch (...) {}
}

void TTracelet::SendEventStart(TMonitorEvent& event) {
  // The ids start at 1 and are assigned even when the message is then dropped.
  event.EventID = FLastEventID.fetch_add(1) + 1;
  try {
    auto msg = std::make_unique<TEventStartMessage>();
    msg->ProcessId = GetProcessId();
    msg->EventType = event.EventType;
    msg->Description = event.Description;
    msg->Params = event.Params;
    msg->EventID = event.EventID;
    msg->StartTime = GetTickCountMs();
    msg->ObjectID = event.ObjectID;
    msg->ObjectName = event.ObjectName;
    msg->ObjectType = event.ObjectType;
    msg->ObjectTypeName = event.ObjectTypeName;
    msg->ParentID = event.ParentID;
    msg->ParentName = event.ParentName;
    msg->ParentType = event.ParentType;
    msg->ParentTypeName = event.ParentTypeName;
    msg->SQL = event.SQL;
    msg->CallStack = event.CallStack;
    Queue(std::move(msg));
  } catch (...) {}
}

void TTracelet::SendEventEnd(const TMonitorEvent& event) {
  try {
    auto msg = std::make_unique<TEventEndMessage>();
    msg->ProcessId = GetProcessId();
    msg->EventType = event.EventType;
    msg->Description = event.Description;
    msg->Params = event.Params;
    msg->EndTime = GetTickCountMs();
    // With EventID 0 this is the last id issued process-wide, possibly by another thread.
    msg->EventID = event.EventID != 0 ? event.EventID : FLastEventID.load();
    msg->Failed = event.Failed ? 1 : 0;
    msg->ErrorText = event.ErrorText;
    msg->RowsAffected = event.RowsAffected;
    Queue(std::move(msg));
  } catch (...) {}
}

void TTracelet::SendEvent(TMonitorEvent& event) {
  SendEventStart(event);
  SendEventEnd(event);
}

bool TTracelet::EnqueueMessage(std::shared_ptr<const TMonitorMessage> msg) {
  std::shared_ptr<TEventSendThread> created;
  {
    std::lock_guard<std::mutex> guard(FAddEventLock);
    // Checked under the same lock under which Stop sets the flag, so no message and no new thread
    // enter after Stop has taken the thread.
    if (Stopping()) return false;
    const int32_t tail = FCacheTail.load(std::memory_order_relaxed);
    const int32_t next = NextSlot(tail);
    // One slot always stays empty to tell full from empty: with head 0 and tail 1000, next is 0
    // and the message is dropped.
    if (next == FCacheHead.load(std::memory_order_acquire)) return false;  // full: drop
    FEventCache[tail] = std::move(msg);
    FCacheTail.store(next, std::memory_order_release);
    if (!FSendThread) {
      // The packer is made before the thread, since the thread uses it from its first pass.
      FPacker = std::make_unique<TSocketMessagePacker>();
      FSendThread = std::make_shared<TEventSendThread>(*this);
      created = FSendThread;
    }
  }
  {
    std::lock_guard<std::mutex> guard(FNewMesLock);
    FNewMesEvent = true;
  }
  FNewMesCond.notify_all();
  // Outside the lock, so other threads' events are not held up meanwhile.
  if (created) created->WaitForConnectAttempt(kStartWait);
  return true;
}

int32_t TTracelet::QueuedCount() const {
  const int32_t n = FCacheTail.load(std::memory_order_acquire) - FCacheHead.load(std::memory_order_acquire);
  // Example: head 998 and tail 2 give -996 + 1001 = 5.
  return n < 0 ? n + kCacheSlots : n;
}

bool TTracelet::IsMonitorActive() {
  if (!FPacker) return false;
  if (FPacker->CheckActive()) return true;
  if (Stopping()) return false;  // no new connections while shutting down
  {
    std::lock_guard<std::mutex> guard(FConfigLock);
    // The settings are copied under FConfigLock, so a Set call takes effect at the next connect
    // attempt.
    FPacker->Host = FHost->Host;
    FPacker->Addresses = FHost;
    FPacker->Port = FPort;
    FPacker->ReconnectTimeout = FReconnectTimeout;
    FPacker->SendTimeout = FSendTimeout;
  }
  return FPacker->Open();
}

void TTracelet::WaitWhilePaused() {
  std::unique_lock<std::mutex> lock(FNewMesLock);
  FNewMesCond.wait(lock, [&] { return !FPaused || FTerminated; });
}

void TTracelet::PauseSending(bool paused) {
  {
    std::lock_guard<std::mutex> guard(FNewMesLock);
    FPaused = paused;
  }
  FNewMesCond.notify_all();
}

void TTracelet::Stop(std::chrono::milliseconds bound) {
  std::shared_ptr<TEventSendThread> thread;
  {
    std::lock_guard<std::mutex> guard(FAddEventLock);
    FStopping.store(true, std::memory_order_release);
    thread = std::move(FSendThread);
  }
  if (thread) {
    // Unpausing first keeps a paused sender from holding up the bounded wait.
    PauseSending(false);
    thread->Terminate();
    // The thread is joined either way; Abort only shortens the join when a write is stuck.
    if (!thread->WaitForEnd(bound)) FPacker->Abort();  // unblocks a stalled write
    thread->Join();
  }
  for (auto& slot : FEventCache) slot.reset();
  // Makes QueuedCount 0 for whatever was left unsent.
  FCacheHead.store(FCacheTail.load());
  if (FPacker) FPacker->Close();
}

// ---- process-wide instance ----

namespace {
std::mutex g_traceletLock;  // constant-initialised
TTracelet* g_tracelet = nullptr;
}  // namespace

TTracelet& GetTracelet() {
  std::lock_guard<std::mutex> guard(g_traceletLock);
  if (!g_tracelet) g_tracelet = new TTracelet();
  return *g_tracelet;
}

// The pointer is taken out under the lock and deleted after it, so the destructor's Stop, which
// can wait up to kStopBound, never holds g_traceletLock.
void TraceletFinalize() {
  TTracelet* tracelet;
  {
    std::lock_guard<std::mutex> guard(g_traceletLock);
    tracelet = g_tracelet;
    g_tracelet = nullptr;
  }
  delete tracelet;
}

}  // namespace kw
