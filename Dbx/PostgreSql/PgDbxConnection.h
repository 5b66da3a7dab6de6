// The PostgreSQL driver and connection objects: the connection creates its
// provider connection with the driver's settings, acts on the PostgreSQL
// option codes, splits the server and database names, answers a refused
// login with its own result, decides reconnects, and traces server notices.
#pragma once

#include <cstdint>

#include "Dbx/Common/DbxConnection.h"
#include "Dbx/Common/DbxTrace.h"
#include "PostgreSql/Protocol/PgError.h"

namespace kw {

class TPgSQLConnection;

class TPgDriver : public TCRSQLDriver {
public:
  std::unique_ptr<TCRSQLConnection> CreateConnection(int32_t ideVer) override;
};

// The monitor adapter of this driver (announces itself as "QUILLET").
class TPgTraceletClient : public TTraceletClient {
public:
  UString GetName() const override { return u"QUILLET"; }
};

class TPgConnection : public TCRSQLConnection {
public:
  explicit TPgConnection(int32_t ideVer) : TCRSQLConnection(ideVer) {}
  ~TPgConnection() override;

  DBXResult GetError(const std::exception& e) override;
  // With the server's severity and SQLSTATE for its own errors.
  TTraceReport TraceReport(const std::exception& e, UString message) const override;
  std::unique_ptr<TCRConnection> CreateSQLConnection() override;
  std::unique_ptr<TCRSQLCommand> CreateCommand() override;
  std::unique_ptr<TCRSQLMetaData> CreateMetaData() override;
  std::unique_ptr<TTraceletClient> CreateMonitorClient() override;
  TSQLLexerFactory SQLLexer() const override;
  bool StandardConformingStrings() const override;

  DBXResult Connect(const UString& database, const UString& userName, const UString& password) override;
  DBXResult Disconnect() override;
  DBXResult SetOption(int32_t code, const TOptionValue& value) override;
  DBXResult GetOption(int32_t code, void* buffer, int32_t limit, int32_t& length) override;

  // The provider's error hook: reconnect only a fatal error, at most three
  // times, never while logging in or inside a transaction.
  void DoConnectionError(const Exception& e, bool& fail, bool& reconnect, int32_t reconnectAttempt);
  // The provider's notice hook: one traced event per notice.
  void DoNotice(TPgErrors& notices);

  TPgSQLConnection* PgConnection() const;
  const UString& UserName() const { return FUserName; }
  const UString& SchemaName() const { return FSchemaName; }

  bool FOIDAsLargeObject = false;
  bool FExtendedFieldsInfo = false;
  bool FUnknownAsString = false;
  bool FUnpreparedExecute = false;
  bool FDetectParamTypes = false;
  bool FCursorWithHold = false;
  bool FSkipTransError = false;

private:
  UString FUserName;
  UString FHostName;
  int32_t FPort = 0;
  UString FSchemaName = u"public";
  int32_t FBCDPrecision = 0;
  int32_t FBCDScale = 0;
};

// SSLMode option value -> the protocol's mode; any other text is an error.
int32_t SSLModeFromText(UStringView text);

}  // namespace kw
