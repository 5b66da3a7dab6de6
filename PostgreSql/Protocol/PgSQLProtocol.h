// Client side of one PostgreSQL backend connection speaking the
// frontend/backend protocol 3.0: its message formats (PgSQLProtocol.cpp) and
// the extended query protocol (PgExtendedQuery.cpp). Including this header
// gives the whole protocol client: start-up and authentication, the message
// loop, simple and extended queries, server-side cursors, fast-path calls,
// large objects, COPY and cancel.
#pragma once

#include "PostgreSql/Protocol/PgProtocolBase.h"

namespace kw {

class TPgSQLProtocol30 : public TPgSQLProtocol {
public:
  TPgSQLProtocol30();
  char TxnStatus() const noexcept { return FAccount->Status(); }

  void Ping(bool wait) override;
  void CallServerFunc(int32_t fnOID, const TPgSQLFuncParams& params, TPgSQLFuncParam& result) override;
  void CloseStmt(TPgSQLStatement* stmt) override;
  void PrepareStmt(TPgSQLStatement* stmt, const UString& sql, TParsedSQLType sqlType,
                   const std::vector<int32_t>& paramTypes) override;
  void UnPrepareStmt(TPgSQLStatement* stmt) override;
  void BindPreparedStmt(TPgSQLStatement* stmt, TBindParamProc bindParamProc) override;
  void ExecutePreparedStmt(TPgSQLStatement* stmt) override;
  void BindExecutePreparedStmt(TPgSQLStatement* stmt, TBindParamProc bindParamProc) override;
  UString CursorName(const TPgSQLStatement* stmt) const override;
  int32_t RowsReceivedToEnd(const TPgSQLStatement* stmt, int32_t most) const override;

  void BeginMessage(char type) override;
  void EndMessage() override;
  TPgSQLNet& BeginCopyDataBlock() override;
  void EndCopyDataBlock() override;
  void PutCopyEnd() override;

protected:
  int32_t ReadMessageSize(char type) override;
  bool ProcessMessage(char type) override;
  std::unique_ptr<EPgError> ReadError(bool setErrorState, bool ansiText) override;
  void SendStartupMessage(const UString& database, const UString& userName, const UString& applicationName) override;
  void SendClearTextPassword(const UString& password) override;
  void SendCryptPassword(const UString& password) override;
  void SendMD5Password(const UString& userName, const UString& password) override;
  void AuthenticateSASL(const std::vector<std::string>& mechanisms, const UString& userName,
                        const UString& password) override;
  void ReadRowDescription() override;
  void ReadNotification() override;
  void ReadDataRow(TPgSQLStatement* stmt, int32_t rowNo, void* fetchBlock, TFetchFieldProc fetchFieldProc) override;
  void RefuseCopyIn() override;
  int32_t ReadAuthCode() override;
  bool NextDataRowInBuffer() override;
  // A DataRow's column count, read as the row arrives (its values are read
  // or skipped later).
  void ReadRowColumnCount();

  void SendSync();
  void SendFlush();
  void WriteBind(const UString& name, const TPgSQLItemDescs& fields, TPgSQLItemDescs& params, int32_t paramsCount,
                 TBindParamProc bindParamProc);
  void WriteClosePortal(const UString& name);
  // Maximum rows of an Execute (0: all).
  static int32_t ExecuteRowLimit(const TPgSQLStatement* stmt);
  void WriteFormatCodes(const TPgSQLItemDescs& items, int32_t count);
  void ReadParameterDescription();
  void DrainCopyOut();
  // Reads one SASL message ('R' with its code) and returns its data.
  std::string ReadSASLMessage();
};

}  // namespace kw
