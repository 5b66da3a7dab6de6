// Reader handles: cursors that walk a record set of the row store and hand
// column values to the framework in its own representations.
// - TMemSQLCursor reads any in-memory record set, and builds the in-memory
//   results of metadata requests row by row.
// - TCRSQLCursor is a command's statement cursor: it owns the provider
//   record set, keeps the statement text, prepares and executes it, and is
//   linked to its connection.
// Column numbers are 1-based. Every copy into a caller's buffer stays within
// the length the column reports (DBXReader_GetColumnMetadata).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Common/Provider/CRRecordSet.h"
#include "Common/RowStore/MemTable.h"
#include "Dbx/Common/DbxObject.h"
#include "Tracelet/TraceletMessages.h"

namespace kw {

class TCRSQLConnection;
class TParamDesc;

// Framework type -> internal type (parameters); EConvertError "Unknown data
// type (N)" for a type without one.
uint16_t DbxToDataType(int32_t dbxType, int32_t subType);
[[noreturn]] void RaiseUnknownDataType(int32_t type);

class TMemSQLCursor : public TCRSQLObject {
public:
  explicit TMemSQLCursor(int32_t ideVer);
  ~TMemSQLCursor() override;

  TErrorMessages* ErrorMessages() noexcept override { return &FErrors; }
  DBXResult GetError(const std::exception& e) { return KeepError(ExceptionMessage(e)); }

  // A plain in-memory record set (fields added by AddField).
  virtual void CreateRecordSet();
  virtual DBXResult Close();
  // Copies column's value of the current row (see DBXRow_Get*); isNull -1
  // for a null value or when there is no current row, else 0.
  virtual DBXResult GetValue(int32_t column, void* buffer, int32_t& isNull);
  // The same for a field of the record set.
  DBXResult CopyValue(TFieldDesc* field, void* buffer, int32_t& isNull);
  virtual bool IsWideMemo(uint16_t dataType) const { return dataType == fdtWideMemo; }

  // Internal type -> framework type for a column (sub type out).
  int32_t FromDataType(TFieldDesc* field, int32_t& subType);
  virtual int32_t FromDataType(uint16_t dataType, bool fixed, int32_t& subType);
  virtual int32_t GetColLength(TFieldDesc* field);
  virtual int32_t GetColPrecision(TFieldDesc* field);
  virtual int32_t GetColScale(TFieldDesc* field);
  // The name of an object or array column's type; empty for other columns.
  UString GetObjectTypeName(int32_t column);

  int32_t getColumnCount();
  void getColumnName(int32_t column, char16_t* buffer);
  void getColumnType(int32_t column, int32_t& type, int32_t& subType);
  int32_t getColumnLength(int32_t column) { return GetColLength(Field(column)); }
  int32_t getColumnPrecision(int32_t column) { return GetColPrecision(Field(column)); }
  int32_t getColumnScale(int32_t column) { return GetColScale(Field(column)); }
  virtual bool isNullable(int32_t) { return true; }
  virtual bool isAutoIncrement(int32_t) { return false; }
  bool isReadOnly(int32_t) { return false; }
  bool isSearchable(int32_t) { return true; }

  // 0 on a row, DBXErrEOF past the last one.
  DBXResult next();
  DBXResult getTimeStamp(int32_t column, void* buffer, int32_t& isNull);
  // BLOB columns: size in bytes (wide memos as UTF-16) and null flag.
  DBXResult getBlobSize(int32_t column, int64_t& size, int32_t& isNull);
  // Copies at most count bytes from offset; returns the bytes copied.
  int64_t getBlob(int32_t column, void* buffer, int32_t& isNull, int64_t offset, int64_t count);

  // Building an in-memory result.
  void AddField(const UString& name, uint16_t dataType, int32_t length);
  void Open();
  void SetData(TMemData* recordSet, bool owned);
  void InitRecord();
  void SetFieldValue(int32_t column, const Variant& value);
  void GetFieldValue(int32_t column, Variant& value);
  void AppendRecord();
  void UpdateRecord();
  void FirstRecord();
  bool NextRecord();

  // A reader the caller closed answers DBXErrInvalidHandle until the next
  // execution hands it out again.
  bool ClosedByCaller() const { return FClosedByCaller; }
  void SetClosedByCaller(bool v) { FClosedByCaller = v; }
  bool OnRow() const { return FOnRow; }
  // A statement cursor whose connection was closed.
  virtual bool Detached() const { return false; }
  TMemData* RecordSet() const { return FRecordSet; }
  // Column 1..count of the result (inline: every getter call passes here).
  TFieldDesc* Field(int32_t column) const {
    if (FRecordSet && column >= 1 && column <= FRecordSet->FFields.Count()) [[likely]]
      return FRecordSet->FFields.GetItems(column - 1);
    RaiseNoField(column);
  }

  bool FEnableBCD = true;
  bool FEnableLargeint = false;

protected:
  [[noreturn]] void RaiseNoField(int32_t column) const;
  void AllocRecordBuffer();
  void FreeRecordBuffer();
  // The record slot of a plain column whose value is width bytes (with its
  // null flag), or null when the value needs the record set's road.
  const uint8_t* PlainSlot(TFieldDesc* field, size_t width, bool& isNull) const;
  // The answer of a value getter on a BLOB or memo column, whose record
  // slot holds a reference, not the value.
  [[gnu::cold]] DBXResult RefuseBlobValue(TFieldDesc* field);
  // A text too long for the length the column reports, cut to it.
  void CopyLongText(TFieldDesc* field, void* buffer, bool wide, int32_t maxUnits);

  TErrorMessages FErrors;
  void* FRecBuf = nullptr;
  int32_t FRecBufSize = 0;  // the bytes it was made for
  TMemData* FRecordSet = nullptr;
  std::unique_ptr<TMemData> FOwnedRecordSet;
  bool FOnRow = false;
  bool FClosedByCaller = false;
  std::vector<uint8_t> FScratch;  // long texts; grown once, reused
};

class TCRSQLCursor : public TMemSQLCursor {
public:
  explicit TCRSQLCursor(int32_t ideVer);
  ~TCRSQLCursor() override;

  // The provider record set on the connection's provider connection.
  virtual void CreateProviderRecordSet(TCRSQLConnection* connection) = 0;
  int32_t GetColPrecision(TFieldDesc* field) override;

  virtual void PrepareParamValue(TParamDesc*) {}
  virtual void ReleaseParamValue(TParamDesc*) {}
  // Type name and value of a parameter for the execute trace.
  virtual void GetParamValueText(TParamDesc* param, UString& typeText, UString& valueText);
  // The text or bytes the server reads from a parameter's value, for the
  // trace's masking to judge (a byte a character); empty for other values.
  virtual UString ParamValueRead(TParamDesc* param);
  static UString BytesAsText(const std::vector<uint8_t>& bytes);
  virtual void SetSQL(UStringView text);
  virtual void BeforeExecute() {}
  virtual void AfterExecute(bool) {}
  virtual DBXResult Prepare();
  DBXResult Execute(bool& noResult);

  void SetConnection(TCRSQLConnection* connection);
  // Called by the connection (AddCursor / RemoveCursor). Detaching closes
  // the reader and gives back what its statement holds: its failure is
  // answered.
  void AttachToConnection(TCRSQLConnection* connection);
  DBXResult DetachFromConnection();
  TCRSQLConnection* Connection() const { return FConnection; }
  bool Detached() const override { return FConnection == nullptr; }
  TCRRecordSet* ProviderRecordSet() const { return static_cast<TCRRecordSet*>(FRecordSet); }
  const UString& SQL() const { return FSQL; }
  // Parameter markers of the statement text ("?" and ":name").
  int32_t MarkerCount() const { return FMarkerCount; }

  // One parameter's line of the execute trace text.
  UString GetParamTraceLine(int32_t index, TMsgSQLParam& element);
  // The command's parameters as the trace shows them; their lines are
  // appended to text when given.
  TMsgSQLParams TraceParams(UString* text);
  void TraceExecute(bool isStart, int32_t& eventId);
  // Whether it runs a text judged sensitive: from the start of a traced
  // prepare or execution of one until the call returns and its result, if
  // any, is closed.
  bool RunsSensitiveText() const;

  bool FIsStoredProc = false;
  bool FPrepared = false;
  // False: a statement's text runs as written ("?" and ":name" are no
  // markers) and takes no parameters.
  bool FParamCheck = true;
  // Parameters the framework described for this execution (-1: not told),
  // and the first of them that is an input without a value (-1: none).
  int32_t FParamsGiven = -1;
  int32_t FFirstParamWithoutValue = -1;

protected:
  // The connection this cursor runs on; raises when it was closed.
  TCRSQLConnection& CheckConnection();
  // A statement runs only with a value for each of its markers: raises
  // naming the first marker's parameter without one (a stored procedure
  // sends such inputs as NULL in their place instead), and, without
  // ParamCheck, when it was given parameters at all.
  void CheckMarkerValues() const;
  void InternalExecute(bool& noResult);
  // Keeps the failure of a prepare or an execution and sends its event.
  DBXResult Failed(const std::exception& e, int32_t kind, const UString& sql, int32_t& eventId);
  void ReleaseAllParamValues();
  bool Tracing() const;

  TCRSQLConnection* FConnection = nullptr;
  UString FSQL;
  int32_t FMarkerCount = 0;

private:
  // The last text given that holds a "?" or ":" (empty: none kept) and how
  // strings were read in it: FSQL and FMarkerCount are its reading.
  UString FMarkedSource;
  bool FMarkedScs = true;
  // Marks a prepare or an execution as running, its text not judged yet.
  struct TRunScope {
    explicit TRunScope(TCRSQLCursor& c) : Cursor(c) {
      c.FRunning = true;
      c.FVerdict = TVerdict::Unjudged;
    }
    ~TRunScope() { Cursor.FRunning = false; }
    TRunScope(const TRunScope&) = delete;
    TRunScope& operator=(const TRunScope&) = delete;
    TCRSQLCursor& Cursor;
  };
  // The verdict on the text last prepared or executed, made as it was sent
  // while traced (JudgeStatement).
  enum class TVerdict : uint8_t { Unjudged, Plain, Sensitive };
  // Judges the text (with the parameters given) as it is sent, while traced.
  void Judge(const UString& sql, const TMsgSQLParams& params);
  // What the trace shows of the text, and of what the server reports for
  // it, is masked: it is sensitive, or was not judged.
  bool Masked() const noexcept { return FVerdict != TVerdict::Plain; }

  bool FRunning = false;
  TVerdict FVerdict = TVerdict::Unjudged;
};

}  // namespace kw
