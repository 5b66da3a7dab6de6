// The PostgreSQL connection: owns the protocol object of one backend, runs
// the session set-up after the login (server kind, client encoding, date
// and interval styles, integer date-times, bytea output, search path),
// keeps the session facts the commands and value codecs read, forwards
// notices and notifications, and owns a second connection to the same
// server for server-side cursors outside a transaction.
//
// Object model: create through CRCreate<TPgSQLConnection>(); configure it
// with numbered properties (PgProps.h and CRProps.h) and the base's user
// name, password and server setters; then Connect.
//
// Transaction state: the account of this connection's session (Account(),
// kept by the protocol object from each ReadyForQuery; under protocol 2.0
// from the statements that ran) says whether a transaction is open or lost
// and numbers the sessions and the transactions; whoever asks reads it. The
// cursor session is a connection object of its own, with its own account. While a transaction is
// lost (its session went away inside it) Connect, commands and block-wise
// reads refuse with the lost-transaction error until it is rolled back.
//
// The cursor session: a second connection to the same server, which copies
// every setting of its owner, for readers of plain SELECTs outside a
// transaction. The connection only hands it out; each reader's read
// (TPgRead) holds it in a transaction of its own and ends that with the
// reader (committed when the reader ends well, rolled back when it failed),
// so a reader's work is committed exactly when it is told it succeeded, and
// a statement that failed leaves none. While a reader holds it, others read
// on the connection's own session. A session lost and connected again
// leaves the other one and its reader alone; the caller's Disconnect closes
// both (each read committing its transaction first).
#pragma once

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "Common/Net/CRVio.h"
#include "Common/Provider/CRConnection.h"
#include "PostgreSql/Protocol/PgError.h"
#include "PostgreSql/Provider/PgProps.h"

namespace kw {

class TPgSQLProtocol;
class TPgSQLProtocol30;
class TPgSQLInfo;
class TPgSQLTypes;
class TPgValueContext;
class TPgRead;

using TPgSQLNotificationEvent = std::function<void(const UString& name, int32_t pid, const UString& payload)>;

class TPgSQLConnection : public TCRConnection {
public:
  TPgSQLConnection();
  ~TPgSQLConnection() override;
  void Init() override;

  // ---- overrides of the abstract connection
  void InitCommandProps(TCRCommand* command) override;
  const TCRCommandClass& GetCommandClass() override;
  const TCRRecordSetClass& GetRecordSetClass() override;
  const TCRTransactionClass& GetTransactionClass() override;
  void Connect(const UString& connectString) override;
  // Closes this session and the cursor session (the reads there commit
  // their transactions; a failure no call told yet is raised once both are
  // closed).
  void Disconnect() override;
  void Ping() override;
  void Assign(TCRConnection* source) override;
  void AssignConnect(TCRConnection* source) override;
  void SetServer(const UString& value) override;
  // Pings the server; FIsValid becomes False when that fails.
  void CheckIsValid() override;
  UString GetServerVersion() override;
  UString GetServerVersionFull() override;
  UString GetClientVersion() override { return u"8.0 Direct"; }
  bool CanChangeDatabase() override { return false; }
  bool SetProp(TPropId prop, const Variant& value) override;
  bool GetProp(TPropId prop, Variant& value) override;
  // The protocol object no longer has its socket (a server error of fatal
  // severity drops it as it is read).
  bool SessionGone() const override;

  // ---- server facts
  int32_t GetMajorServerVersion() const;
  int32_t GetMinorServerVersion() const;
  // The server is Major.Minor or later (a closed connection counts as 0.0).
  bool VersionIsEqualOrHigher(int32_t major, int32_t minor) const;
  int32_t GetProcessID() const;
  TProtocolVersion GetProtocolVersion() const { return FProtocolVersion; }
  // The protocol object (null while closed).
  TPgSQLProtocol* GetProtocol() const { return FProtocol; }
  // The OID mapping of this session.
  TPgSQLTypes* GetTypes() const { return FTypes.get(); }
  // The session facts the value codecs read (kept current by the connection).
  TPgValueContext* GetValueContext() const { return FContext.get(); }
  // Inside a transaction, as the account says (a lost one is not).
  bool GetInTransaction() const;
  // Asks the server to cancel the running statement; any thread.
  void BreakExec();
  // The OID of the row the last statement inserted (propLastInsertId).
  void SetLastInsertId(int64_t id) { FLastInsertId = id; }

  // ---- session state kept current after every exchange
  // Reads the reported settings the quoting helper and the codecs depend on.
  void SyncSessionState();
  // A statement's text ran: under protocol 2.0, which reports no
  // transaction status, the transaction control it holds sets the account's.
  void StatementRan(UStringView text);
  // A server error through the error hook, the session state taken first:
  // raised again, or replaced by the silent abort when the hook cleared its
  // Fail flag.
  [[noreturn]] void RaiseProtocolError(const EPgError& e);
  // Runs a statement of the provider's own that returns one value (NULL and
  // no row give empty), through the error hook.
  UString QueryValue(const UString& sql);
  // The same for the first row of a result, every column as text.
  std::vector<UString> QueryRow(const UString& sql, bool& found);
  // Every row of the result, every column as text (NULL as empty).
  std::vector<std::vector<UString>> QueryRows(const UString& sql);

  // ---- search path
  UString GetCurrentSchema();
  void SetCurrentSchema(const UString& value);
  // The schema of unqualified names: the configured list, else the server's.
  UString GetCachedSchema();
  bool GetMultipleSchema() const { return FMultipleSchema; }
  const std::vector<UString>& GetSchemas() const { return FSchemas; }
  // The search path as SQL literals: mode 0 "'a','b'", mode 1
  // "WHEN 'a' THEN 0 WHEN 'b' THEN 1".
  UString BuildSchemaOrderCase(int32_t mode);

  // ---- the cursor session
  // The session, opened on first use and again when it went away, and its
  // generation (statements are prepared there outside a transaction).
  TPgSQLConnection* CursorConnection(uint64_t& generation);
  // No reader holds it (it may be closed yet).
  bool CursorSessionFree() const noexcept;
  // This is the cursor session of another (it runs the driver's statements
  // only).
  bool IsCursorConnection() const noexcept { return FFetchOwner != nullptr; }
  TPgSQLConnection* GetCursorConnection() const { return FFetchConnection.get(); }
  // The reads that took the cursor session (TPgRead::TakeSession): at
  // Disconnect each ends what it holds there.
  void AddRead(TPgRead* read);
  void ForgetRead(const TPgRead* read) noexcept;
  // A failure of a read that went before any call told it: Disconnect tells
  // it, once.
  void OweFailure(std::exception_ptr failure);

  // ---- settings the provider reads
  bool GetUseUnicode() const { return FUseUnicode; }
  bool GetRedshiftConnection() const { return FRedhisftConnection; }
  bool GetEnableComposites() const { return FEnableComposites; }
  bool GetEnableGeometrics() const { return FEnableGeometrics; }
  bool GetIntervalAsString() const { return FIntervalAsString; }
  bool GetEnablePgTimeStamps() const { return FEnablePgTimeStamps; }
  bool GetIntegerDateTimes() const { return FIntegerDateTimes; }
  bool GetByteaOutputAsHex() const { return FByteaOutputAsHex; }
  bool GetUuidWithBraces() const { return FUuidWithBraces; }
  int32_t GetCharsetID() const { return FCharsetID; }
  int32_t GetCharLength() const { return FCharLength; }
  int32_t GetBCDPrecision() const { return FBCDPrecision; }
  int32_t GetBCDScale() const { return FBCDScale; }
  const UString& GetSchema() const { return FSchema; }
  TPgSQLInfo* GetPgSQLInfo();

  TPgProtocolNoticeEvent FOnNotice;
  TPgSQLNotificationEvent FOnNotification;

private:
  friend class TPgSQLTransaction;

  void CreateProtocol();
  void NegotiateClientEncoding();
  void SetSessionStyles();
  void DetectIntegerDateTimes();
  void DetectByteaOutput();
  void ResetSessionState();
  void ForwardNotices(TPgErrors& errors);
  void ForwardNotification(const UString& name, int32_t pid, const UString& payload);
  void SetSSLModeValue(int32_t value);
  bool SetPropValue(TPropId prop, const Variant& value);
  // Copies the settings and session facts into the value context.
  void UpdateValueContext();
  // Closes this session only (a lost one; the cursor session stays).
  void CloseLostSession() override;
  void CloseSession() noexcept;
  // QueryRows keeping the first keepRows rows (the rest are read away).
  std::vector<std::vector<UString>> QueryRows(const UString& sql, int32_t keepRows);

  int32_t FPort = 0;
  TProtocolVersion FProtocolVersion = pvAuto;
  int32_t FConnectionTimeout = 0;
  UString FApplicationName;
  TSSLMode FSSLMode = smDisable;
  bool FUseUnicode = false;
  UString FCharset;
  UString FMessagesCharset;
  int32_t FCharsetID = 0;
  int32_t FCharLength = 0;
  UString FSchema;
  bool FMultipleSchema = false;
  std::vector<UString> FSchemas;
  UString FCachedSchema;
  bool FEnablePgTimeStamps = false;
  bool FIntervalAsString = false;
  bool FEnableGeometrics = false;
  bool FEnableComposites = false;
  bool FEnableDomains = false;
  bool FImmediateNotices = false;
  TPgSQLProtocol* FProtocol = nullptr;
  // FProtocol when it speaks protocol 3.0 (asked on every execution).
  TPgSQLProtocol30* FProtocol30 = nullptr;
  std::unique_ptr<TPgSQLProtocol> FOwnedProtocol;
  std::unique_ptr<TPgSQLConnection> FFetchConnection;
  TPgSQLConnection* FFetchOwner = nullptr;  // set on a cursor session
  bool FIntegerDateTimes = false;
  bool FByteaOutputAsHex = false;
  std::vector<TPgRead*> FReads;
  std::vector<std::exception_ptr> FOwedFailures;
  int32_t FBCDPrecision = 0;
  int32_t FBCDScale = 0;
  TIPVersion FIPVersion = ivIPv4;
  int64_t FLastInsertId = 0;
  bool FRedhisftConnection = false;
  bool FUuidWithBraces = true;
  std::unique_ptr<TPgValueContext> FContext;
  std::unique_ptr<TPgSQLTypes> FTypes;
};

// "18,4" -> 18 and 4, "10" -> 10 and 0, "" -> 0 and 0; a part that is not
// an integer raises "'%s' is not a valid integer value".
void ParsePrecisionScale(const UString& text, int32_t& precision, int32_t& scale);
// Code page of an upper-case PostgreSQL encoding name (0 unknown).
int32_t CharsetToCodePage(UStringView name);
// Largest bytes per character of a code page (1 with Unicode strings).
int32_t CharsetMaxCharSize(int32_t codePage, bool useUnicode);

}  // namespace kw
