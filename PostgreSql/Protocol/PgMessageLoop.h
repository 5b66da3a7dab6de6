// The message loop, simple queries and row reception: how a statement and its
// columns are described, the callbacks through which rows leave and
// parameters enter, and the one-shot text query the protocol uses itself.
// The loop is part of the protocol classes (PgProtocolBase.h) and lives in
// PgMessageLoop.cpp.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

#include "PostgreSql/Protocol/PgSQLNet.h"

namespace kw {

class TPgSQLProtocol;

// One result column or statement parameter.
struct TPgSQLItemDesc {
  UString FieldName;
  int32_t TableOid = 0;
  int16_t TableCol = 0;
  int32_t TypeOid = 0;
  int16_t TypeSize = 0;
  int32_t TypeModifier = 0;
  int16_t FormatCode = 0;

  bool operator==(const TPgSQLItemDesc&) const = default;
};
using TPgSQLItemDescs = std::vector<TPgSQLItemDesc>;

// Receives one column value of a row. Source is positioned at the value's
// first byte and bounded to exactly Size bytes (-1: NULL, nothing follows);
// the routine must read exactly Size bytes.
struct TFetchFieldProc {
  using Fn = void (*)(void* self, TPgSQLNet& source, int32_t size, void* fetchBlock, int32_t rowNo, int32_t fieldNo);
  Fn Proc = nullptr;
  void* Self = nullptr;

  explicit operator bool() const noexcept { return Proc != nullptr; }
  void operator()(TPgSQLNet& source, int32_t size, void* fetchBlock, int32_t rowNo, int32_t fieldNo) const {
    Proc(Self, source, size, fetchBlock, rowNo, fieldNo);
  }
  // Binds a member function: TFetchFieldProc::Of<&C::Method>(obj).
  template <auto Method, class C>
  static TFetchFieldProc Of(C* obj) {
    return {[](void* self, TPgSQLNet& s, int32_t size, void* fb, int32_t row, int32_t field) {
              (static_cast<C*>(self)->*Method)(s, size, fb, row, field);
            },
            obj};
  }
};

// Writes parameter ParamNo of a Bind: Int32 length (-1 for NULL) and the bytes.
struct TBindParamProc {
  using Fn = void (*)(void* self, TPgSQLNet& dest, int32_t paramNo, TPgSQLItemDesc* itemDesc);
  Fn Proc = nullptr;
  void* Self = nullptr;

  explicit operator bool() const noexcept { return Proc != nullptr; }
  void operator()(TPgSQLNet& dest, int32_t paramNo, TPgSQLItemDesc* itemDesc) const {
    Proc(Self, dest, paramNo, itemDesc);
  }
  template <auto Method, class C>
  static TBindParamProc Of(C* obj) {
    return {
        [](void* self, TPgSQLNet& d, int32_t n, TPgSQLItemDesc* desc) { (static_cast<C*>(self)->*Method)(d, n, desc); },
        obj};
  }
};

// Reads the rest of a result that is still arriving into its reader's store
// (see TPgSQLProtocol::KeepRowsFor).
struct TKeepRowsProc {
  using Fn = void (*)(void* self);
  Fn Proc = nullptr;
  void* Self = nullptr;

  explicit operator bool() const noexcept { return Proc != nullptr; }
  void operator()() const { Proc(Self); }
  template <auto Method, class C>
  static TKeepRowsProc Of(C* obj) {
    return {[](void* self) { (static_cast<C*>(self)->*Method)(); }, obj};
  }
};

// Whether the statement at a place (from 0) of the text a statement sent
// commits the transaction.
struct TCommitsAtProc {
  using Fn = bool (*)(void* self, uint32_t place);
  Fn Proc = nullptr;
  void* Self = nullptr;

  bool operator()(uint32_t place) const { return Proc && Proc(Self, place); }
  template <auto Method, class C>
  static TCommitsAtProc Of(C* obj) {
    return {[](void* self, uint32_t place) { return (static_cast<C*>(self)->*Method)(place); }, obj};
  }
};

// Protocol-level state of one command; created and owned by the provider.
class TPgSQLStatement {
public:
  bool FSimpleQueryExecute = false;
  UString FStatementID;
  // The session (TTransactionAccount::Session) its name was made in: what
  // it named went with that session.
  uint64_t FNamedIn = 0;
  UString FStmtType;
  int64_t FLastInsertOID = 0;
  int32_t FRowsAffected = 0;
  bool FFetchAll = true;
  int32_t FFetchSize = 0;
  bool FPrepared = false;
  // The session's count of discarded prepared statements when it was
  // prepared (TPgSQLProtocol::PreparedOnServer).
  uint64_t FPreparedAt = 0;
  bool FWithHold = false;
  bool FNoData = true;
  // Its text or values hold a secret (the owner's verdict, given before
  // each exchange): every error and notice read while its result is read
  // is marked so (EPgError::Sensitive), also when the rest of the result is
  // read for another exchange or as it is closed.
  bool FSensitive = false;
  int32_t FParamsCount = 0;
  TPgSQLItemDescs FParams;
  int32_t FFieldsCount = 0;
  TPgSQLItemDescs FFields;
  TBytes FFieldNulls;
  // A failure that ended the result after rows the last fetch handed on: the
  // next fetch raises it (rows come first, then their result's failure).
  std::exception_ptr FPendingFailure;
  // Whether the statement at a place among the statements of the text sent
  // commits (set by the sender for its exchange; asked only of one answered
  // ROLLBACK). Each answer of the exchange is its own statement's: a commit
  // answered ROLLBACK fails the exchange.
  TCommitsAtProc FCommitsAt;
  // What the answers of its current exchange said (reset as it is sent):
  // how many statements of the text completed, whether a commit was
  // answered ROLLBACK, the settings values are read by
  // (TPgSQLProtocol::kDateStyle, ...) the session reported changed, whether
  // a value was read by them, and whether the exchange's rows were refused
  // for it: the server reports a change at the end of the statement, after
  // the rows it wrote under it.
  struct TAnswers {
    uint32_t Completed = 0;
    bool CommitRolledBack = false;
    uint8_t SettingsChanged = 0;
    bool ReadUnderSettings = false;
    bool RowsRefused = false;
  } FAnswers;

  // Back to the state of a new statement; the storage of its lists and
  // texts is kept for the next results.
  void Reset() noexcept;
  // The descriptions of an earlier result, kept for their names' storage.
  TPgSQLItemDescs FRecycledFields;
};

// A one-shot text query used by the protocol and the provider themselves.
class TPgSQLResultSet {
public:
  explicit TPgSQLResultSet(TPgSQLProtocol* protocol) : FProtocol(protocol) {}
  // Runs sql and keeps the values of its first keepRows rows; the rows after
  // them are read away unstored.
  void Open(const UString& sql, int32_t keepRows = std::numeric_limits<int32_t>::max());
  // A value of a kept row (EListError for any other).
  const UString& GetValue(int32_t fieldNo, int32_t recNo) const;
  // Every row the server sent, kept or not.
  int32_t RecordsCount() const noexcept { return FRecordsCount; }
  int32_t FieldsCount() const noexcept { return FFieldsCount; }

private:
  void FetchValue(TPgSQLNet& source, int32_t size, void* fetchBlock, int32_t rowNo, int32_t fieldNo);

  TPgSQLProtocol* FProtocol;
  std::vector<UString> FValues;
  int32_t FRecordsCount = 0;
  int32_t FFieldsCount = 0;
  int32_t FKeepRows = 0;
};

}  // namespace kw
