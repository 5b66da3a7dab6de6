/*
 * Exports the C entry points of a database driver. A loader finds a registered factory, and
 * drivers, connections, commands, metadata commands, readers and transactions are then reached
 * through opaque handles. Most exports open a TCallScope on their handle and check the object's
 * kind. They refuse calls made from a trace callback that would disturb a call under way, and run
 * the work under Guard so that an exception becomes a result code with its message kept on the
 * object. A command handle doubles as its own parameter row, and Close marks a reader closed
 * instead of deleting it.
 */
#include "Dbx/Common/DbxExports.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "Common/Provider/CRParams.h"
#include "Dbx/Common/DbxCommand.h"
#include "Dbx/Common/DbxCursor.h"
#include "Dbx/Common/DbxMetaData.h"
#include "Dbx/Common/DbxTrace.h"
#include "Platform/UnicodeText.h"

using namespace kw;

namespace kw {

namespace {

// One registered driver. The factory is found by an exact match on Name, and the name pointer is
// kept as given, so its text must outlive the entry.
struct TDriverEntry {
  const char16_t* Name;
  TDriverFactory Factory;
};
// A fixed table (no static destructor: shutdown may run after them).
constexpr int kMaxEntries = 4;
// Guards g_entries and g_entryCount; registering, unregistering and looking up each hold it for
// their whole pass.
std::mutex g_entriesLock;
TDriverEntry g_entries[kMaxEntries];
// Only slots below g_entryCount are searched; slots above it keep whatever they last held.
int g_entryCount = 0;

// Linear scan under the lock with an exact, case-sensitive comparison of the whole name; null when
// no entry matches, which the loader answers as not supported.
TDriverFactory FindDriverEntry(UStringView name) {
  std::lock_guard<std::mutex> guard(g_entriesLock);
  for (int i = 0; i < g_entryCount; ++i)
    if (name == g_entries[i].Name) return g_entries[i].Factory;
  return nullptr;
}

}  // namespace

// A name already present is ignored, so the first factory registered under a name stays; a new
// name takes the next free slot.
void RegisterDriverEntry(const char16_t* name, TDriverFactory factory) {
  std::lock_guard<std::mutex> guard(g_entriesLock);
  for (int i = 0; i < g_entryCount; ++i)
    if (UStringView(name) == g_entries[i].Name) return;
  // The table holds four entries, so a fifth distinct name trips this assert.
  KW_ASSERT(g_entryCount < kMaxEntries, "too many driver entries");
  g_entries[g_entryCount++] = {name, factory};
}

// Only resets the count: old pointers stay in their slots unsearched, and later registrations
// overwrite them.
void UnregisterDriverEntries() {
  std::lock_guard<std::mutex> guard(g_entriesLock);
  g_entryCount = 0;
}

// Parses the three characters that start two before "0.bpl". For "pkg250.bpl" the match is at 5,
// the window starts at 3 and "250" gives 250. No match gives IdeVerDefault, and a window that is
// not all digits after an optional sign gives 0.
int32_t FrameworkVersionFromPackage(UStringView value) {
  const size_t at = value.find(u"0.bpl");
  if (at == UStringView::npos) return IdeVerDefault;
  // With fewer than two characters before the match the window starts at 0: "0.bpl" alone reads
  // "0.b", whose dot gives 0.
  const size_t start = at >= 2 ? at - 2 : 0;
  const UStringView digits = value.substr(start, 3);
  int32_t v = 0;
  size_t i = 0;
  // A leading '-' or '+' is skipped, and only '-' flips the sign at the end: "x-50.bpl" matches at
  // 3, reads "-50" and gives -50, while "+50" gives 50.
  const bool negative = !digits.empty() && (digits[0] == u'-' || digits[0] == u'+');
  if (negative) i = 1;
  if (i >= digits.size()) return 0;
  for (; i < digits.size(); ++i) {
    if (digits[i] < u'0' || digits[i] > u'9') return 0;
    v = v * 10 + (digits[i] - u'0');
  }
  return digits[0] == u'-' ? -v : v;
}

}  // namespace kw

namespace {

// Null pointers read as empty text, so callers may pass null for optional names, command types and
// SQL.
UString OptText(const char16_t* p) { return p ? UString(p) : UString(); }
UStringView OptView(const char16_t* p) { return p ? UStringView(p) : UStringView(); }

// SQL text from the caller is well-formed UTF-16, as the setters require
// of their text: an unpaired surrogate would reach the server as U+FFFD.
UStringView SqlView(const char16_t* p) {
  const UStringView s = OptView(p);
  // Every caller runs inside Guard, which turns this EConvertError into a result code and keeps
  // the message on the command.
  if (!IsValidUtf16(s.data(), s.size()))
    throw EConvertError(u"The SQL text is not valid UTF-16: it holds an unpaired surrogate");
  return s;
}

// The value of the first name equal to key ignoring ASCII case; empty when none.
const char16_t* FindNamedValue(UStringView key, int32_t count, const char16_t* const* names,
                               const char16_t* const* values) {
  // Either array null gives empty text. Null entries in names are skipped, and a null value for a
  // matching name also reads as empty. The first match wins: for names {"database", "Database"}
  // the first one's value is returned.
  if (!names || !values) return u"";
  for (int32_t i = 0; i < count; ++i)
    if (names[i] && SameTextAscii(names[i], key)) return values[i] ? values[i] : u"";
  return u"";
}

// Every export finds its object through a TCallScope, which holds the
// object's connection lock for the whole call.
template <class T>
T* Object(const TCallScope& call, TCRSQLObjectType kind) noexcept {
  // The kind is checked before the downcast. A handle of another kind, or one that reaches no live
  // object, yields null, and the caller then answers through InvalidHandle.
  TCRSQLObject* o = call.Object();
  return o && o->ObjectType() == kind ? static_cast<T*>(o) : nullptr;
}

TCRSQLConnection* Conn(const TCallScope& call) noexcept {
  return Object<TCRSQLConnection>(call, TCRSQLObjectType::otConnection);
}
TCRSQLCommandWrapper* Cmd(const TCallScope& call) noexcept {
  return Object<TCRSQLCommandWrapper>(call, TCRSQLObjectType::otCommand);
}
TCRSQLMetaData* Meta(const TCallScope& call) noexcept {
  return Object<TCRSQLMetaData>(call, TCRSQLObjectType::otMetaData);
}
// A reader the caller has not closed.
TMemSQLCursor* Reader(const TCallScope& call) noexcept {
  auto* r = Object<TMemSQLCursor>(call, TCRSQLObjectType::otCursor);
  // A closed reader yields null here even though its object is alive; InvalidHandle then tells the
  // caller that it was closed.
  return r && !r->ClosedByCaller() ? r : nullptr;
}

// A row handle: a reader or a command handle (one look-up for both).
struct TRowHandle {
  // RowOf sets at most one of Reader and Command; both stay null for any other kind and for a
  // reader its caller closed.
  TMemSQLCursor* Reader = nullptr;
  TCRSQLCommandWrapper* Command = nullptr;
  // Where a failure's message goes; null when the handle is neither.
  TCRSQLObject* Keeper() const { return Reader ? static_cast<TCRSQLObject*>(Reader) : Command; }
};

// Reads call.Object once and sorts it by kind, so each row export needs a single lookup whichever
// handle it is given.
TRowHandle RowOf(const TCallScope& call) noexcept {
  TRowHandle row;
  TCRSQLObject* o = call.Object();
  if (!o) return row;
  if (o->ObjectType() == TCRSQLObjectType::otCursor) {
    auto* r = static_cast<TMemSQLCursor*>(o);
    if (!r->ClosedByCaller()) row.Reader = r;
  } else if (o->ObjectType() == TCRSQLObjectType::otCommand) {
    row.Command = static_cast<TCRSQLCommandWrapper*>(o);
  }
  return row;
}

// A connection turns the exception into its own result code through GetError; any other object
// keeps the exception's text and answers with KeepError's code. No keeper, or a throw while
// keeping, gives DBXErrDriverException.
DBXResult Keep(TCRSQLObject* keeper, const std::exception& e) noexcept {
  try {
    if (!keeper) return DBXErrDriverException;
    if (keeper->ObjectType() == TCRSQLObjectType::otConnection)
      return static_cast<TCRSQLConnection*>(keeper)->GetError(e);
    return keeper->KeepError(ExceptionMessage(e));
  } catch (...) {
    return DBXErrDriverException;
  }
}

// Runs f; a failure becomes 65535 (or the keeper's narrower code) with its
// message kept on the keeper.
template <class F>
DBXResult Guard(TCRSQLObject* keeper, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    return Keep(keeper, e);
  } catch (...) {
    // An exception of no std::exception type still leaves a message on the keeper; a throw from
    // KeepError itself is swallowed so the export stays noexcept.
    try {
      if (keeper) keeper->KeepError(u"Unknown failure");
    } catch (...) {}
    return DBXErrDriverException;
  }
}

// A failure answered with code; keeper (when there is one) keeps message.
DBXResult Refuse(TCRSQLObject* keeper, DBXResult code, const char16_t* message) noexcept {
  // Without a keeper only the code comes back. Otherwise the keeper's Refuse stores the message
  // and returns the code it answers with, and a throw there falls back to code.
  if (!keeper) return code;
  try {
    return keeper->Refuse(code, message);
  } catch (...) {
    return code;
  }
}

// The answer to a handle an export does not take. A live object of another
// kind keeps why (a reader its caller closed: that it is closed).
DBXResult InvalidHandle(const TCallScope& call, const char16_t* wanted) noexcept {
  // A handle that reaches no live object gets the bare code, since there is nothing to keep a
  // message on. A connection handle given to a command export answers "The handle is not a
  // command".
  TCRSQLObject* o = call.Object();
  if (!o) return DBXErrInvalidHandle;
  if (o->ObjectType() == TCRSQLObjectType::otCursor && static_cast<TMemSQLCursor*>(o)->ClosedByCaller())
    return Refuse(o, DBXErrInvalidHandle, u"The reader was closed");
  try {
    return o->Refuse(DBXErrInvalidHandle, u"The handle is not " + UString(wanted));
  } catch (...) {
    return DBXErrInvalidHandle;
  }
}

// A trace callback runs inside the call that reported the event, which
// holds the connection's lock, and may call back into its connection. What
// would end the session under that call, or run, prepare, fetch or change
// the statement or the transaction it works on, is refused: 65535 and
// "<what> inside a trace callback of <whose>".
DBXResult RefuseInCallback(TCRSQLObject* keeper, const char16_t* what,
                           const char16_t* whose = u"a call that uses it") noexcept {
  // keeper is used without a null check; each caller passes an object it has already found.
  try {
    return keeper->Refuse(DBXErrDriverException, UString(what) + u" inside a trace callback of " + whose);
  } catch (...) {
    return DBXErrDriverException;
  }
}

// Whose trace callback the caller is in when a command may not prepare or
// run its statement, or null: a call that uses that statement, or one of
// the connection on its own session (a statement there would run on a
// session being opened or closed, open one with the options of before, or
// begin or end a transaction under a call that does).
const char16_t* StatementBusy(const TCRSQLObject& statement, const TCRSQLConnection* connection) noexcept {
  // The statement's own use is checked first, so its message wins when both it and a session call
  // of the connection are under way.
  if (statement.InUse()) return u"a call that uses it";
  switch (connection ? connection->SessionCall() : TSessionCall::scNone) {
    case TSessionCall::scConnect: return u"a Connect or Disconnect of its connection";
    case TSessionCall::scTransaction: return u"a call that begins or ends a transaction on its connection";
    case TSessionCall::scNone: break;
  }
  return nullptr;
}

// Whose trace callback the caller is in when the connection may not begin
// or end a transaction (it is in use).
const char16_t* TransactionBusy(const TCRSQLConnection& c) noexcept {
  // Called only once the connection is found in use: any session call other than a Connect or
  // Disconnect is reported as one that begins or ends a transaction.
  return c.SessionCall() == TSessionCall::scConnect ? u"a Connect or Disconnect of the connection"
                                                    : u"a call that begins or ends one";
}

// The statement cursor a command's calls work on (its reader's object).
TCRSQLObject& Statement(TCRSQLCommandWrapper& c) noexcept { return *c.Command()->Cursor(); }

// A command a call under way uses (the caller is inside its trace
// callback) is not changed.
DBXResult RefuseChange(TCRSQLCommandWrapper* c) noexcept {
  return RefuseInCallback(c, u"The command cannot be changed");
}

// Why a byte read fails of a column that holds no bytes (columns count
// from 1 in messages, as the cursor's own say).
UString NoBytesColumn(int32_t ordinal) {
  // Ordinal 0 is reported as "Column 1".
  return u"Column " + IntToStr(ordinal + 1) + u" is not a BLOB or bytes column: read it with the getter of its type";
}

// A statement cursor of a closed connection answers with a message.
[[noreturn, gnu::cold]] void RaiseReaderDetached() { throw Exception(u"The connection of this reader was closed"); }

// The throw is caught by the Guard around each caller, which keeps the message on the reader and
// answers with its code.
inline void CheckReaderAttached(TMemSQLCursor* r) {
  if (r->Detached()) [[unlikely]]
    RaiseReaderDetached();
}

// Hands a reader out again after an execution.
DBXHandle ReaderHandle(TMemSQLCursor* r) {
  // No cursor gives a null handle. Otherwise the closed mark set by an earlier DBXBase_Close is
  // cleared, so the same reader object is handed out again.
  if (!r) return nullptr;
  r->SetClosedByCaller(false);
  return r->Handle();
}

// The row getters: a reader column through the value copy, or an output
// parameter of a command handle as requestedType.
template <class ReaderOp>
DBXResult RowGet(DBXHandle row, int32_t ordinal, void* value, int32_t* isNull, uint16_t requestedType,
                 ReaderOp&& readerOp) noexcept {
  // A null IsNull pointer is served by a local flag, so the getters can always write one.
  int32_t dummy = 0;
  int32_t& nullFlag = isNull ? *isNull : dummy;
  TCallScope call(row);
  const TRowHandle h = RowOf(call);
  // Readers count columns from 1, so the caller's 0-based ordinal is raised by one; a command's
  // parameters take the ordinal as given.
  if (TMemSQLCursor* r = h.Reader) {
    return Guard(r, [&] {
      CheckReaderAttached(r);
      return readerOp(*r, ordinal + 1, value, nullFlag);
    });
  }
  if (TCRSQLCommandWrapper* c = h.Command)
    return Guard(c, [&] { return c->GetParameterValue(ordinal, value, nullFlag, requestedType); });
  // Neither a live reader nor a command: a closed reader is told it was closed, and other kinds
  // that they are not a reader or a command.
  return InvalidHandle(call, u"a reader or a command");
}

// The requested type only reaches command parameters; a reader column is copied through GetValue
// without it.
DBXResult ValueCopy(TMemSQLCursor& r, int32_t column, void* value, int32_t& isNull) {
  return r.GetValue(column, value, isNull);
}

// Time stamp columns go through getTimeStamp instead of the plain value copy.
DBXResult TimeStampRead(TMemSQLCursor& r, int32_t column, void* value, int32_t& isNull) {
  return r.getTimeStamp(column, value, isNull);
}

// A setter of a fixed-size value, given by address (the time stamp setters
// take a record's: a null one sets nothing, as missing data of the other
// setters does; SetNull sets NULL).
template <class T>
DBXResult PutFixed(DBXHandle row, int32_t ordinal, TDbxSetter setter, const T* value) noexcept {
  TCallScope call(row);
  TCRSQLCommandWrapper* c = Cmd(call);
  if (!c) return InvalidHandle(call, u"a command");
  // Setting a parameter while its statement is in use by an enclosing call is refused before
  // anything is written.
  if (Statement(*c).InUse()) return RefuseChange(c);
  // Only the time stamp setters can pass a null pointer here; the value setters always pass the
  // address of a local.
  if (!value)
    return Refuse(c, DBXErrDriverException,
                  u"Invalid time stamp: no record was given (DBXWritableRow_SetNull sets NULL)");
  // The size passed on is sizeof(T): 8 for SetInt64, 4 for SetInt32, 1 for SetBoolean.
  return Guard(c, [&] { return c->PutParameterValue(ordinal, {setter, value, static_cast<int64_t>(sizeof(T))}); });
}

}  // namespace

extern "C" {

// ---- loader and driver ----

DBXResult DBXLoader_GetDriver(int32_t Count, const char16_t* const* Names, const char16_t* const* Values, void*,
                              DBXHandle* Driver) {
  // There is no object yet to keep a message on, so any exception in the lookup or in acquiring
  // the driver becomes DBXErrDriverException.
  try {
    const UStringView func = FindNamedValue(u"GetDriverFunc", Count, Names, Values);
    TDriverFactory factory = func.empty() ? nullptr : FindDriverEntry(func);
    // A missing or unregistered GetDriverFunc, or no place for the handle, is answered as not
    // supported.
    if (!factory || !Driver) return DBXErrNotSupported;
    int32_t ideVer = 0;
    // A failure while reading the package's version falls back to 0 instead of failing the load.
    try {
      ideVer = FrameworkVersionFromPackage(FindNamedValue(u"DriverPackageLoader", Count, Names, Values));
    } catch (...) {
      ideVer = 0;
    }
    *Driver = AcquireProcessDriver(factory, &ideVer);
    return DBXErrNone;
  } catch (...) {
    return DBXErrDriverException;
  }
}

DBXResult DBXDriver_CreateConnection(DBXHandle Driver, DBXHandle* Connection) {
  TCallScope call(Driver);
  int32_t ideVer = 0;
  TCRSQLDriver* d = DriverOf(call.Object(), ideVer);
  if (!d) return InvalidHandle(call, u"a driver");
  if (!Connection) return DBXErrInvalidHandle;  // a driver keeps no message
  try {
    // The unique_ptr owns the connection until its handle is written, so a throw from SetTraceHook
    // or Handle frees it. release then hands ownership to the handle, and DBXBase_Close deletes
    // it.
    std::unique_ptr<TCRSQLConnection> c = d->CreateConnection(ideVer);
    c->SetTraceHook(CallTraceCallback);
    *Connection = c->Handle();
    c.release();
    return DBXErrNone;
  } catch (...) {
    return DBXErrDriverException;
  }
}

// Only validates the handle; the version buffer is left untouched.
DBXResult DBXDriver_GetVersion(DBXHandle Driver, void*, int32_t) {
  TCallScope call(Driver);
  int32_t ideVer = 0;
  return DriverOf(call.Object(), ideVer) ? DBXResult{DBXErrNone} : InvalidHandle(call, u"a driver");
}

// ---- connection ----

DBXResult DBXConnection_Connect(DBXHandle Connection, int32_t Count, const char16_t* const* Names,
                                const char16_t* const* Values) {
  TCallScope call(Connection);
  TCRSQLConnection* c = Conn(call);
  if (!c) return InvalidHandle(call, u"a connection");
  // Refused when the call is nested inside another call on this connection, that is, from its
  // trace callback.
  if (call.Nested()) return RefuseInCallback(c, u"The connection cannot be connected", u"a call on it");
  return Guard(c, [&]() -> DBXResult {
    // The three session values are looked up ignoring ASCII case; the first match wins, and a
    // missing one is empty.
    const UString user = FindNamedValue(u"User_Name", Count, Names, Values);
    const UString password = FindNamedValue(u"Password", Count, Names, Values);
    const UString database = FindNamedValue(u"Database", Count, Names, Values);
    // A name already seen, compared ignoring ASCII case, is skipped, so only the first of {"Opt",
    // "OPT"} is applied.
    std::vector<UStringView> seen;
    for (int32_t i = 0; Names && Values && i < Count; ++i) {
      if (!Names[i]) continue;
      const UStringView name(Names[i]);
      bool dup = false;
      for (UStringView s : seen) dup = dup || SameTextAscii(s, name);
      if (dup) continue;
      seen.push_back(name);
      TOptionValue value;
      // A null value is passed as an empty view; a code of 0 means the name maps to no option, and
      // nothing is set for it.
      const int32_t code = ResolveOption(name, Values[i] ? UStringView(Values[i]) : UStringView(), value);
      if (code != 0) c->SetOption(code, value);
    }
    // All options are set before Connect runs, so it opens the session with them.
    return c->Connect(database, user, password);
  });
}

DBXResult DBXConnection_Disconnect(DBXHandle Connection) {
  TCallScope call(Connection);
  TCRSQLConnection* c = Conn(call);
  if (!c) return InvalidHandle(call, u"a connection");
  // Refused under a nested call, because the session that call is using would end beneath it.
  if (call.Nested()) return RefuseInCallback(c, u"The connection cannot be disconnected", u"a call on it");
  return Guard(c, [&] { return c->Disconnect(); });
}

DBXResult DBXConnection_SetCallbackEvent(DBXHandle Connection, void* CallbackHandle, DBXTraceCallback CallbackEvent) {
  TCallScope call(Connection);
  TCRSQLConnection* c = Conn(call);
  if (!c) return InvalidHandle(call, u"a connection");
  return Guard(c, [&] {
    TOptionValue v;
    // The callback and its handle are stored as integer options, each pointer widened to 64 bits
    // through intptr_t; the event is set before its handle.
    v.Int = static_cast<int64_t>(reinterpret_cast<intptr_t>(CallbackEvent));
    c->SetOption(optTraceCallback, v);
    v.Int = static_cast<int64_t>(reinterpret_cast<intptr_t>(CallbackHandle));
    c->SetOption(optTraceHandle, v);
    return DBXErrNone;
  });
}

DBXResult DBXConnection_CreateCommand(DBXHandle Connection, const char16_t* CommandType, DBXHandle* Command) {
  TCallScope call(Connection);
  TCRSQLConnection* c = Conn(call);
  if (!c) return InvalidHandle(call, u"a connection");
  if (!Command) return Refuse(c, DBXErrInvalidHandle, u"No place was given for the command handle");
  return Guard(c, [&]() -> DBXResult {
    // The type is matched ignoring ASCII case; a null or unrecognised type gives a plain SQL
    // command.
    const UString type = OptText(CommandType);
    if (SameTextAscii(type, u"Dbx.MetaData")) {
      // A metadata command is an object of its own kind. The command exports tell it apart by kind
      // and run its text through its reader.
      std::unique_ptr<TCRSQLMetaData> m = c->CreateMetaData();
      *Command = m->Handle();
      m.release();
      return DBXErrNone;
    }
    auto w = std::make_unique<TCRSQLCommandWrapper>(c, c->CreateCommand());
    // A stored procedure is an ordinary command with coStoredProc set to 1; as with the metadata
    // object, ownership is released only after the handle is written.
    if (SameTextAscii(type, u"Dbx.StoredProcedure")) w->Command()->SetOption(coStoredProc, 1);
    *Command = w->Handle();
    w.release();
    return DBXErrNone;
  });
}

DBXResult DBXConnection_GetMetaData(DBXHandle Connection, DBXHandle*) {
  TCallScope call(Connection);
  TCRSQLConnection* c = Conn(call);
  if (!c) return InvalidHandle(call, u"a connection");
  // Always refused on a valid connection; the message points the caller at the metadata command
  // type.
  return Refuse(c, DBXErrNotSupported, u"Metadata is read through a command of type \"Dbx.MetaData\"");
}

DBXResult DBXConnection_BeginTransaction(DBXHandle Connection, DBXHandle* Transaction, int64_t IsolationLevel) {
  TCallScope call(Connection);
  TCRSQLConnection* c = Conn(call);
  if (!c) return InvalidHandle(call, u"a connection");
  if (!Transaction) return Refuse(c, DBXErrInvalidHandle, u"No place was given for the transaction handle");
  // Refused while the connection is marked in use; TUseScope below sets that mark for the length
  // of this call.
  if (c->InUse()) return RefuseInCallback(c, u"A transaction cannot be begun", TransactionBusy(*c));
  // Marks the connection in use until return, so a trace callback raised by BeginTransaction
  // cannot begin or end another transaction.
  const TUseScope use(*c);
  return Guard(c, [&] {
    TCRSQLTransaction* t = c->NewTransaction();
    TTransactionDesc& d = t->TransactionDesc;
    d.TransactionID = NextTransactionId();
    // Levels outside 0 to 4 are stored as level 3 with CustomIsolation set: 7 and -1 both give
    // IsolationLevel 3 with CustomIsolation 1, while 2 is kept as 2.
    if (IsolationLevel > 4 || IsolationLevel < 0) {
      d.IsolationLevel = 3;
      d.CustomIsolation = 1;
    } else {
      d.IsolationLevel = static_cast<uint8_t>(IsolationLevel);
    }
    *Transaction = t->Handle();
    // The handle is written before BeginTransaction runs, so the caller holds it even when that
    // fails. A Commit or Rollback on it then frees it, because no transaction is open.
    return c->BeginTransaction(*t);
  });
}

static DBXResult EndTransaction(DBXHandle Connection, DBXHandle Transaction, bool commit) {
  TCallScope call(Connection);
  TCRSQLConnection* c = Conn(call);
  if (!c) return InvalidHandle(call, u"a connection");
  // A transaction handle of another connection is not reached under this lock.
  TCRSQLObject* o = call.Sibling(Transaction);
  auto* t = o && o->ObjectType() == TCRSQLObjectType::otTransaction ? static_cast<TCRSQLTransaction*>(o) : nullptr;
  // Also rejects a live transaction that belongs to another connection.
  if (!t || t->Connection != c)
    return Refuse(c, DBXErrInvalidHandle,
                  u"The transaction handle is not one of this connection's: a handle is freed once its Commit or "
                  u"Rollback succeeds, or has said that it has no transaction to end");
  // The connection is marked while it begins or ends its transaction.
  if (c->InUse()) return RefuseInCallback(c, u"A transaction cannot be ended", TransactionBusy(*c));
  const TUseScope use(*c);
  return Guard(c, [&] {
    // Whether a transaction was open is read before Commit or Rollback can change it.
    const bool open = c->TransactionOpen(*t);
    // A failed Commit of an open transaction keeps the handle for a later Rollback. A handle with
    // no open transaction is freed whatever the result.
    const DBXResult r = commit ? c->Commit(*t) : c->Rollback(*t);
    // A handle without a transaction has said so: it is done with, as one
    // whose transaction ended (a failed Commit of the open one keeps it).
    if (r == DBXErrNone || !open) c->FreeTransaction(t);
    // t is not touched after FreeTransaction; only the saved result is returned.
    return r;
  });
}

DBXResult DBXConnection_Commit(DBXHandle Connection, DBXHandle Transaction) {
  return EndTransaction(Connection, Transaction, true);
}

DBXResult DBXConnection_Rollback(DBXHandle Connection, DBXHandle Transaction) {
  return EndTransaction(Connection, Transaction, false);
}

// Validates the handle only; the isolation out-parameter is never written.
DBXResult DBXConnection_GetIsolation(DBXHandle Connection, int64_t*) {
  TCallScope call(Connection);
  return Conn(call) ? DBXResult{DBXErrNone} : InvalidHandle(call, u"a connection");
}

DBXResult DBXConnection_GetVendorProperty(DBXHandle Connection, const char16_t* Name, char16_t* Value,
                                          int32_t MaxLength) {
  TCallScope call(Connection);
  TCRSQLConnection* c = Conn(call);
  if (!c) return InvalidHandle(call, u"a connection");
  if (!Value) return Refuse(c, DBXErrNotSupported, u"No buffer was given for the vendor property's value");
  if (MaxLength <= 0 || MaxLength >= 2) Value[0] = 0;
  return Guard(c, [&]() -> DBXResult {
    static const struct {
      const char16_t* Name;
      int32_t Code;
    } kProps[] = {{u"ProductVersion", optServerVersion}, {u"Database", optDatabase},
                  {u"UnicodeEncoding", optUseUnicode},   {u"UseUnicode", optUseUnicode},
                  {u"UseQuoteChar", optUseQuoteChar},    {u"SchemaName", optSchemaName},
                  {u"ParamPrefix", optParamPrefix},      {u"IsSQLAzureEdition", optSQLAzure}};
    // Property names match case-sensitively here, unlike the ASCII-insensitive matches of connect
    // options and command types.
    const UString name = OptText(Name);
    const UString noValue = u"The vendor property \"" + name + u"\" has no value";
    // UnicodeEncoding and UseUnicode both read the same option.
    for (const auto& p : kProps)
      if (name == p.Name) {
        int32_t length = 0;
        c->GetOption(p.Code, Value, MaxLength, length);
        // Success needs a non-empty value in Value. An empty one is refused: as not fitting
        // MaxLength when GetOption reported a positive length, and otherwise as having no value.
        if ((MaxLength <= 0 || MaxLength >= 2) && Value[0] != 0) return DBXErrNone;
        return c->Refuse(DBXErrNotSupported, length > 0 ? u"The value of the vendor property \"" + name +
                                                              u"\" does not fit in " + IntToStr(MaxLength) + u" bytes"
                                                        : noValue);
      }
    // SupportsParameterMetaData writes no value; success or refusal is itself the answer.
    if (name == u"SupportsParameterMetaData")
      return c->SupportsParameterMetaData() ? DBXResult{DBXErrNone} : c->Refuse(DBXErrNotSupported, noValue);
    return c->Refuse(DBXErrNotSupported, u"Unknown vendor property \"" + name + u"\"");
  });
}

// ---- command and parameter row ----

DBXResult DBXCommand_CreateParameterRow(DBXHandle Command, DBXHandle* Row) {
  // The parameter row is the command handle itself. The row setters and getters therefore reach
  // the command through Cmd and RowOf, and a Close on the row handle closes the command.
  TCallScope call(Command);
  TCRSQLCommandWrapper* c = Cmd(call);
  if (!c) return InvalidHandle(call, u"a command");
  if (!Row) return Refuse(c, DBXErrInvalidHandle, u"No place was given for the parameter row handle");
  *Row = Command;
  return DBXErrNone;
}

DBXResult DBXCommand_Prepare(DBXHandle Command, const char16_t* SQL, int32_t) {
  TCallScope call(Command);
  if (TCRSQLCommandWrapper* c = Cmd(call)) {
    // Checked before TUseScope marks the statement, so the check sees only a use by an enclosing
    // call.
    if (const char16_t* whose = StatementBusy(Statement(*c), c->Command()->Connection()))
      return RefuseInCallback(c, u"The command cannot be prepared", whose);
    // Holds the statement in use while prepare runs, so a trace callback it raises cannot prepare,
    // run or change the statement.
    const TUseScope use(Statement(*c));
    return Guard(c, [&] { return c->Command()->prepare(UString(SqlView(SQL))); });
  }
  // A metadata command only stores the text here; Execute runs it.
  if (TCRSQLMetaData* m = Meta(call)) {
    if (m->Reader()->InUse()) return RefuseInCallback(m, u"The command cannot be prepared");
    return Guard(m, [&] {
      m->SetCommandText(UString(SqlView(SQL)));
      return DBXErrNone;
    });
  }
  return InvalidHandle(call, u"a command");
}

static DBXResult ExecuteCommand(DBXHandle Command, const char16_t* SQL, bool immediate, DBXHandle* Reader) {
  TCallScope call(Command);
  // Cleared first, so every failure path, refusals included, leaves no stale reader handle.
  if (Reader) *Reader = nullptr;
  if (TCRSQLCommandWrapper* c = Cmd(call)) {
    if (const char16_t* whose = StatementBusy(Statement(*c), c->Command()->Connection()))
      return RefuseInCallback(c, u"The command cannot be executed", whose);
    const TUseScope use(Statement(*c));
    return Guard(c, [&] {
      // Outputs of the previous run are cleared before this one runs, and cleared again on failure
      // below.
      c->ClearOutputParameters(true);
      // The cursor is told which parameters the caller gave, and which is the first input without
      // a value, before the statement runs.
      c->Command()->Cursor()->FParamsGiven = c->ParameterPositions();
      c->Command()->Cursor()->FFirstParamWithoutValue = c->FirstInputWithoutValue();
      TCRSQLCursor* cursor = nullptr;
      const DBXResult r =
          immediate ? c->Command()->executeImmediate(SqlView(SQL), cursor) : c->Command()->execute(cursor);
      // The reader handle is written whenever a cursor came back, even when the run failed.
      if (Reader) *Reader = ReaderHandle(cursor);
      // Outputs read before the call failed (its commit) are not its.
      if (r != DBXErrNone) c->ClearOutputParameters(false);
      return r;
    });
  }
  if (TCRSQLMetaData* m = Meta(call)) {
    if (const char16_t* whose = StatementBusy(*m->Reader(), m->Connection()))
      return RefuseInCallback(m, u"The command cannot be executed", whose);
    const TUseScope use(*m->Reader());
    return Guard(m, [&] {
      TMemSQLCursor* reader = nullptr;
      // ExecuteImmediate runs the SQL it is given; Execute runs the text stored by Prepare.
      const UString text = immediate ? UString(SqlView(SQL)) : m->GetCommandText();
      const DBXResult r = m->Execute(text, reader);
      if (Reader) *Reader = ReaderHandle(reader);
      return r;
    });
  }
  return InvalidHandle(call, u"a command");
}

DBXResult DBXCommand_Execute(DBXHandle Command, DBXHandle* Reader) {
  return ExecuteCommand(Command, nullptr, false, Reader);
}

DBXResult DBXCommand_ExecuteImmediate(DBXHandle Command, const char16_t* SQL, DBXHandle* Reader) {
  return ExecuteCommand(Command, SQL, true, Reader);
}

// One result set per run: a valid command or metadata command always answers DBXErrNoData with a
// null reader.
DBXResult DBXCommand_GetNextReader(DBXHandle Command, DBXHandle* Reader) {
  TCallScope call(Command);
  if (!Cmd(call) && !Meta(call)) return InvalidHandle(call, u"a command");
  if (Reader) *Reader = nullptr;
  return DBXErrNoData;
}

DBXResult DBXCommand_GetRowsAffected(DBXHandle Command, int64_t* Rows) {
  TCallScope call(Command);
  if (TCRSQLCommandWrapper* c = Cmd(call))
    return Guard(c, [&] {
      // The count is read as an unsigned 32-bit value before widening, so -1 from getRowsAffected
      // arrives as 4294967295.
      const uint32_t n = static_cast<uint32_t>(c->Command()->getRowsAffected());
      if (Rows) *Rows = n;
      return DBXErrNone;
    });
  // A metadata command reports 0 rows.
  if (Meta(call)) {
    if (Rows) *Rows = 0;
    return DBXErrNone;
  }
  return InvalidHandle(call, u"a command");
}

DBXResult DBXCommand_SetRowSetSize(DBXHandle Command, int64_t RowSetSize) {
  TCallScope call(Command);
  // Accepted and ignored on a metadata command, before any in-use check.
  if (Meta(call)) return DBXErrNone;
  TCRSQLCommandWrapper* c = Cmd(call);
  if (!c) return InvalidHandle(call, u"a command");
  if (Statement(*c).InUse()) return RefuseChange(c);
  return Guard(c, [&] { return c->Command()->SetOption(coRowSetSize, RowSetSize); });
}

// The size is ignored; only the handle's kind is checked.
DBXResult DBXCommand_SetMaxBlobSize(DBXHandle Command, int64_t) {
  TCallScope call(Command);
  return Cmd(call) || Meta(call) ? DBXResult{DBXErrNone} : InvalidHandle(call, u"a command");
}

DBXResult DBXCommand_GetParameterCount(DBXHandle Command, int64_t* Count) {
  TCallScope call(Command);
  TCRSQLCommandWrapper* c = Cmd(call);
  if (!c) return InvalidHandle(call, u"a command");
  return Guard(c, [&] {
    const int32_t n = c->Command()->getParameterCount();
    // A null Count is allowed: the count is then read but not written out.
    if (Count) *Count = n;
    return DBXErrNone;
  });
}

DBXResult DBXCommand_GetParameterType(DBXHandle Command, int32_t Ordinal, int64_t* DBXType, int64_t* DBXSubType,
                                      int64_t* Size, int64_t* Precision, int64_t* Scale, int32_t* Nullable) {
  TCallScope call(Command);
  TCRSQLCommandWrapper* c = Cmd(call);
  if (!c) return InvalidHandle(call, u"a command");
  return Guard(c, [&]() -> DBXResult {
    TParamDesc* p = c->Command()->ProviderParam(Ordinal);
    // Ordinals the provider has no parameter for are refused with DBXErrInvalidOrdinal.
    if (!p) return c->Refuse(DBXErrInvalidOrdinal, u"The statement has no parameter at ordinal " + IntToStr(Ordinal));
    int32_t type = 0, subType = 0;
    // A parameter with no data type yet reports type and subtype 0.
    if (p->GetDataType() != 0) type = c->Command()->Cursor()->FromDataType(p->GetDataType(), false, subType);
    if (DBXType) *DBXType = type;
    if (DBXSubType) *DBXSubType = subType;
    if (Size) *Size = p->GetSize();
    // Precision is always reported as 0.
    if (Precision) *Precision = 0;
    if (Scale) *Scale = p->GetScale();
    // -1 when the parameter is flagged null or holds no value, else 0.
    if (Nullable) *Nullable = p->GetNull() || p->GetValue().IsEmptyOrNull() ? -1 : 0;
    return DBXErrNone;
  });
}

DBXResult DBXParameterRow_SetParameterType(DBXHandle Row, int32_t Ordinal, const char16_t* Name, int32_t ChildPosition,
                                           int32_t ParamDirection, int32_t DBXType, int32_t DBXSubType, int64_t Size,
                                           int64_t Precision, int32_t Scale) {
  TCallScope call(Row);
  TCRSQLCommandWrapper* c = Cmd(call);
  if (!c) return InvalidHandle(call, u"a command");
  if (Statement(*c).InUse()) return RefuseChange(c);
  return Guard(c, [&]() -> DBXResult {
    // Ordinals run from 0 to kMaxParameters - 1.
    if (Ordinal < 0 || Ordinal >= kMaxParameters)
      return c->Refuse(DBXErrInvalidOrdinal, u"Parameter ordinal " + IntToStr(Ordinal) +
                                                 u" is out of range: a command takes at most " +
                                                 IntToStr(kMaxParameters) + u" parameters");
    // A size is the length of a value: it must fit 32 bits.
    if (Size < 0 || Size > std::numeric_limits<int32_t>::max())
      throw EConvertError(u"Invalid parameter size " + IntToStr(Size));
    TCRSQLParameter d;
    d.Name = Name;
    d.ChildPosition = ChildPosition;
    d.ParamDirection = ParamDirection;
    d.DBXType = DBXType;
    d.DBXSubType = DBXSubType;
    d.Size = Size;
    d.Precision = Precision;
    d.Scale = Scale;
    // The description is handed over whole. Checks on ordinal and size come first, so a refused
    // call changes nothing.
    c->SetParameterType(Ordinal, d);
    return DBXErrNone;
  });
}

// ---- reader ----

DBXResult DBXReader_GetColumnCount(DBXHandle Reader_, int64_t* Count) {
  TCallScope call(Reader_);
  TMemSQLCursor* r = Reader(call);
  if (!r) return InvalidHandle(call, u"a reader");
  return Guard(r, [&] {
    CheckReaderAttached(r);
    // The count is cut to an unsigned 16-bit value before widening.
    if (Count) *Count = static_cast<uint16_t>(r->getColumnCount());
    return DBXErrNone;
  });
}

DBXResult DBXReader_GetColumnMetadata(DBXHandle Reader_, int32_t Ordinal, char16_t* Name, int64_t* DBXType,
                                      int64_t* DBXSubType, int64_t* Length, int64_t* Precision, int64_t* Scale,
                                      int64_t* Flags) {
  TCallScope call(Reader_);
  TMemSQLCursor* r = Reader(call);
  if (!r) return InvalidHandle(call, u"a reader");
  return Guard(r, [&] {
    CheckReaderAttached(r);
    // Column numbers given to the cursor are 1-based.
    const int32_t column = Ordinal + 1;
    r->getColumnName(column, Name);
    int32_t type32 = 0, sub32 = 0;
    r->getColumnType(column, type32, sub32);
    // Type and subtype are read as unsigned 16-bit, length as unsigned 32-bit, and precision and
    // scale as signed 16-bit. A scale of -1 stays -1, while a type of -1 becomes 65535.
    int64_t type = static_cast<uint16_t>(type32);
    const int64_t sub = static_cast<uint16_t>(sub32);
    int64_t length = static_cast<uint32_t>(r->getColumnLength(column));
    int64_t precision = static_cast<int16_t>(r->getColumnPrecision(column));
    int64_t scale = static_cast<int16_t>(r->getColumnScale(column));
    // For a reader whose IdeVer is 110, FmtBcd columns are reported as Bcd.
    if (r->IdeVer() == 110 && type == DBXTypeFmtBcd) type = DBXTypeBcd;
    // Both BCD types report the size of a TBcd record as their length, whatever the column length.
    if (type == DBXTypeBcd || type == DBXTypeFmtBcd) length = sizeof(TBcd);
    // A Bcd column whose precision and scale are each 38 or 39 is reported as precision 32, scale
    // 8. A 38/39 pair becomes 32/8, while 38/10 is kept.
    if (type == DBXTypeBcd && (precision == 38 || precision == 39) && (scale == 38 || scale == 39)) {
      precision = 32;
      scale = 8;
    }
    // Each flag is ORed in from its own cursor query; none of them excludes another.
    int64_t flags = 0;
    if (r->isNullable(column)) flags |= DBXColumnFlagNullable;
    if (r->isSearchable(column)) flags |= DBXColumnFlagSearchable;
    if (r->isReadOnly(column)) flags |= DBXColumnFlagReadOnly;
    if (r->isAutoIncrement(column)) flags |= DBXColumnFlagAutoIncrement;
    if (DBXType) *DBXType = type;
    if (DBXSubType) *DBXSubType = sub;
    if (Length) *Length = length;
    if (Precision) *Precision = precision;
    if (Scale) *Scale = scale;
    if (Flags) *Flags = flags;
    return DBXErrNone;
  });
}

DBXResult DBXReader_Next(DBXHandle Reader_) {
  TCallScope call(Reader_);
  TMemSQLCursor* r = Reader(call);
  if (!r) return InvalidHandle(call, u"a reader");
  // Refused while the reader is in use by an enclosing call, so its row cannot move under that
  // call.
  if (r->InUse()) [[unlikely]]
    return RefuseInCallback(r, u"The reader cannot move to its next row");
  // Marks the reader in use until return, so a trace callback raised by next cannot move it again.
  const TUseScope use(*r);
  return Guard(r, [&] {
    CheckReaderAttached(r);
    return r->next();
  });
}

// ---- row getters ----

#define KW_ROW_GETTER(name, type, op)                                                     \
  DBXResult DBXRow_##name(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull) { \
    return RowGet(Row, Ordinal, Value, IsNull, type, op);                                 \
  }

// Each getter passes its field type, used only when the handle is a command, and its reader
// operation; only GetTimeStamp reads columns through getTimeStamp.
KW_ROW_GETTER(GetString, fdtString, ValueCopy)
KW_ROW_GETTER(GetWideString, fdtWideString, ValueCopy)
KW_ROW_GETTER(GetBoolean, fdtBoolean, ValueCopy)
KW_ROW_GETTER(GetUInt8, fdtUInt8, ValueCopy)
KW_ROW_GETTER(GetInt8, fdtInt8, ValueCopy)
KW_ROW_GETTER(GetInt16, fdtInt16, ValueCopy)
KW_ROW_GETTER(GetInt32, fdtInt32, ValueCopy)
KW_ROW_GETTER(GetInt64, fdtInt64, ValueCopy)
KW_ROW_GETTER(GetSingle, fdtSingle, ValueCopy)
KW_ROW_GETTER(GetDouble, fdtFloat, ValueCopy)
KW_ROW_GETTER(GetBcd, fdtFMTBCD, ValueCopy)
KW_ROW_GETTER(GetTimeStamp, fdtSQLTimeStamp, TimeStampRead)
KW_ROW_GETTER(GetTime, fdtTime, ValueCopy)
KW_ROW_GETTER(GetDate, fdtDate, ValueCopy)
#undef KW_ROW_GETTER

DBXResult DBXRow_GetTimeStampOffset(DBXHandle Row, int32_t, void*, int32_t*) {
  TCallScope call(Row);
  TCRSQLObject* keeper = RowOf(call).Keeper();
  if (!keeper) return InvalidHandle(call, u"a reader or a command");
  // Any valid reader or command gets the not-supported message, answered with DBXErrInvalidHandle
  // as its code.
  return Refuse(keeper, DBXErrInvalidHandle, u"Time stamps with a time zone offset are not supported");
}

DBXResult DBXRow_GetBytes(DBXHandle Row, int32_t Ordinal, int64_t Offset, void* Value, int64_t LastIndex,
                          int64_t ValueOffset, int64_t Length, int64_t* ReturnLength, int32_t* IsNull) {
  int32_t dummy = 0;
  int32_t& isNull = IsNull ? *IsNull : dummy;
  // ReturnLength is zeroed first, so every early return reports no bytes read.
  if (ReturnLength) *ReturnLength = 0;
  TCallScope call(Row);
  const TRowHandle h = RowOf(call);
  TCRSQLObject* keeper = h.Keeper();
  if (!keeper) return InvalidHandle(call, u"a reader or a command");
  // Every argument is checked before any arithmetic on it.
  if (Offset < 0 || ValueOffset < 0 || LastIndex < ValueOffset || Length < 0 || (!Value && LastIndex > ValueOffset))
    return Refuse(keeper, DBXErrDriverException, u"Invalid byte range");
  // Room in the caller's buffer from ValueOffset on.
  const int64_t room = LastIndex - ValueOffset;
  // room is the space from ValueOffset to LastIndex. LastIndex 100 with ValueOffset 10 gives 90,
  // so a request of Length 200 reads at most 90 bytes.
  auto* out = static_cast<uint8_t*>(Value);
  if (TCRSQLCommandWrapper* c = h.Command) {
    // An output parameter's bytes as a reader's BLOB column gives them.
    return Guard(c, [&] {
      int64_t n = 0;
      // With room 0 the callee gets a null buffer and a length of 0.
      const DBXResult rc =
          c->GetParameterBytes(Ordinal, Offset, room ? out + ValueOffset : nullptr, std::min(Length, room), n, isNull);
      if (ReturnLength) *ReturnLength = n;
      return rc;
    });
  }
  // Only a reader is left here: Keeper was non-null, and Command was not set.
  TMemSQLCursor* r = h.Reader;
  return Guard(r, [&]() -> DBXResult {
    CheckReaderAttached(r);
    const int32_t column = Ordinal + 1;
    int32_t type = 0, sub = 0;
    r->getColumnType(column, type, sub);
    switch (type) {
      case DBXTypeBlob: {
        // Offset is the position in the BLOB; the count getBlob returns is reported as
        // ReturnLength.
        const int64_t n =
            r->getBlob(column, room ? out + ValueOffset : nullptr, isNull, Offset, std::min(Length, room));
        if (ReturnLength) *ReturnLength = n;
        return DBXErrNone;
      }
      case DBXTypeBytes:
      case DBXTypeVarBytes: {
        // Fixed and variable byte columns are fetched whole into a buffer two bytes longer than
        // the column, then the asked range is copied out.
        const int32_t colLength = r->getColumnLength(column);
        std::vector<uint8_t> tmp(static_cast<size_t>(colLength) + 2);
        r->GetValue(column, tmp.data(), isNull);
        if (isNull) return DBXErrNone;
        if (type == DBXTypeVarBytes) {
          // A VarBytes value starts with a 16-bit length, capped at the column length.
          const uint16_t n = std::min<uint16_t>(ReadValue<uint16_t>(tmp.data()), static_cast<uint16_t>(colLength));
          // The length prefix goes at the start of Value and the bytes follow it, so LastIndex
          // less 2 is the room: a 50-byte value with LastIndex 20 gives a prefix of 18 and 18
          // bytes. No Value, or LastIndex below 2, reads nothing and still succeeds.
          const int64_t cap = Value && LastIndex >= 2 ? LastIndex - 2 : -1;
          if (cap < 0) return DBXErrNone;
          const uint16_t put = static_cast<uint16_t>(std::min<int64_t>(n, cap));
          WriteValue<uint16_t>(out, put);
          std::memcpy(out + 2, tmp.data() + 2, put);
          if (ReturnLength) *ReturnLength = put;
          return DBXErrNone;
        }
        // A Bytes read from Offset at or past the column's end copies nothing. Otherwise n is the
        // least of Length, room and the bytes left: a 16-byte column read from Offset 10 with
        // ample room gives 6.
        if (Offset < 0 || Offset >= colLength) return DBXErrNone;
        const int64_t n = std::min({Length, room, static_cast<int64_t>(colLength) - Offset});
        if (n > 0) std::memcpy(out + ValueOffset, tmp.data() + Offset, static_cast<size_t>(n));
        if (ReturnLength) *ReturnLength = std::max<int64_t>(n, 0);
        return DBXErrNone;
      }
      default: return r->Refuse(DBXErrNotSupported, NoBytesColumn(Ordinal));
    }
  });
}

// The two size arguments are ignored. A command answers through GetParameterValue with requested
// type 0; a reader uses getTimeStamp for time stamp columns and GetValue for the rest.
DBXResult DBXRow_GetFixedBytes(DBXHandle Row, int32_t Ordinal, void* Value, int64_t, int32_t, int32_t* IsNull) {
  TCallScope call(Row);
  int32_t dummy = 0;
  int32_t& isNull = IsNull ? *IsNull : dummy;
  const TRowHandle h = RowOf(call);
  if (TCRSQLCommandWrapper* c = h.Command)
    return Guard(c, [&] { return c->GetParameterValue(Ordinal, Value, isNull, 0); });
  TMemSQLCursor* r = h.Reader;
  if (!r) return InvalidHandle(call, u"a reader or a command");
  return Guard(r, [&] {
    CheckReaderAttached(r);
    int32_t type = 0, sub = 0;
    r->getColumnType(Ordinal + 1, type, sub);
    return type == DBXTypeTimeStamp ? r->getTimeStamp(Ordinal + 1, Value, isNull)
                                    : r->GetValue(Ordinal + 1, Value, isNull);
  });
}

DBXResult DBXRow_GetByteLength(DBXHandle Row, int32_t Ordinal, int64_t* Length, int32_t* IsNull) {
  TCallScope call(Row);
  int32_t dummy = 0;
  int32_t& isNull = IsNull ? *IsNull : dummy;
  const TRowHandle h = RowOf(call);
  if (TCRSQLCommandWrapper* c = h.Command) {
    return Guard(c, [&] {
      int64_t n = 0;
      const DBXResult rc = c->GetParameterByteLength(Ordinal, n, isNull);
      if (Length) *Length = n;
      return rc;
    });
  }
  TMemSQLCursor* r = h.Reader;
  // A live handle of another kind (a connection, a driver) has no byte
  // length to give: not supported, as for a column of another type.
  if (TCRSQLObject* o = call.Object(); !r && o && o->ObjectType() != TCRSQLObjectType::otCursor)
    return Refuse(o, DBXErrNotSupported, u"DBXRow_GetByteLength reads a command's parameters or a reader's columns");
  // A closed reader lands here and is told that it was closed.
  if (!r) return InvalidHandle(call, u"a reader or a command");
  return Guard(r, [&]() -> DBXResult {
    CheckReaderAttached(r);
    int32_t type = 0, sub = 0;
    r->getColumnType(Ordinal + 1, type, sub);
    // A BLOB reports its stored size, with its null flag set by the reader.
    if (type == static_cast<int32_t>(DBXTypeBlob)) {
      int64_t size = 0;
      r->getBlobSize(Ordinal + 1, size, isNull);
      if (Length) *Length = size;
      return DBXErrNone;
    }
    // Byte columns report their declared column length and are never reported null here.
    if (type == DBXTypeBytes || type == DBXTypeVarBytes) {
      isNull = 0;
      if (Length) *Length = r->getColumnLength(Ordinal + 1);
      return DBXErrNone;
    }
    return r->Refuse(DBXErrNotSupported, NoBytesColumn(Ordinal));
  });
}

DBXResult DBXRow_GetObjectTypeName(DBXHandle Row, int32_t Ordinal, char16_t* Value, int32_t MaxLength) {
  TCallScope call(Row);
  TMemSQLCursor* r = Reader(call);
  if (!r) return InvalidHandle(call, u"a reader");
  return Guard(r, [&] {
    CheckReaderAttached(r);
    const UString name = r->GetObjectTypeName(Ordinal + 1);
    // Nothing is copied when MaxLength is 0 or less; only readers are taken here, not command
    // parameters.
    if (MaxLength > 0) CopyTextOut(name, Value, MaxLength);
    return DBXErrNone;
  });
}

// ---- writable row ----

DBXResult DBXWritableRow_SetNull(DBXHandle Row, int32_t Ordinal) {
  TCallScope call(Row);
  TCRSQLCommandWrapper* c = Cmd(call);
  if (!c) return InvalidHandle(call, u"a command");
  if (Statement(*c).InUse()) return RefuseChange(c);
  // An empty TDbxValue sets the parameter to NULL.
  return Guard(c, [&] { return c->PutParameterValue(Ordinal, TDbxValue{}); });
}

DBXResult DBXWritableRow_SetString(DBXHandle Row, int32_t Ordinal, const char* Value, int64_t Length) {
  TCallScope call(Row);
  TCRSQLCommandWrapper* c = Cmd(call);
  if (!c) return InvalidHandle(call, u"a command");
  if (Statement(*c).InUse()) return RefuseChange(c);
  return Guard(c, [&] {
    // Length with a NUL is a parameter size: it must fit 32 bits.
    if (Length < 0 || Length > std::numeric_limits<int32_t>::max() - 1 || (Length > 0 && !Value))
      throw EConvertError(u"Invalid string length");
    // A null Value is allowed only with Length 0 and is passed as empty text. The check above
    // keeps Length plus its NUL within int32, so Length is at most 2147483646.
    return c->PutParameterValue(Ordinal, {TDbxSetter::String, Value ? Value : "", Length});
  });
}

DBXResult DBXWritableRow_SetWideString(DBXHandle Row, int32_t Ordinal, const char16_t* Value, int64_t Length) {
  TCallScope call(Row);
  TCRSQLCommandWrapper* c = Cmd(call);
  if (!c) return InvalidHandle(call, u"a command");
  if (Statement(*c).InUse()) return RefuseChange(c);
  return Guard(c, [&] {
    // Length counts UTF-16 units. The bound (2147483647 - 2) / 2 = 1073741822 keeps the byte size
    // plus a two-byte NUL within int32: 2 * 1073741822 + 2 = 2147483646.
    if (Length < 0 || Length > (std::numeric_limits<int32_t>::max() - 2) / 2 || (Length > 0 && !Value))
      throw EConvertError(u"Invalid string length");
    // The size passed on is in bytes, twice Length.
    return c->PutParameterValue(Ordinal, {TDbxSetter::WideString, Value ? Value : u"", 2 * Length});
  });
}

DBXResult DBXWritableRow_SetBoolean(DBXHandle Row, int32_t Ordinal, uint8_t Value) {
  // Any non-zero byte is stored as 1, so 5 becomes 1.
  const uint8_t value = Value ? 1 : 0;
  return PutFixed(Row, Ordinal, TDbxSetter::Boolean, &value);
}
DBXResult DBXWritableRow_SetUInt8(DBXHandle Row, int32_t Ordinal, uint8_t Value) {
  return PutFixed(Row, Ordinal, TDbxSetter::UInt8, &Value);
}
DBXResult DBXWritableRow_SetInt8(DBXHandle Row, int32_t Ordinal, int8_t Value) {
  return PutFixed(Row, Ordinal, TDbxSetter::Int8, &Value);
}
DBXResult DBXWritableRow_SetInt16(DBXHandle Row, int32_t Ordinal, int16_t Value) {
  return PutFixed(Row, Ordinal, TDbxSetter::Int16, &Value);
}
DBXResult DBXWritableRow_SetInt32(DBXHandle Row, int32_t Ordinal, int32_t Value) {
  return PutFixed(Row, Ordinal, TDbxSetter::Int32, &Value);
}
DBXResult DBXWritableRow_SetInt64(DBXHandle Row, int32_t Ordinal, int64_t Value) {
  return PutFixed(Row, Ordinal, TDbxSetter::Int64, &Value);
}
DBXResult DBXWritableRow_SetSingle(DBXHandle Row, int32_t Ordinal, float Value) {
  return PutFixed(Row, Ordinal, TDbxSetter::Single, &Value);
}
DBXResult DBXWritableRow_SetDouble(DBXHandle Row, int32_t Ordinal, double Value) {
  return PutFixed(Row, Ordinal, TDbxSetter::Double, &Value);
}
DBXResult DBXWritableRow_SetTime(DBXHandle Row, int32_t Ordinal, int32_t Value) {
  return PutFixed(Row, Ordinal, TDbxSetter::Time, &Value);
}
DBXResult DBXWritableRow_SetDate(DBXHandle Row, int32_t Ordinal, int32_t Value) {
  return PutFixed(Row, Ordinal, TDbxSetter::Date, &Value);
}
DBXResult DBXWritableRow_SetBcd(DBXHandle Row, int32_t Ordinal, TBcd Value) {
  return PutFixed(Row, Ordinal, TDbxSetter::Bcd, &Value);
}

DBXResult DBXWritableRow_SetTimeStamp(DBXHandle Row, int32_t Ordinal, const TSQLTimeStamp* Value) {
  // Passed by pointer, so a null record is refused by PutFixed instead of setting NULL; the offset
  // setter below does the same.
  return PutFixed(Row, Ordinal, TDbxSetter::TimeStamp, Value);
}

DBXResult DBXWritableRow_SetTimeStampOffset(DBXHandle Row, int32_t Ordinal, const TSQLTimeStampOffset* Value) {
  return PutFixed(Row, Ordinal, TDbxSetter::TimeStampOffset, Value);
}

DBXResult DBXWritableRow_SetBytes(DBXHandle Row, int32_t Ordinal, int64_t BlobOffset, const void* Value,
                                  int64_t LastIndex, int64_t ValueOffset) {
  TCallScope call(Row);
  TCRSQLCommandWrapper* c = Cmd(call);
  if (!c) return InvalidHandle(call, u"a command");
  if (Statement(*c).InUse()) return RefuseChange(c);
  return Guard(c, [&] {
    // Any positive BlobOffset is refused as not supported before the range checks; a negative one
    // fails those checks.
    if (BlobOffset > 0) return c->Refuse(DBXErrNotSupported, u"Writing a BLOB from an offset is not supported");
    // Every argument is checked before any arithmetic on it.
    if (BlobOffset < 0 || ValueOffset < 0 || LastIndex < ValueOffset ||
        LastIndex - ValueOffset > std::numeric_limits<int32_t>::max() || (LastIndex > ValueOffset && !Value))
      throw EConvertError(u"Invalid byte range");
    // n is the byte count from ValueOffset to LastIndex: ValueOffset 4 with LastIndex 10 writes 6
    // bytes.
    const int64_t n = LastIndex - ValueOffset;
    static const uint8_t kEmpty = 0;
    // An empty range passes the address of a static zero byte, so the setter gets a non-null
    // pointer with length 0.
    const void* p = n > 0 ? static_cast<const uint8_t*>(Value) + ValueOffset : &kEmpty;
    return c->PutParameterValue(Ordinal, {TDbxSetter::Bytes, p, n});
  });
}

// ---- every handle ----

DBXResult DBXBase_GetErrorMessageLength(DBXHandle Handle, DBXResult, int64_t* Length) {
  TCallScope call(Handle);
  TCRSQLObject* o = call.Object();
  if (!o) {
    // A handle whose Close failed and freed it.
    const TClosedFailure closed = ClosedFailureOf(Handle);
    if (!closed.Messages) return DBXErrInvalidHandle;
    const int64_t n = closed.Messages->TellLength();
    if (Length) *Length = n;
    return DBXErrNone;
  }
  TErrorMessages* m = o->ErrorMessages();
  // A live object with no message store reports a length of 0.
  const int64_t n = m ? m->TellLength() : 0;
  if (Length) *Length = n;
  return DBXErrNone;
}

DBXResult DBXBase_GetErrorMessage(DBXHandle Handle, DBXResult, char16_t* Message) {
  TCallScope call(Handle);
  TCRSQLObject* o = call.Object();
  if (!o) {
    const TClosedFailure closed = ClosedFailureOf(Handle);
    if (!closed.Messages) return DBXErrInvalidHandle;
    // No buffer size is passed; the length export is how the caller sizes Message.
    closed.Messages->CopyMine(Message);
    return DBXErrNone;
  }
  // An object without messages leaves Message as it was and still answers success.
  if (const TErrorMessages* m = o->ErrorMessages()) m->CopyMine(Message);
  return DBXErrNone;
}

DBXResult DBXBase_Close(DBXHandle Handle) {
  TCallScope call(Handle);
  TCRSQLObject* o = call.Object();
  // A handle that reaches no live object gets the bare code; a message kept by an earlier failed
  // Close stays readable through the message exports.
  if (!o) return DBXErrInvalidHandle;
  // Inside a call on the same connection (a trace callback), the object may
  // be in use by that call: it is not freed under it.
  if (call.Nested()) {
    try {
      // The answer is KeepError's code, with the message kept on the object, which stays open.
      return o->KeepError(u"A handle cannot be closed from inside a call on its connection");
    } catch (...) {
      return DBXErrDriverException;
    }
  }
  try {
    switch (o->ObjectType()) {
      case TCRSQLObjectType::otConnection: {
        auto* c = static_cast<TCRSQLConnection*>(o);
        // Freed all the same; the failure's message stays readable through
        // the handle for the closing thread.
        const DBXResult result = c->Disconnect();
        // The message is stored under the handle before delete, so the message exports can still
        // find it once the object is gone.
        if (result != DBXErrNone) KeepClosedFailure(Handle, c->ErrorMessages()->Mine());
        delete c;
        return result;
      }
      case TCRSQLObjectType::otCursor: {
        auto* r = static_cast<TMemSQLCursor*>(o);
        // A second Close of a reader is refused, with a message kept on it.
        if (r->ClosedByCaller()) return Refuse(r, DBXErrInvalidHandle, u"The reader was closed");
        // Closed even when the close failed (the commit its end made).
        const DBXResult result = r->Close();
        // The mark is set whatever Close returned. The object itself stays, and ReaderHandle
        // clears the mark when a later execution hands the reader out again.
        r->SetClosedByCaller(true);
        return result;
      }
      // Drivers go back through ReleaseProcessDriver, paired with AcquireProcessDriver in the
      // loader, instead of being deleted here.
      case TCRSQLObjectType::otDriver: ReleaseProcessDriver(o); return DBXErrNone;
      case TCRSQLObjectType::otCommand: {
        auto* c = static_cast<TCRSQLCommandWrapper*>(o);
        // Its reader is closed first: a failure there (the commit its
        // release made) is answered, the message kept on the connection
        // too. The command is freed all the same.
        const DBXResult result = c->Command()->DetachCursor();
        if (result != DBXErrNone)
          if (const TErrorMessages* m = c->ErrorMessages()) KeepClosedFailure(Handle, m->Mine());
        // Deleted whatever DetachCursor returned; that result is the answer.
        delete c;
        return result;
      }
      // A metadata command is deleted with no further step.
      case TCRSQLObjectType::otMetaData: delete static_cast<TCRSQLMetaData*>(o); return DBXErrNone;
      // Any other kind, a transaction handle among them, is refused; transactions are freed by
      // Commit and Rollback.
      default: return DBXErrInvalidHandle;
    }
  } catch (...) {
    // A throw from any close step, the deletes included, becomes DBXErrDriverException.
    return DBXErrDriverException;
  }
}

}  // extern "C"
