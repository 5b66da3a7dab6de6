#include "PostgreSql/Values/PgValueContext.h"

#include "PostgreSql/Protocol/PgSQLProtocol.h"

namespace kw {

bool TPgValueContext::IsConnected() const { return Protocol && Protocol->Connected(); }

bool TPgValueContext::StandardConformingStrings() const {
  return IsConnected() && Protocol->GetServerParameter(u"standard_conforming_strings") == u"on";
}

UString TPgValueContext::ClientEncoding() const {
  return IsConnected() ? Protocol->GetServerParameter(u"client_encoding") : UString();
}

uint64_t TPgValueContext::TransactionSerial() const {
  const uint64_t ends = Protocol ? Protocol->TransactionEnds() : 0;
  if (Protocol != FSeenProtocol || ends != FSeenEnds) {
    FSeenProtocol = Protocol;
    FSeenEnds = ends;
    ++FTransactionSerial;
  }
  return FTransactionSerial;
}

bool TPgValueContext::InTransaction() const {
  if (!FInTransaction) return false;
  // The 3.0 protocol knows the server's transaction status.
  if (auto* p30 = dynamic_cast<const TPgSQLProtocol30*>(Protocol)) return p30->TxnStatus() != 'I';
  return true;
}

}  // namespace kw
