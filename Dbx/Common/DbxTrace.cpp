/*
 * Sends each traced operation's start and end to the connection's trace hook and to one
 * process-wide monitor adapter. SendTraceEvent builds a TMonitorEvent and masks it once by the
 * statement's verdict. It gives the error text or the start text to the hook, then hands the event
 * to the adapter, which starts its TTracelet on first use and fills in object and parent ids. One
 * mutex guards the adapter pointer, its host and port, and the TTracelet's start and stop.
 * DbxTraceFinal detaches the adapter and deletes it, and its destructor stops the monitor.
 */
#include "Dbx/Common/DbxTrace.h"

#include <mutex>

#include "Dbx/Common/DbxCommand.h"
#include "Dbx/Common/DbxConnection.h"
#include "Dbx/Common/DbxCursor.h"
#include "Tracelet/TraceletClient.h"
#include "Tracelet/TraceletRedact.h"

namespace kw {

namespace {

// SetHost, SetPort, Started and Stop also hold it, so options set by one connection cannot
// interleave with the start that reads them.
std::mutex g_monitorLock;  // creation of the adapter and its start
// A plain pointer: shutdown may run after the static destructors.
TTraceletClient* g_monitor = nullptr;

}  // namespace

// Connect and disconnect share one category and the three transaction kinds share another;
// tekNotice and any unlisted kind fall to DBXTraceMisc.
int32_t TraceCategory(int32_t kind) noexcept {
  switch (kind) {
    case tekConnect:
    case tekDisconnect: return DBXTraceConnect;
    case tekBeginTransaction:
    case tekCommit:
    case tekRollback: return DBXTraceTransaction;
    case tekPrepare: return DBXTracePrepare;
    case tekExecute: return DBXTraceExecute;
    default: return DBXTraceMisc;
  }
}

// ---- TTraceletClient ----

TTraceletClient::~TTraceletClient() { Stop(); }

// The cast to uint32_t keeps the low 32 bits, which are then read as signed: an address ending in
// 0xFFFFFFF0 gives -16.
int32_t TTraceletClient::MonitorId(const void* obj) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(obj)));
}

// A command or cursor reports its connection; a connection or any other object has none, so
// SendEvent leaves the parent fields unset.
const TCRSQLObject* TTraceletClient::GetObjectParent(const TCRSQLObject* obj) {
  if (auto* cmd = dynamic_cast<const TCRSQLCommand*>(obj)) return cmd->Connection();
  if (auto* cur = dynamic_cast<const TCRSQLCursor*>(obj)) return cur->Connection();
  return nullptr;
}

int32_t TTraceletClient::GetObjectType(const TCRSQLObject* obj) {
  if (dynamic_cast<const TCRSQLConnection*>(obj)) return 1;
  if (dynamic_cast<const TCRSQLCommand*>(obj)) return 3;
  if (dynamic_cast<const TCRSQLCursor*>(obj)) return 4;
  return 0;
}

// The prefix follows GetObjectType, so a command whose id is 42 reads "Command (42)", and an
// object of an unknown type gets an empty name.
UString TTraceletClient::GetObjectName(const TCRSQLObject* obj) {
  const char16_t* kind = nullptr;
  switch (GetObjectType(obj)) {
    case 1: kind = u"Connection ("; break;
    case 3: kind = u"Command ("; break;
    case 4: kind = u"Cursor ("; break;
    default: return UString();
  }
  return kind + IntToStr(MonitorId(obj)) + u")";
}

void TTraceletClient::SetHost(UString host) {
  std::lock_guard<std::mutex> guard(g_monitorLock);
  FHost = std::move(host);
}

void TTraceletClient::SetPort(int32_t port) {
  std::lock_guard<std::mutex> guard(g_monitorLock);
  FPort = port;
}

bool TTraceletClient::Started() const {
  std::lock_guard<std::mutex> guard(g_monitorLock);
  return FTracelet != nullptr;
}

void TTraceletClient::Start() {
  // Under the module's lock, so two connections' first events start the
  // monitor client once.
  std::lock_guard<std::mutex> guard(g_monitorLock);
  if (FTracelet) return;
  TTracelet& t = GetTracelet();
  t.SetCaption(GetName());
  t.SetHost(FHost);
  t.SetPort(FPort);
  t.SetReconnectTimeout(static_cast<uint32_t>(FReconnectTimeout));
  t.SetSendTimeout(static_cast<uint32_t>(FSendTimeout));
  t.Startup();
  // This is set only after Startup returns, so a Startup that throws leaves the client unstarted,
  // and the next event tries again.
  FTracelet = &t;
}

void TTraceletClient::Stop() {
  std::lock_guard<std::mutex> guard(g_monitorLock);
  if (!FTracelet) return;
  // The pointer is cleared after Finish, so a second Stop, or the destructor after one, does
  // nothing.
  FTracelet->Finish();
  FTracelet = nullptr;
}

void TTraceletClient::SendEvent(bool isStart, const TCRSQLObject* obj, TMonitorEvent e, int32_t& eventId) {
  // Start guarantees that FTracelet is set for the sends below.
  Start();
  e.EventID = eventId;
  // Only a start event carries the object and its parent; the end event is matched to it by the
  // event id alone.
  if (isStart && obj) {
    e.ObjectID = MonitorId(obj);
    e.ObjectName = GetObjectName(obj);
    e.ObjectType = GetObjectType(obj);
    if (const TCRSQLObject* parent = GetObjectParent(obj)) {
      e.ParentID = MonitorId(parent);
      e.ParentName = GetObjectName(parent);
      e.ParentType = GetObjectType(parent);
    }
  }
  if (isStart) {
    FTracelet->SendEventStart(e);
    // eventId takes the id the event holds after sending, and the caller passes it back for the
    // end event.
    eventId = e.EventID;
  } else {
    FTracelet->SendEventEnd(e);
  }
}

TTraceletClient& GetMonitorClient(TCRSQLConnection& connection) {
  std::lock_guard<std::mutex> guard(g_monitorLock);
  // The first caller's connection decides the adapter's class; release hands ownership to
  // g_monitor until DbxTraceFinal.
  if (!g_monitor) g_monitor = connection.CreateMonitorClient().release();
  return *g_monitor;
}

void CallTraceCallback(DBXTraceCallback callback, const UString& text, int32_t category, void* handle) noexcept {
  if (!callback) return;
  try {
    // Exceptions from the copy or from the callback are swallowed, because the function is
    // noexcept.
    const UString copy(text);  // NUL-terminated, alive for the call only
    callback(handle, category, copy.c_str());
  } catch (...) {}
}

bool JudgeStatement(const TCRSQLConnection& connection, const UString& sql, const TMsgSQLParams& params) noexcept {
  try {
    return IsSensitive(sql, params, connection.StandardConformingStrings());
  } catch (...) {
    return true;  // masked when not known
  }
}

void SendTraceEvent(TCRSQLConnection& connection, bool isStart, int32_t kind, const UString& text,
                    const TCRSQLObject* obj, TTraceStatement statement, int32_t rowsAffected,
                    const TTraceReport* failure, int32_t& eventId) noexcept {
  if (!connection.Tracing()) return;
  try {
    TMonitorEvent e;
    e.EventType = kind;
    e.Description = text;
    // The statement arrives by value, so its text and parameters move into the event without
    // copies.
    e.SQL = std::move(statement.SQL);
    e.Params = std::move(statement.Params);
    e.Failed = failure != nullptr;
    e.RowsAffected = rowsAffected;
    // The masking runs before the hook call, so the hook and the monitor see the same texts; the
    // ErrorText used below is read after it.
    MaskEvent(e, failure, statement.Sensitive, connection.StandardConformingStrings());
    // A failed event reaches the hook as DBXTraceError, whether it is a start or an end; a
    // successful end reaches only the monitor.
    if (failure)
      connection.CallTraceHook(u"Error: " + e.ErrorText, DBXTraceError);
    else if (isStart)
      connection.CallTraceHook(e.Description, TraceCategory(kind));
    GetMonitorClient(connection).SendEvent(isStart, obj, std::move(e), eventId);
  } catch (...) {
    // A trace event never fails the operation it describes.
  }
}

// There is nothing to set up here, because the adapter is created lazily by GetMonitorClient.
void DbxTraceInit() {}

void DbxTraceFinal() {
  // Queues the monitor's finish message; the Tracelet module's teardown,
  // which runs next, sends it and stops the sender.
  TTraceletClient* monitor;
  {
    std::lock_guard<std::mutex> guard(g_monitorLock);
    monitor = g_monitor;
    g_monitor = nullptr;
  }
  // The delete happens outside the lock because the destructor's Stop takes g_monitorLock itself,
  // and locking a std::mutex twice would deadlock.
  delete monitor;
}

}  // namespace kw
