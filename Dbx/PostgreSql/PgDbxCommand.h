// The PostgreSQL statement cursor and command: GUID and large-object
// columns, BLOB and REFCURSOR parameters, savepoints around executions when
// "SkipTransError" is on, and stored-function calls.
#pragma once

#include <cstdint>

#include "Dbx/Common/DbxCommand.h"
#include "Dbx/Common/DbxCursor.h"

namespace kw {

class TPgConnection;
class TPgSQLRecordSet;

// The driver's statement cursor (not the provider's REFCURSOR value).
class TPgDbxCursor : public TCRSQLCursor {
public:
  explicit TPgDbxCursor(int32_t ideVer) : TCRSQLCursor(ideVer) {}
  ~TPgDbxCursor() override;

  void CreateProviderRecordSet(TCRSQLConnection* connection) override;
  DBXResult GetValue(int32_t column, void* buffer, int32_t& isNull) override;
  using TCRSQLCursor::FromDataType;
  int32_t FromDataType(uint16_t dataType, bool fixed, int32_t& subType) override;
  int32_t GetColLength(TFieldDesc* field) override;
  bool isNullable(int32_t column) override { return !Field(column)->FRequired; }
  bool isAutoIncrement(int32_t column) override { return Field(column)->FIsAutoIncrement; }

  void PrepareParamValue(TParamDesc* param) override;
  void ReleaseParamValue(TParamDesc* param) override;
  void GetParamValueText(TParamDesc* param, UString& typeText, UString& valueText) override;
  // A BLOB or memo parameter's contents too.
  UString ParamValueRead(TParamDesc* param) override;
  void BeforeExecute() override;
  void AfterExecute(bool success) override;
  DBXResult Prepare() override;

  TPgSQLRecordSet* PgRecordSet() const;
  bool FUseUnicode = true;

private:
  TPgConnection* PgConnection() const;
  bool FHasSavepoint = false;
  // The statement under the savepoint ends the transaction or works on its
  // savepoints.
  bool FControlsTransaction = false;
  UString FSavepoint;
};

class TPgCommand : public TCRSQLCommand {
public:
  explicit TPgCommand(int32_t ideVer) : TCRSQLCommand(ideVer) {}
  void Init(TCRSQLConnection* connection) override;
  std::unique_ptr<TCRSQLCursor> CreateCursor(TCRSQLConnection* connection) override;
  Variant ConvertParamValue(TParamBinding& b, bool input, int32_t dbxType, int32_t subType, int64_t precision,
                            int32_t scale, const TDbxValue& value) override;
  void BindBlobValue(TParamDesc* param, Variant&& value) override;
  DBXResult SetOption(int32_t code, int64_t value) override;

protected:
  TBlob* ParamBlob(TParamDesc* param) override;
};

}  // namespace kw
