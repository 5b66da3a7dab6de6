/*
 * Sets up and runs a PostgreSQL session: it creates the wire protocol object (2.0 or 3.0),
 * connects, and adjusts the session (client encoding, date and interval styles, integer datetimes,
 * bytea output, search path) as part of the connect. Every property change and session change is
 * copied into a shared value context through UpdateValueContext, so the value converters always
 * read the current settings. For block-wise reads a second connection, the cursor session, is made
 * on demand and made again when its session dies. Reads on it register through AddRead. Disconnect
 * ends their work, commits what is left open there, and raises the first failure only after
 * everything is closed. AssignConnect lets a connection share another's protocol and account
 * without owning them.
 */
#include "PostgreSql/Provider/PgSQLConnection.h"

#include <algorithm>
#include <limits>

#include "Common/Net/CRVioTcpSSL.h"
#include "Common/RowStore/DAConsts.h"
#include "Common/RowStore/MemText.h"
#include "Common/Runtime/CRTypes.h"
#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "PostgreSql/Protocol/PgSQLProtocol20.h"
#include "PostgreSql/Provider/PgConsts.h"
#include "PostgreSql/Provider/PgRead.h"
#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLInfo.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "PostgreSql/Provider/PgSQLTransaction.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "PostgreSql/Values/PgValueContext.h"
#include "Platform/SqlStatements.h"

namespace kw {

namespace {

// A name is accepted only when it is non-empty and made of ASCII letters, digits and underscores,
// because NegotiateClientEncoding writes it into a quoted SQL literal.
bool IsEncodingName(UStringView name) {
  if (name.empty()) return false;
  for (char16_t c : name)
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_')) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- helpers

void ParsePrecisionScale(const UString& text, int32_t& precision, int32_t& scale) {
  // Both values start at 0, so empty text leaves 0,0. "12" gives precision 12 and scale 0. "10, 4"
  // splits at the comma and gives 10 and 4, each part trimmed first.
  precision = 0;
  scale = 0;
  UString t = TrimText(text);
  if (t.empty()) return;
  size_t comma = t.find(u',');
  if (comma == UString::npos) {
    precision = StrToInt32(t);
    return;
  }
  precision = StrToInt32(TrimText(UStringView(t).substr(0, comma)));
  scale = StrToInt32(TrimText(UStringView(t).substr(comma + 1)));
}

// Maps a server encoding name to a code page. The match is exact and case-sensitive, so callers
// upper-case the name first.
int32_t CharsetToCodePage(UStringView name) {
  struct Entry {
    const char16_t* name;
    int32_t codePage;
  };
  // UNICODE is the name of UTF8 before 8.1, still taken.
  static const Entry kTable[] = {
      {u"WIN866", 866},         {u"WIN874", 874},       {u"GBK", 936},          {u"UHC", 949},
      {u"BIG5", 950},           {u"JOHAB", 1361},       {u"WIN1250", 1250},     {u"WIN1251", 1251},
      {u"WIN1252", 1252},       {u"WIN1253", 1253},     {u"WIN1254", 1254},     {u"WIN1255", 1255},
      {u"WIN1256", 1256},       {u"WIN1257", 1257},     {u"WIN1258", 1258},     {u"KOI8R", 20866},
      {u"KOI8U", 21866},        {u"ISO_8859_5", 28595}, {u"ISO_8859_6", 28596}, {u"ISO_8859_7", 28597},
      {u"ISO_8859_8", 38598},   {u"LATIN1", 28591},     {u"LATIN2", 28592},     {u"LATIN3", 28593},
      {u"LATIN4", 28594},       {u"LATIN5", 28599},     {u"LATIN6", 28600},     {u"LATIN7", 28603},
      {u"LATIN8", 28604},       {u"LATIN9", 28605},     {u"GB18030", 54936},    {u"SJIS", 932},
      {u"EUC_JIS_2004", 20932}, {u"EUC_JP", 51932},     {u"EUC_CN", 51936},     {u"EUC_KR", 51949},
      {u"EUC_TW", 51950},       {u"UTF8", 65001},       {u"UNICODE", 65001},
  };
  for (const Entry& e : kTable)
    if (name == e.name) return e.codePage;
  // Names not in the table, including an empty one, give 0.
  return 0;
}

// Gives the most bytes one character can take in the client encoding, and this value becomes
// FCharLength. With Unicode it is always 1. For example, SJIS maps to 932 and gives 2, and UTF8
// maps to 65001 and gives 4. Unknown pages, including 0, give 1.
int32_t CharsetMaxCharSize(int32_t codePage, bool useUnicode) {
  if (useUnicode) return 1;
  switch (codePage) {
    case 932:
    case 936:
    case 949:
    case 950: return 2;
    case 1361:
    case 20932:
    case 51932:
    case 51936:
    case 51949:
    case 51950: return 3;
    case 54936:
    case 65001: return 4;
    default: return 1;
  }
}

// ---------------------------------------------------------------- life

TPgSQLConnection::TPgSQLConnection()
    : FContext(std::make_unique<TPgValueContext>()), FTypes(std::make_unique<TPgSQLTypes>(FContext.get())) {
  // A PostgreSQL session commits every statement outside a transaction.
  FAutoCommit = true;
  // Filled here so the converters see the default settings before any connect.
  UpdateValueContext();
}

void TPgSQLConnection::UpdateValueContext() {
  TPgValueContext& c = *FContext;
  // FCharLength is 0 until an encoding is negotiated, and the context never gets less than 1.
  c.CharLength = FCharLength > 0 ? FCharLength : 1;
  c.UseUnicode = FUseUnicode;
  c.EnablePgTimeStamps = FEnablePgTimeStamps;
  c.IntervalAsString = FIntervalAsString;
  c.EnableGeometrics = FEnableGeometrics;
  c.EnableFMTBCD = FEnableFMTBCD;
  c.BCDPrecision = FBCDPrecision;
  c.BCDScale = FBCDScale;
  c.RedshiftConnection = FRedhisftConnection;
  c.IntegerDateTimes = FIntegerDateTimes;
  c.UuidWithBraces = FUuidWithBraces;
  c.ByteaOutputAsHex = FByteaOutputAsHex;
  // The version comes from the protocol even before FConnected is set, but the protocol itself is
  // handed over only while connected. Connect sets FConnected before its set-up queries, so those
  // queries already see it.
  c.MajorServerVersion = FProtocol ? FProtocol->FMajorServerVersion : 0;
  c.MinorServerVersion = FProtocol ? FProtocol->FMinorServerVersion : 0;
  c.Protocol = FConnected ? FProtocol : nullptr;
  c.Account = FAccount;
}

void TPgSQLConnection::Init() { TCRConnection::Init(); }

// Errors from Disconnect are swallowed here. Each remaining read is told its owner is gone, so it
// no longer calls back into this object.
TPgSQLConnection::~TPgSQLConnection() {
  try {
    Disconnect();
  } catch (...) {}
  for (TPgRead* read : FReads) read->OwnerGone();
  FReads.clear();
  // The cached internal objects still know this connection as a PostgreSQL
  // one: they go before the base destructor runs.
  FCommand.reset();
  FRecordSet.reset();
  FFetchConnection.reset();
}

const TCRCommandClass& TPgSQLConnection::GetCommandClass() { return PgSQLCommandClass(); }
const TCRRecordSetClass& TPgSQLConnection::GetRecordSetClass() { return PgSQLRecordSetClass(); }
const TCRTransactionClass& TPgSQLConnection::GetTransactionClass() {
  static const TCRTransactionClass cls = {NewPgSQLTransaction};
  return cls;
}

// The provider's own commands always use the simple protocol and are marked internal, so they open
// no implicit transaction.
void TPgSQLConnection::InitCommandProps(TCRCommand* command) {
  command->SetProp(propForceSimpleProtocol, Variant(true));
  if (auto* c = dynamic_cast<TPgSQLCommand*>(command)) c->FInternal = true;
}

TPgSQLInfo* TPgSQLConnection::GetPgSQLInfo() { return static_cast<TPgSQLInfo*>(GetSQLInfo()); }

// ---------------------------------------------------------------- facts

int32_t TPgSQLConnection::GetMajorServerVersion() const {
  // Returns 0 for both parts while not connected.
  return FConnected && FProtocol ? FProtocol->FMajorServerVersion : 0;
}

int32_t TPgSQLConnection::GetMinorServerVersion() const {
  return FConnected && FProtocol ? FProtocol->FMinorServerVersion : 0;
}

// Example: a 9.6 server against (9,0) gives true, since the major part is higher. An 8.4 server
// against (9,0) gives false. With no protocol the version counts as 0.0.
bool TPgSQLConnection::VersionIsEqualOrHigher(int32_t major, int32_t minor) const {
  // The protocol knows the version before the set-up marks the connection open.
  int32_t ma = FProtocol ? FProtocol->FMajorServerVersion : 0;
  int32_t mi = FProtocol ? FProtocol->FMinorServerVersion : 0;
  return ma > major || (ma == major && mi >= minor);
}

int32_t TPgSQLConnection::GetProcessID() const {
  // Precondition: a protocol object must exist. Unlike the version getters, this does not return 0
  // without one.
  KW_ASSERT(FProtocol != nullptr, "no protocol object");
  return FProtocol->GetBackendPID();
}

UString TPgSQLConnection::GetServerVersion() { return FProtocol ? FProtocol->FServerVersion : UString(); }
UString TPgSQLConnection::GetServerVersionFull() { return FProtocol ? FProtocol->FServerVersionFull : UString(); }

bool TPgSQLConnection::GetInTransaction() const { return FAccount->InTransaction(); }

void TPgSQLConnection::BreakExec() {
  // Sends a cancel request on the session. Without a protocol nothing happens.
  if (TPgSQLProtocol* p = FProtocol) p->RequestCancel();
}

void TPgSQLConnection::Ping() {
  if (!FProtocol) throw Exception(SConnectionIsClosed);
  // NoteRequestSent is called before the exchange, as in QueryRows. A server error goes through
  // the error hook and never comes back from RaiseProtocolError.
  NoteRequestSent();
  try {
    FProtocol->Ping(true);
  } catch (const EPgError& e) {
    RaiseProtocolError(e);
  }
  // Reached only after a successful ping. It reloads what the server reported during the exchange.
  SyncSessionState();
}

void TPgSQLConnection::CheckIsValid() {
  // Only ever turns the flag from valid to invalid. Any failure, including a closed protocol, is
  // swallowed and marks the connection invalid. Nothing is raised.
  if (!FIsValid) return;
  try {
    if (!FProtocol) throw Exception(SConnectionIsClosed);
    FProtocol->Ping(true);
  } catch (...) {
    FIsValid = false;
  }
}

// True only when the connection still counts as connected but its protocol is missing or its
// socket is closed.
bool TPgSQLConnection::SessionGone() const { return FConnected && (!FProtocol || !FProtocol->Connected()); }

// ---------------------------------------------------------------- session state

void TPgSQLConnection::SyncSessionState() {
  if (!FProtocol) {
    UpdateValueContext();
    return;
  }
  // Absent (servers before 8.2) means backslashes escape in '...'.
  GetSQLInfo()->SetStandardConformingStrings(FProtocol->FStandardConformingStrings);
  UpdateValueContext();
}

void TPgSQLConnection::StatementRan(UStringView text) {
  // Protocol 2.0 reports no transaction status: the statements that ran
  // tell it.
  if (FProtocol30 || !FProtocol) return;
  const bool open = FAccount->InTransaction();
  // When the text leaves the transaction state different from before, the account gets the status
  // a 3.0 server would send: 'T' (in a transaction block) when one is now open, 'I' (idle) when it
  // has closed.
  if (TransactionOpenAfter(text, GetSQLInfo()->GetStandardConformingStrings(), open) != open)
    FAccount->ReportStatus(open ? 'I' : 'T');
}

void TPgSQLConnection::ResetSessionState() {
  // A new session may have another search path, so the cached schema is dropped.
  FCachedSchema.clear();
  UpdateValueContext();
}

// Always throws. The error handler may clear `fail`; then the caller gets an abort instead of the
// server error. The session state is synced first, so the handler sees what the failed exchange
// reported.
void TPgSQLConnection::RaiseProtocolError(const EPgError& e) {
  SyncSessionState();
  EPgError error(e);
  bool fail = true;
  DoError(error, fail);
  if (fail) throw error;
  throw EAbort(UString(SOperationAborted));
}

// Returns the first column of the first row, or an empty string when no row comes back. QueryRow
// asks for only one row to be kept.
UString TPgSQLConnection::QueryValue(const UString& sql) {
  bool found = false;
  std::vector<UString> row = QueryRow(sql, found);
  return row.empty() ? UString() : row[0];
}

std::vector<UString> TPgSQLConnection::QueryRow(const UString& sql, bool& found) {
  std::vector<std::vector<UString>> rows = QueryRows(sql, 1);
  found = !rows.empty();
  return found ? std::move(rows[0]) : std::vector<UString>();
}

std::vector<std::vector<UString>> TPgSQLConnection::QueryRows(const UString& sql) {
  return QueryRows(sql, std::numeric_limits<int32_t>::max());
}

// Runs a simple query and returns at most keepRows rows, every value as text. Example: with 5
// result rows and keepRows 1, one row is copied.
std::vector<std::vector<UString>> TPgSQLConnection::QueryRows(const UString& sql, int32_t keepRows) {
  if (!FProtocol) throw Exception(UString(SConnectionIsClosed));
  NoteRequestSent();
  TPgSQLResultSet rs(FProtocol);
  try {
    rs.Open(sql, keepRows);
  } catch (const EPgError& e) {
    RaiseProtocolError(e);
  }
  SyncSessionState();
  std::vector<std::vector<UString>> rows(size_t(std::min(rs.RecordsCount(), keepRows)));
  for (size_t r = 0; r < rows.size(); ++r)
    for (int32_t i = 0; i < rs.FieldsCount(); ++i) rows[r].push_back(rs.GetValue(i, int32_t(r)));
  return rows;
}

void TPgSQLConnection::ForwardNotices(TPgErrors& errors) {
  // Notices and notifications go only to handlers that are set. The cursor session routes its own
  // through its owner's forwarders.
  if (FOnNotice) FOnNotice(errors);
}

void TPgSQLConnection::ForwardNotification(const UString& name, int32_t pid, const UString& payload) {
  if (FOnNotification) FOnNotification(name, pid, payload);
}

// ---------------------------------------------------------------- connect

void TPgSQLConnection::CreateProtocol() {
  std::unique_ptr<TPgSQLProtocol> p;
  // pvAuto also means 3.0. Any other value is a programming error.
  switch (FProtocolVersion) {
    case pv20: p = std::make_unique<TPgSQLProtocol20>(); break;
    case pv30:
    case pvAuto: p = std::make_unique<TPgSQLProtocol30>(); break;
    default: KW_FAIL("unknown protocol version");
  }
  p->SetUseUnicode(FUseUnicode);
  p->FMessagesCharset = FMessagesCharset;
  // Set before Connect, so the TLS handshake, authentication and start-up follow these options and
  // the account.
  p->SetSSLOptions(static_cast<_TSSLMode>(FSSLMode), FSSLOptions.get());
  p->SetSetUpWithinTimeout(true);
  p->SetAccount(FAccount);
  try {
    // Port 0 stands for the default 5432.
    p->Connect(FServer, FPort == 0 ? 5432 : FPort, FConnectionTimeout, FDatabase, FUsername, FPassword,
               FApplicationName, FIPVersion);
  } catch (const EPgError& e) {
    // The half-made protocol is freed before the error is raised, so FProtocol stays null and
    // nothing owns a failed session.
    p.reset();
    RaiseProtocolError(e);
  }
  FOwnedProtocol = std::move(p);
  FProtocol = FOwnedProtocol.get();
  // FProtocol30 is null for a 2.0 session; StatementRan and others branch on it.
  FProtocol30 = dynamic_cast<TPgSQLProtocol30*>(FProtocol);
}

void TPgSQLConnection::Connect(const UString& connectString) {
  // A second Connect on an open connection does nothing.
  if (FConnected) return;
  // A new session would run the rest of a lost transaction's work outside it.
  GetInternalTransaction()->CheckNotLost();
  ConnectScope scope(this);
  try {
    CreateProtocol();
    // The Redshift flag must match what the server says it is, otherwise the connect fails with
    // the message for the wrong kind.
    if (FRedhisftConnection != FProtocol->FIsRedshiftServer)
      throw Exception(UString(FRedhisftConnection ? SPostgreSQLNotSupported : SRedshiftNotSupported));
    // Set before the set-up queries, because ExecuteSQL and QueryValue need a connection that
    // counts as open.
    FConnected = true;
    FNativeConnection = true;
    FProtocol->SetImmediateNotices(FImmediateNotices);
    FProtocol->FOnNotice = [this](TPgErrors& errors) { ForwardNotices(errors); };
    FProtocol->FOnNotification = [this](const UString& name, int32_t pid, const UString& payload) {
      ForwardNotification(name, pid, payload);
    };
    SyncSessionState();
    // The session's set-up is part of the connect: within its timeout.
    try {
      NegotiateClientEncoding();
      SetSessionStyles();
      if (FRedhisftConnection)
        FIntegerDateTimes = true;
      else
        DetectIntegerDateTimes();
      DetectByteaOutput();
      UpdateValueContext();
      if (!FSchema.empty()) SetCurrentSchema(FSchema);
    } catch (const EPgError& e) {
      // A set-up query that runs out of the connect timeout is reported as a connect timeout
      // naming the set-up step. Other errors pass unchanged.
      if (FProtocol && FProtocol->IsConnectTimeOut(e))
        throw FProtocol->ConnectTimeOutError(u"answering the session's set-up queries");
      throw;
    }
    // Ends the set-up window: the protocol stops counting exchanges against the connect timeout.
    FProtocol->EndSetUp();
    TCRConnection::Connect(connectString);
  } catch (...) {
    // Any failure from here tears the session down before the error is rethrown, so a connection
    // is never left half set up.
    try {
      Disconnect();
    } catch (...) {}
    throw;
  }
}

void TPgSQLConnection::NegotiateClientEncoding() {
  // UNICODE is the older name of UTF8, which the session starts with.
  const UString serverEnc = AsciiUpperCase(FProtocol->GetServerParameter(u"client_encoding"));
  // The session may report the older name UNICODE, which counts as UTF-8 too.
  const bool utf8 = serverEnc == u"UTF8" || serverEnc == u"UNICODE";
  UString sql, name;
  if (FUseUnicode) {
    // With Unicode a SET is sent only when the session is not already UTF-8. Servers before 8.1
    // get the older name.
    if (!utf8) sql = VersionIsEqualOrHigher(8, 1) ? u"SET client_encoding='UTF8'" : u"SET client_encoding='UNICODE'";
  } else {
    // Without Unicode an empty charset means UTF8, and any charset other than UTF8 or UNICODE is
    // refused after the name check.
    name = FCharset.empty() ? UString(u"UTF8") : FCharset;
    // The name goes into SQL text: only a plain word is accepted.
    if (!IsEncodingName(name)) throw Exception(FormatMsg(SInvalidEncodingName, name));
    // Without Unicode, text is kept as UTF-8 bytes; any other client
    // encoding would store bytes nobody can read back correctly.
    UString upper = AsciiUpperCase(name);
    if (upper != u"UTF8" && upper != u"UNICODE") throw Exception(FormatMsg(SEncodingNeedsUnicode, name));
    if (!utf8) sql = u"SET client_encoding='" + name + u"'";
  }
  if (!sql.empty()) ExecuteSQL(sql);
  // In Unicode mode `name` stays empty, so the code page is 0 and CharLength becomes 1. Without
  // Unicode, UTF8 gives 65001 and a CharLength of 4.
  FCharsetID = CharsetToCodePage(AsciiUpperCase(name));
  FCharLength = CharsetMaxCharSize(FCharsetID, FUseUnicode);
}

void TPgSQLConnection::SetSessionStyles() {
  // The text readers know only the ISO date form and the postgres interval
  // form; the server reports both settings, so nothing is sent when they hold.
  UString sql;
  // Any DateStyle starting with ISO (such as "ISO, MDY") is kept. Otherwise both settings that
  // need changing go in one simple query, separated by a semicolon.
  if (!AsciiUpperCase(FProtocol->GetServerParameter(u"DateStyle")).starts_with(u"ISO")) sql = u"SET DateStyle TO 'ISO'";
  // IntervalStyle exists only from 8.4, so older servers are never asked to change it.
  if (VersionIsEqualOrHigher(8, 4) && CompareKeys(FProtocol->GetServerParameter(u"IntervalStyle"), u"postgres") != 0) {
    if (!sql.empty()) sql += u";";
    sql += u"SET IntervalStyle TO 'postgres'";
  }
  if (!sql.empty()) ExecuteSQL(sql);
}

void TPgSQLConnection::DetectIntegerDateTimes() {
  // Servers before 8.0 are taken as storing floating-point date/time values.
  if (!VersionIsEqualOrHigher(8, 0)) {
    FIntegerDateTimes = false;
    return;
  }
  // Servers from 8.0 report the setting at start-up; ask only when one did not.
  UString v = FProtocol->GetServerParameter(u"integer_datetimes");
  // Only when the start-up report lacks the parameter is the server asked with a query. Any answer
  // other than "on" means false.
  if (v.empty()) v = QueryValue(u"show integer_datetimes");
  FIntegerDateTimes = CompareKeys(v, u"on") == 0;
}

void TPgSQLConnection::DetectByteaOutput() {
  // bytea_output exists from 9.0. Older servers send the escape form, so the flag is false for
  // them.
  if (!VersionIsEqualOrHigher(9, 0)) {
    FByteaOutputAsHex = false;
    return;
  }
  // Always queried, since the server does not report this setting at start-up.
  FByteaOutputAsHex = CompareKeys(QueryValue(u"show bytea_output"), u"hex") == 0;
}

// Cannot throw. The protocol is disconnected and freed only when this connection made it. A
// session borrowed through AssignConnect is just dropped and stays open for its owner.
void TPgSQLConnection::CloseSession() noexcept {
  FCachedSchema.clear();
  FConnected = false;
  if (FProtocol) {
    if (FNativeConnection && FOwnedProtocol) {
      try {
        FOwnedProtocol->Disconnect();
      } catch (...) {}
      FOwnedProtocol.reset();
    }
    FProtocol = nullptr;
    FProtocol30 = nullptr;
  }
  ResetSessionState();
}

// The account learns the session was lost before it is closed, so the lost transaction's state
// survives the close.
void TPgSQLConnection::CloseLostSession() {
  FAccount->SessionLost();
  CloseSession();
}

void TPgSQLConnection::Disconnect() {
  // The server rolls back what the session had open; a transaction lost
  // before ends here too. A connection that shared another's session
  // leaves it (and its account) as it is.
  if (FNativeConnection) FAccount->SessionClosed();
  FAccount = &FOwnAccount;
  CloseSession();
  FNativeConnection = true;
  // What a reader did on the cursor session (a function's writes) is
  // committed as its close would. A failed commit no call told yet (that
  // one, or one at the end of a reader's rows) is told here, the first of
  // them, once everything is closed; a reader keeps its own, which it still
  // tells after its rows, and one not told here its close tells.
  std::exception_ptr failure;
  // Iterates over a copy, so reads may leave FReads during the calls. Only the first failure is
  // kept to raise.
  for (TPgRead* read : std::vector<TPgRead*>(FReads))
    if (std::exception_ptr own = read->OwnerDisconnects(); own && !failure) failure = std::move(own);
  if (FFetchConnection) {
    // (A transaction there that no read holds any more ends as one would.)
    try {
      // Work a reader left open on the cursor session is committed. A failed commit becomes the
      // failure to raise if none came earlier, and the session is disconnected either way.
      if (FFetchConnection->GetInTransaction()) FFetchConnection->GetInternalTransaction()->Commit();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    FFetchConnection->Disconnect();
  }
  // Those of reads that went are told here too, all at once.
  if (!failure && !FOwedFailures.empty()) failure = FOwedFailures.front();
  FOwedFailures.clear();
  // Raised only after the main session, the reads and the cursor session have all been closed.
  if (failure) std::rethrow_exception(failure);
}

void TPgSQLConnection::Assign(TCRConnection* source) {
  // Copies settings only, never the session. Without a PostgreSQL source only the base settings
  // are copied.
  TCRConnection::Assign(source);
  auto* s = dynamic_cast<TPgSQLConnection*>(source);
  if (!s) return;
  FDatabase = s->FDatabase;
  FPort = s->FPort;
  FProtocolVersion = s->FProtocolVersion;
  FConnectionTimeout = s->FConnectionTimeout;
  FSSLMode = s->FSSLMode;
  FUseUnicode = s->FUseUnicode;
  FCharset = s->FCharset;
  FMessagesCharset = s->FMessagesCharset;
  FSchema = s->FSchema;
  FEnablePgTimeStamps = s->FEnablePgTimeStamps;
  FIntervalAsString = s->FIntervalAsString;
  FEnableGeometrics = s->FEnableGeometrics;
  FEnableComposites = s->FEnableComposites;
  FEnableDomains = s->FEnableDomains;
  FBCDPrecision = s->FBCDPrecision;
  FBCDScale = s->FBCDScale;
  FApplicationName = s->FApplicationName;
  FIPVersion = s->FIPVersion;
  FIntegerDateTimes = s->FIntegerDateTimes;
  FImmediateNotices = s->FImmediateNotices;
  FRedhisftConnection = s->FRedhisftConnection;
  // A copy reads values the way its owner does.
  FUuidWithBraces = s->FUuidWithBraces;
  FAutoCommit = s->FAutoCommit;
}

void TPgSQLConnection::AssignConnect(TCRConnection* source) {
  if (source == this) return;
  // The connection's own session is closed first, so a session it owned is never leaked.
  Disconnect();
  auto* s = dynamic_cast<TPgSQLConnection*>(source);
  if (!s) return;
  Assign(s);
  // Sharing connections skip SessionClosed in Disconnect and never free this protocol in
  // CloseSession, because FNativeConnection is false.
  FProtocol = s->FProtocol;  // shared, never closed or freed here
  FProtocol30 = s->FProtocol30;
  FAccount = s->FAccount;
  // The internal transactions are linked the same way, so both connections see one transaction
  // state on the shared session.
  GetInternalTransaction()->AssignConnect(s->GetInternalTransaction());
  FConnected = FProtocol != nullptr;
  FNativeConnection = false;
  UpdateValueContext();
}

void TPgSQLConnection::SetServer(const UString& value) {
  if (value == FServer) return;
  FServer = value;
  // With full verification the certificate's name is checked against the server, so the expected
  // DNS name follows every server change.
  if (FSSLMode == smVerifyFull) FSSLOptions->FIdentityDNSName = value;
}

// ---------------------------------------------------------------- search path

UString TPgSQLConnection::GetCurrentSchema() {
  if (!FConnected) throw Exception(SConnectionIsClosed);
  return QueryValue(u"SELECT CURRENT_SCHEMA()");
}

void TPgSQLConnection::SetCurrentSchema(const UString& value) {
  if (!FConnected) throw Exception(SConnectionIsClosed);
  std::vector<UString> schemas;
  // Quotes the names as needed. The separate names come back in `schemas` for the catalog lookups.
  UString list = GetPgSQLInfo()->QuoteSchemasIfNeed(value, schemas);
  // An empty list falls back to public, so the search path is never left empty.
  if (list.empty()) {
    list = u"public";
    schemas = {u"public"};
  }
  ExecuteSQL(u"SET search_path TO " + list);
  FSchema = list;
  FSchemas = std::move(schemas);
  FCachedSchema.clear();
  // FMultipleSchema is true only when the path holds more than one schema.
  FMultipleSchema = FSchemas.size() > 1;
}

UString TPgSQLConnection::GetCachedSchema() {
  // The configured schema list wins. Otherwise the server is asked once, and the answer is cached
  // until the schema changes or the session closes.
  if (FCachedSchema.empty()) FCachedSchema = !FSchema.empty() ? FSchema : GetCurrentSchema();
  return FCachedSchema;
}

// Mode 0 gives the schema literals joined by commas. Any other mode gives CASE arms ranking them
// by search path order: with schemas a and b, "WHEN <a> THEN 0 WHEN <b> THEN 1".
UString TPgSQLConnection::BuildSchemaOrderCase(int32_t mode) {
  TSQLInfo* info = GetSQLInfo();
  UString r;
  for (size_t i = 0; i < FSchemas.size(); ++i) {
    UString literal = info->ToStringConst(FSchemas[i]);
    if (mode == 0) {
      if (i > 0) r += u",";
      r += literal;
    } else {
      if (i > 0) r += u" ";
      r += u"WHEN " + literal + u" THEN " + IntToStr(int64_t(i));
    }
  }
  return r;
}

// ---------------------------------------------------------------- cursor session

TPgSQLConnection* TPgSQLConnection::CursorConnection(uint64_t& generation) {
  // Created on first use. It knows its owner through FFetchOwner.
  if (!FFetchConnection) {
    FFetchConnection = CRCreate<TPgSQLConnection>();
    FFetchConnection->FFetchOwner = this;
  }
  TPgSQLConnection* f = FFetchConnection.get();
  // When its session is missing or dead, it is disconnected, takes the owner's settings again,
  // routes its notices through the owner, and connects anew.
  if (!f->FConnected || !f->FProtocol || !f->FProtocol->Connected()) {
    // Whatever cursors it held died with its session (a reader's
    // transaction lost there ended with it).
    f->Disconnect();
    f->Assign(this);
    f->FOnNotice = [this](TPgErrors& errors) { ForwardNotices(errors); };
    f->FOnNotification = [this](const UString& name, int32_t pid, const UString& payload) {
      ForwardNotification(name, pid, payload);
    };
    f->Connect(UString());
  }
  // The generation of the session now in use. Callers compare it later to tell whether their
  // statements' session was replaced.
  generation = f->GetSessionGeneration();
  return f;
}

bool TPgSQLConnection::CursorSessionFree() const noexcept {
  // Free when there is no cursor session or no transaction is open on it.
  return !FFetchConnection || !FFetchConnection->GetInTransaction();
}

void TPgSQLConnection::AddRead(TPgRead* read) { FReads.push_back(read); }

// Removes every entry equal to `read`. Unknown reads are ignored.
void TPgSQLConnection::ForgetRead(const TPgRead* read) noexcept { std::erase(FReads, read); }

void TPgSQLConnection::OweFailure(std::exception_ptr failure) { FOwedFailures.push_back(std::move(failure)); }

// ---------------------------------------------------------------- properties

void TPgSQLConnection::SetSSLModeValue(int32_t value) {
  FSSLMode = static_cast<TSSLMode>(value);
  // Both verify modes turn off trusting the server certificate and force that choice on the TLS
  // layer. Other modes release the force.
  if (FSSLMode == smVerifyCA || FSSLMode == smVerifyFull) {
    FSSLOptions->FTrustServerCertificate = false;
    FSSLOptions->FForceUseTrustServerCertificate = true;
    if (FSSLMode == smVerifyFull) FSSLOptions->FIdentityDNSName = FServer;
  } else {
    FSSLOptions->FForceUseTrustServerCertificate = false;
  }
}

bool TPgSQLConnection::SetProp(TPropId prop, const Variant& value) {
  // Runs after every property, handled or not, so the value context always matches the settings.
  bool handled = SetPropValue(prop, value);
  UpdateValueContext();
  return handled;
}

bool TPgSQLConnection::SetPropValue(TPropId prop, const Variant& value) {
  switch (prop) {
    case propSchema:
      // On Redshift connections the schema and charset are always cleared and never applied.
      if (FRedhisftConnection) {
        FSchema.clear();
      } else {
        UString v = value.AsString();
        if (v != FSchema) {
          // On an open session the list is kept as the search path got it
          // (its names quoted as needed), as a connect leaves it: the
          // catalog scope and the function lookup read the names from it.
          if (FConnected)
            SetCurrentSchema(v);
          else
            FSchema = v;
        }
      }
      return true;
    case propCharset:
      if (FRedhisftConnection) {
        FCharset.clear();
      } else {
        UString v = TrimText(value.AsString());
        if (v != FCharset) {
          FCharset = v;
          // On an open session the new charset is negotiated at once, so an unacceptable name
          // raises here.
          if (FConnected) NegotiateClientEncoding();
        }
      }
      return true;
    case propEnablePgTimeStamps: FEnablePgTimeStamps = value.AsBoolean(); return true;
    case propIntervalAsString: FIntervalAsString = value.AsBoolean(); return true;
    case propEnableGeometrics: FEnableGeometrics = value.AsBoolean(); return true;
    case propEnableComposites: FEnableComposites = value.AsBoolean(); return true;
    case propProtocolVersion: {
      int32_t v = EnumPropValue(value, pvAuto);
      // Redshift connections always use protocol 3.0, whatever value is given.
      FProtocolVersion = FRedhisftConnection ? pv30 : static_cast<TProtocolVersion>(v);
      return true;
    }
    case propSSLMode: SetSSLModeValue(EnumPropValue(value, smVerifyFull)); return true;
    case propApplicationName: FApplicationName = value.AsString(); return true;
    case propBCDPrecision: ParsePrecisionScale(value.AsString(), FBCDPrecision, FBCDScale); return true;
    case propEnableDomains: FEnableDomains = value.AsBoolean(); return true;
    case propImmediateNotices:
      FImmediateNotices = value.AsBoolean();
      if (FProtocol) FProtocol->SetImmediateNotices(FImmediateNotices);
      return true;
    case propMessagesCharset: {
      UString v = TrimText(value.AsString());
      if (v != FMessagesCharset) {
        FMessagesCharset = v;
        if (FProtocol) FProtocol->FMessagesCharset = v;
      }
      return true;
    }
    case propRedshiftConnection: FRedhisftConnection = value.AsBoolean(); return true;
    case propUuidWithBraces: FUuidWithBraces = value.AsBoolean(); return true;
    case propConnectionTimeout:
      FConnectionTimeout = value.AsInteger();
      // Applied to a live session only. Otherwise it is used at the next connect.
      if (FConnected && FProtocol && FProtocol->Connected()) FProtocol->SetTimeout(FConnectionTimeout);
      return true;
    case propDatabase: FDatabase = value.AsString(); return true;
    case propPort: FPort = value.AsInteger(); return true;
    case propLastInsertId: FLastInsertId = value.AsInt64(); return true;
    case propIPVersion: FIPVersion = static_cast<TIPVersion>(EnumPropValue(value, ivIPBoth)); return true;
    case propUseUnicode: {
      // Redshift forces Unicode on. A change on an open session switches the protocol and
      // negotiates the encoding again.
      bool v = FRedhisftConnection || value.AsBoolean();
      if (v != FUseUnicode) {
        FUseUnicode = v;
        if (FConnected && FProtocol) {
          FProtocol->SetUseUnicode(v);
          NegotiateClientEncoding();
        }
      }
      return true;
    }
    default: return TCRConnection::SetProp(prop, value);
  }
}

bool TPgSQLConnection::GetProp(TPropId prop, Variant& value) {
  // Cleared first, so a property nobody knows comes back as an empty Variant from the base.
  value = Variant();
  switch (prop) {
    case propSchema: value = Variant(FSchema); return true;
    case propCharset: value = Variant(FCharset); return true;
    case propEnablePgTimeStamps: value = Variant(FEnablePgTimeStamps); return true;
    case propIntervalAsString: value = Variant(FIntervalAsString); return true;
    case propEnableGeometrics: value = Variant(FEnableGeometrics); return true;
    case propEnableComposites: value = Variant(FEnableComposites); return true;
    case propProtocolVersion: value = Variant(static_cast<int32_t>(FProtocolVersion)); return true;
    case propSSLMode: value = Variant(static_cast<int32_t>(FSSLMode)); return true;
    case propEnableDomains: value = Variant(FEnableDomains); return true;
    case propImmediateNotices: value = Variant(FImmediateNotices); return true;
    case propMessagesCharset: value = Variant(FMessagesCharset); return true;
    case propRedshiftConnection: value = Variant(FRedhisftConnection); return true;
    case propUuidWithBraces: value = Variant(FUuidWithBraces); return true;
    case propConnectionTimeout: value = Variant(FConnectionTimeout); return true;
    case propDatabase: value = Variant(FDatabase); return true;
    case propPort: value = Variant(FPort); return true;
    case propLastInsertId: value = Variant(FLastInsertId); return true;
    case propIPVersion: value = Variant(static_cast<int32_t>(FIPVersion)); return true;
    case propUseUnicode: value = Variant(FUseUnicode); return true;
    default: return TCRConnection::GetProp(prop, value);
  }
}

}  // namespace kw
