// Frontend/backend protocol 2.0 (servers before 7.4): messages without
// lengths, one-text errors, rows with a null bitmap, a fixed start-up packet.
// The extended query protocol does not exist here.
#pragma once

#include "PostgreSql/Protocol/PgSQLProtocol.h"

namespace kw {

class TPgSQLProtocol20 : public TPgSQLProtocol {
public:
  TPgSQLProtocol20();

  void Ping(bool wait) override;
  void CallServerFunc(int32_t fnOID, const TPgSQLFuncParams& params, TPgSQLFuncParam& result) override;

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

private:
  void SendPasswordPacket(std::string_view text);
};

}  // namespace kw
