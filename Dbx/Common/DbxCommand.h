// Command handles: a command (with its statement cursor) and the parameter
// descriptions the framework sends. The command prepares and executes SQL,
// binds parameter values that arrive in the framework's binary forms, reads
// output parameters back and reports affected rows. Its failures are kept on
// its statement cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Dbx/Common/DbxCursor.h"
#include "Dbx/Common/DbxObject.h"

namespace kw {

class TCRSQLConnection;
class TParamDesc;

// The most parameters a command takes (ordinals 0 .. kMaxParameters - 1):
// a statement's parameter count is a 16-bit number in the protocol.
constexpr int32_t kMaxParameters = 65535;

// Command option codes.
enum TDbxCommandOption : int32_t { coRowSetSize = 0, coParameterCount = 4, coStoredProc = 7 };

// One parameter as DBXParameterRow_SetParameterType described it.
struct TCRSQLParameter {
  const char16_t* Name = nullptr;  // stored, never read
  int32_t ChildPosition = 0;
  int32_t ParamDirection = 0;
  int32_t DBXType = 0;
  int32_t DBXSubType = 0;
  int64_t Size = 0;
  int64_t Precision = 0;
  int32_t Scale = 0;
};

class TCRSQLCommand : public TCRSQLObject {
public:
  explicit TCRSQLCommand(int32_t ideVer);
  ~TCRSQLCommand() override;
  // Second phase: the statement cursor, linked to the connection, with the
  // connection's switches copied.
  virtual void Init(TCRSQLConnection* connection);
  virtual std::unique_ptr<TCRSQLCursor> CreateCursor(TCRSQLConnection* connection) = 0;

  // Binds the value at `value` (length bytes, the setter's own width for
  // fixed-size values) by the parameter's data type.
  virtual DBXResult PutParamValue(TParamDesc* param, int32_t dbxType, int32_t subType, int64_t precision, int32_t scale,
                                  int64_t length, const void* value);
  // Writes the parameter's value as requestedType (0: its own type) into a
  // buffer of length bytes.
  virtual DBXResult GetParamValue(TParamDesc* param, void* buffer, int64_t length, uint16_t requestedType);
  virtual DBXResult SetOption(int32_t code, int64_t value);
  DBXResult GetOption(int32_t code, int32_t& value);

  // number is 1-based.
  DBXResult setParameter(int32_t number, int32_t childPosition, int32_t direction, int32_t dbxType, int32_t subType,
                         int64_t precision, int32_t scale, int64_t length, const void* value, bool isNull);
  DBXResult getParameter(int32_t number, int32_t childPosition, void* buffer, int64_t length, int32_t& isNull,
                         uint16_t requestedType);
  DBXResult prepare(UStringView sql);
  // cursor: the statement cursor when the statement returned rows.
  DBXResult execute(TCRSQLCursor*& cursor);
  DBXResult executeImmediate(UStringView sql, TCRSQLCursor*& cursor);
  int32_t getRowsAffected();
  int32_t getParameterCount();
  // The provider parameter of the framework's 0-based ordinal (null when
  // there is none).
  TParamDesc* ProviderParam(int32_t ordinal);
  DBXResult close();

  TCRSQLConnection* Connection() const { return FSQLConnection; }
  TCRSQLCursor* Cursor() const { return FSQLCursor.get(); }
  void ConnectionClosed() override;
  // Failures are kept on the statement cursor, where the command handle's
  // are read.
  TErrorMessages* ErrorMessages() noexcept override { return FSQLCursor->ErrorMessages(); }

protected:
  TCRSQLConnection& CheckConnection();
  TCRCommand& ProviderCommand();
  // The date, time or date-time value a framework value stands for.
  static double FrameworkDateValue(int32_t dbxType, int64_t length, const void* value, bool& isZero);

  TCRSQLConnection* FSQLConnection = nullptr;
  std::unique_ptr<TCRSQLCursor> FSQLCursor;
  bool FNullForZeroOrvaneDate = true;
};

class TCRSQLCommandWrapper : public TCRSQLObject {
public:
  TCRSQLCommandWrapper(TCRSQLConnection* connection, std::unique_ptr<TCRSQLCommand> command);
  ~TCRSQLCommandWrapper() override;

  TErrorMessages* ErrorMessages() noexcept override { return FCommand->Cursor()->ErrorMessages(); }
  void ConnectionClosed() override;

  TCRSQLCommand* Command() const { return FCommand.get(); }
  // The description at ordinal, or null.
  const TCRSQLParameter* Parameter(int32_t ordinal) const;
  // ordinal: 0 .. kMaxParameters - 1.
  void SetParameterType(int32_t ordinal, const TCRSQLParameter& desc);
  int32_t ParameterPositions() const { return static_cast<int32_t>(FParameters.size()); }

  // Parameter put behind every DBXWritableRow_* setter: length 0 takes the
  // described size, kEmptyValue a value of no bytes.
  static constexpr int64_t kEmptyValue = -1;
  DBXResult PutParameterValue(int32_t ordinal, const void* value, int64_t length);
  // Output-parameter read behind the row getters on a command handle.
  DBXResult GetParameterValue(int32_t ordinal, void* buffer, int32_t& isNull, uint16_t requestedType);
  // Output and result parameters become null before each execution.
  void ClearOutputParameters();

private:
  // 8 for an ordinal without description, with the message kept.
  DBXResult NotDescribed(int32_t ordinal) noexcept;

  TCRSQLConnection* FConnection;
  std::unique_ptr<TCRSQLCommand> FCommand;
  std::vector<std::optional<TCRSQLParameter>> FParameters;
};

}  // namespace kw
