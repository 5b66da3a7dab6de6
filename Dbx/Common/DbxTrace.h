// Tracing of a connection's operations: to the framework's trace callback
// and to the Tracelet SQL monitor, both on exactly while the connection
// holds a callback. Every traced operation sends a start and an end event
// sharing one event id; a failed end reaches the framework as an error.
//
// Tracing never changes an operation's outcome: a failure while building or
// sending an event drops the event. Nothing is formatted while a connection
// has no callback (callers test TCRSQLConnection::Tracing() first).
#pragma once

#include <cstdint>
#include <memory>

#include "Tracelet/TraceletMessages.h"
#include "Tracelet/TraceletRedact.h"
#include "kelpwire/dbx.h"

namespace kw {

class TCRSQLConnection;
class TCRSQLObject;
class TTracelet;

// Event kinds (TMonitorEvent::EventType).
enum TTraceEventKind : int32_t {
  tekConnect = 2,
  tekDisconnect = 3,
  tekBeginTransaction = 4,
  tekCommit = 5,
  tekRollback = 6,
  tekPrepare = 8,
  tekExecute = 10,
  tekNotice = 16,
};

// The framework category of an event kind (a failed end is DBXTraceError).
int32_t TraceCategory(int32_t kind) noexcept;

// The monitor adapter: fills monitor events and hands them to the
// process-wide TTracelet, which it starts on the first event.
class TTraceletClient {
public:
  TTraceletClient() = default;
  virtual ~TTraceletClient();  // Stop
  TTraceletClient(const TTraceletClient&) = delete;
  TTraceletClient& operator=(const TTraceletClient&) = delete;

  // The name the driver announces itself with.
  virtual UString GetName() const { return u"DBX"; }
  static const TCRSQLObject* GetObjectParent(const TCRSQLObject* obj);
  // 1 connection, 3 command, 4 statement cursor, 0 anything else.
  static int32_t GetObjectType(const TCRSQLObject* obj);
  // "Connection (id)", "Command (id)", "Cursor (id)"; empty otherwise.
  static UString GetObjectName(const TCRSQLObject* obj);
  // The low 32 bits of the object's address.
  static int32_t MonitorId(const void* obj) noexcept;

  void Start();
  void Stop();
  // Sends a masked event (EventType and the texts filled) with the
  // object's ids and names.
  void SendEvent(bool isStart, const TCRSQLObject* obj, TMonitorEvent event, int32_t& eventId);

  // Connection options "TraceletHost" and "TraceletPort"; they reach the
  // monitor client only before it starts.
  void SetHost(UString host);
  void SetPort(int32_t port);
  bool Started() const;

private:
  TTracelet* FTracelet = nullptr;
  UString FHost;
  int32_t FPort = 1000;
  int32_t FReconnectTimeout = 5000;
  int32_t FSendTimeout = 1000;
};

// The process-wide adapter, created by the first caller through its
// connection's CreateMonitorClient (under the module's lock).
TTraceletClient& GetMonitorClient(TCRSQLConnection& connection);

// The statement an event is of: its text, its parameters as the event
// shows them, and the verdict made once, when it was sent (JudgeStatement),
// which every event of it carries. Empty for events of no statement.
struct TTraceStatement {
  UString SQL;
  TMsgSQLParams Params;
  bool Sensitive = false;
};

// The verdict on a statement about to be sent (Tracelet/TraceletRedact.h);
// sensitive when it cannot be made.
bool JudgeStatement(const TCRSQLConnection& connection, const UString& sql, const TMsgSQLParams& params) noexcept;

// The single entry of every traced operation (see the header comment):
// masks the event once by its statement's verdict, so the callback and the
// monitor get the same texts. A failed end carries its failure. eventId is
// 0 before the start event and carries its id afterwards.
void SendTraceEvent(TCRSQLConnection& connection, bool isStart, int32_t kind, const UString& text,
                    const TCRSQLObject* obj, TTraceStatement statement, int32_t rowsAffected,
                    const TTraceReport* failure, int32_t& eventId) noexcept;

// Calls the framework's callback with a NUL-terminated copy of the text.
void CallTraceCallback(DBXTraceCallback callback, const UString& text, int32_t category, void* handle) noexcept;

void DbxTraceInit();
void DbxTraceFinal();

}  // namespace kw
