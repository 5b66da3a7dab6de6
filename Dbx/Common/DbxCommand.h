// Command handles: a command (with its statement cursor) and the parameter
// descriptions the framework sends. The command prepares and executes SQL,
// binds parameter values that arrive in the framework's binary forms, reads
// output parameters back and reports affected rows. Its failures are kept on
// its statement cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Dbx/Common/DbxCursor.h"
#include "Dbx/Common/DbxObject.h"
#include "Dbx/Common/DbxParamFit.h"

namespace kw {

class TBlob;
class TCRSQLConnection;
class TParamDesc;

// The most parameters a command takes (ordinals 0 .. kMaxParameters - 1):
// a statement's parameter count is a 16-bit number in the protocol.
constexpr int32_t kMaxParameters = 65535;

// Command option codes.
enum TDbxCommandOption : int32_t { coRowSetSize = 0, coParameterCount = 4, coStoredProc = 7 };

// A parameter's new data type, size and null flag as a setter's value gives
// them, worked out (with the value) before the parameter changes: a value
// that is refused leaves the parameter as it was.
struct TParamBinding {
  uint16_t DataType = 0;  // 0: the parameter keeps its type
  int32_t Size = 0;
  bool Null = true;
};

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
  uint32_t Fits = 0;      // FittingSetters of the type, set when described
  bool HasValue = false;  // a setter gave it a value since it was described
};

class TCRSQLCommand : public TCRSQLObject {
public:
  explicit TCRSQLCommand(int32_t ideVer);
  ~TCRSQLCommand() override;
  // Second phase: the statement cursor, linked to the connection, with the
  // connection's switches copied.
  virtual void Init(TCRSQLConnection* connection);
  virtual std::unique_ptr<TCRSQLCursor> CreateCursor(TCRSQLConnection* connection) = 0;

  // The value (BLOB and memo parameters: their bytes, or text in the memo's
  // form) of a setter's value that fits the described type, with the state
  // it gives the parameter (b holds its data type, size and null flag so
  // far); raises for a value the type cannot take. input: the parameter is
  // read.
  virtual Variant ConvertParamValue(TParamBinding& b, bool input, int32_t dbxType, int32_t subType, int64_t precision,
                                    int32_t scale, const TDbxValue& value);
  // Gives a BLOB or memo parameter, prepared for its data type, the
  // converted value (other parameters take it as their variant).
  virtual void BindBlobValue(TParamDesc* param, Variant&& value);
  virtual DBXResult SetOption(int32_t code, int64_t value);
  DBXResult GetOption(int32_t code, int32_t& value);

  // number is 1-based.
  DBXResult setParameter(int32_t number, int32_t childPosition, int32_t direction, int32_t dbxType, int32_t subType,
                         int64_t precision, int32_t scale, const TDbxValue& value);
  // Output reads (number is 1-based, desc the parameter's description):
  // the value in the form of requestedType, a getter's internal type (0:
  // DBXRow_GetFixedBytes, the described type's own form); the bytes from
  // offset on of a BLOB, memo or bytes parameter (at most count, to buffer);
  // their count.
  DBXResult getParameter(int32_t number, const TCRSQLParameter& desc, void* buffer, int32_t& isNull,
                         uint16_t requestedType);
  DBXResult getParameterBytes(int32_t number, const TCRSQLParameter& desc, int64_t offset, void* buffer, int64_t count,
                              int64_t& written, int32_t& isNull);
  DBXResult getParameterByteLength(int32_t number, const TCRSQLParameter& desc, int64_t& length, int32_t& isNull);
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
  // Before the command is freed: closes its reader and gives back what its
  // statement holds on the server (the failure is kept on the connection
  // too).
  DBXResult DetachCursor();
  // Failures are kept on the statement cursor, where the command handle's
  // are read.
  TErrorMessages* ErrorMessages() noexcept override { return FSQLCursor->ErrorMessages(); }

protected:
  TCRSQLConnection& CheckConnection();
  TCRCommand& ProviderCommand();
  // The date, time or date-time value a framework value stands for.
  static double FrameworkDateValue(int32_t dbxType, const TDbxValue& value, bool& isZero);
  // The BLOB object holding a BLOB or memo parameter's value, or null when
  // the value is the parameter's variant.
  virtual TBlob* ParamBlob(TParamDesc*) { return nullptr; }

  TCRSQLConnection* FSQLConnection = nullptr;
  std::unique_ptr<TCRSQLCursor> FSQLCursor;
  bool FNullForZeroOrvaneDate = true;

private:
  DBXResult NoParameter(int32_t number);
  // DBXErrNotSupported: the getter does not read the described type; use
  // names the getters that do.
  DBXResult RefuseGetter(int32_t number, const TCRSQLParameter& desc, const char16_t* getter, const char16_t* use);
  // Writes a value of parameter number (from 1) that is not null in the
  // form of internal type t (numeric: the decimal text of a number, empty
  // for other values).
  DBXResult ReadParamValue(int32_t number, TParamDesc* param, const TCRSQLParameter& desc, void* buffer, uint16_t t,
                           const std::string& numeric);
  // The bytes of a value that is not in a BLOB object (a wide memo's text as
  // UTF-16, other texts as UTF-8), bytes and var-bytes cut to their size.
  std::string ParamBytes(TParamDesc* param, const TCRSQLParameter& desc);
  // Copies at most count bytes from offset of a byte value; returns the
  // bytes copied.
  int64_t CopyParamBytes(TParamDesc* param, const TCRSQLParameter& desc, int64_t offset, void* buffer, int64_t count);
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

  // Parameter put behind every DBXWritableRow_* setter (a null value takes
  // the described size).
  DBXResult PutParameterValue(int32_t ordinal, const TDbxValue& value);
  // Output-parameter reads behind the row getters on a command handle.
  DBXResult GetParameterValue(int32_t ordinal, void* buffer, int32_t& isNull, uint16_t requestedType);
  DBXResult GetParameterBytes(int32_t ordinal, int64_t offset, void* buffer, int64_t count, int64_t& written,
                              int32_t& isNull);
  DBXResult GetParameterByteLength(int32_t ordinal, int64_t& length, int32_t& isNull);
  // The first ordinal before ParameterPositions() of an input that holds no
  // value (never set since it was described or described anew as another
  // type, its setter refused, or never described), or -1. SetNull's NULL is
  // a value.
  int32_t FirstInputWithoutValue() const;
  // Output and result parameters become null before each execution and
  // after a failed one; before it (unsetInputs), so do the inputs of a
  // stored procedure never set, which keep their place in the call.
  void ClearOutputParameters(bool unsetInputs);

private:
  // 8 for an ordinal without description, with the message kept.
  DBXResult NotDescribed(int32_t ordinal) noexcept;

  TCRSQLConnection* FConnection;
  std::unique_ptr<TCRSQLCommand> FCommand;
  std::vector<std::optional<TCRSQLParameter>> FParameters;
};

}  // namespace kw
