/*
 * Implements the base transaction: an unowned, duplicate-free list of connections, the isolation
 * level and read-only properties, and state queries that always ask the first connection's
 * transaction account instead of keeping a flag. A lost transaction counts as open, so
 * CheckInactive refuses to run while one is pending and CheckActive accepts it. Start, Commit and
 * Rollback fail unless a subclass overrides them, and retaining commits and savepoints raise
 * SOperationNotSupported. A subclass's Commit or Rollback can call EndLost first to deal with a
 * lost transaction without contacting the server.
 */
#include "Common/Provider/CRTransaction.h"

#include "Common/Provider/CRConnection.h"
#include "Common/Runtime/CRTypes.h"

#include <algorithm>

namespace kw {

TCRConnection* TCRConnections::GetItems(int32_t index) const {
  // The index is checked against Count before the vector is read, so a bad index raises instead of
  // reading past the end.
  CheckListIndex(index, Count());
  return FItems[static_cast<size_t>(index)];
}

int32_t TCRConnections::IndexOf(const TCRConnection* c) const {
  auto it = std::find(FItems.begin(), FItems.end(), c);
  // Compares pointers, not connection contents, and returns -1 when the pointer is absent.
  return it == FItems.end() ? -1 : static_cast<int32_t>(it - FItems.begin());
}

TCRTransaction::TCRTransaction() = default;
TCRTransaction::~TCRTransaction() = default;

bool TCRTransaction::AddConnection(TCRConnection* connection) {
  // Rejects a connection already in the list, so each one appears once and a single
  // RemoveConnection removes it.
  if (FConnections.IndexOf(connection) >= 0) return false;
  FConnections.Add(connection);
  return true;
}

bool TCRTransaction::RemoveConnection(TCRConnection* connection) {
  int32_t i = FConnections.IndexOf(connection);
  if (i < 0) return false;
  FConnections.Delete(i);
  return true;
}

bool TCRTransaction::SetProp(TPropId prop, const Variant& value) {
  switch (prop) {
    case propIsolationLevel:
      // The Variant goes through EnumPropValue with ilCustom before the cast, so the stored level
      // comes from that helper, not straight from the raw integer.
      FIsolationLevel = static_cast<TCRIsolationLevel>(EnumPropValue(value, ilCustom));
      return true;
    case propTransactionReadOnly: FReadOnly = value.AsBoolean(); return true;
    default: KW_UNKNOWN_PROP(prop);
  }
}

bool TCRTransaction::GetProp(TPropId prop, Variant& value) {
  // The value is cleared first, so a caller never sees a stale value from an earlier call.
  value = Variant();
  switch (prop) {
    case propIsolationLevel: value = Variant(static_cast<int32_t>(FIsolationLevel)); return true;
    case propTransactionReadOnly: value = Variant(FReadOnly); return true;
    default: KW_UNKNOWN_PROP(prop);
  }
}

TTransactionAccount* TCRTransaction::Account() const {
  // Only the first connection's account decides the state, and with no connections every state
  // getter answers false.
  return FConnections.Count() > 0 ? &FConnections.GetItems(0)->Account() : nullptr;
}

bool TCRTransaction::GetInTransaction() const {
  const TTransactionAccount* a = Account();
  // A lost transaction still counts as open until Rollback ends it.
  return a && (a->InTransaction() || a->Lost());
}

bool TCRTransaction::GetLost() const {
  const TTransactionAccount* a = Account();
  return a && a->Lost();
}

// canActivate is ignored here, so the answer is the same as GetInTransaction.
bool TCRTransaction::DetectInTransaction(bool) { return GetInTransaction(); }

void TCRTransaction::AssignConnect(TCRTransaction* source) {
  // A transaction the other connection runs is not this one's to end.
  if (source->GetInTransaction()) FNativeTransaction = false;
}

void TCRTransaction::StartTransaction() { KW_FAIL("Must be overrided"); }
void TCRTransaction::Commit() { KW_FAIL("Must be overrided"); }
void TCRTransaction::Rollback() { KW_FAIL("Must be overrided"); }
void TCRTransaction::CommitRetaining() { throw Exception(SOperationNotSupported); }
void TCRTransaction::RollbackRetaining() { throw Exception(SOperationNotSupported); }
void TCRTransaction::Savepoint(const UString&) { throw Exception(SOperationNotSupported); }
void TCRTransaction::ReleaseSavepoint(const UString&) { throw Exception(SOperationNotSupported); }
void TCRTransaction::RollbackToSavepoint(const UString&) { throw Exception(SOperationNotSupported); }
void TCRTransaction::CheckNotLost() const {
  if (GetLost()) throw Exception(SLostTransaction);
}

bool TCRTransaction::EndLost(bool commit) {
  if (!GetLost()) return false;
  // Commit of a lost transaction raises; only Rollback, with commit false, reaches the account's
  // EndLost and returns true.
  if (commit) throw Exception(SLostTransaction);
  // The server rolled it back when the session went: nothing to send.
  Account()->EndLost();
  return true;
}

void TCRTransaction::CheckActive() {
  if (!GetInTransaction()) throw Exception(SNotInTransaction);
}

void TCRTransaction::CheckInactive() {
  if (GetInTransaction()) throw Exception(SInTransaction);
}

}  // namespace kw
