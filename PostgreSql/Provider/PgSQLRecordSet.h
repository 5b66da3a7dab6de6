// The PostgreSQL record set: describes the result columns and maps their
// types, opens the statement fetching every row at once or block by block
// through a server-side cursor, stores each received value straight into
// its record slot through the binary or text reader, creates the value
// objects of complex fields, reads large objects after fetching when asked,
// asks the catalog for key, default and not-null information of the
// columns, and follows REFCURSOR results and further result sets.
//
// Object model: create through CRCreate<TPgSQLRecordSet>() or the class
// record PgSQLRecordSetClass(); it owns one TPgSQLCommand.
//
// Memory: with FetchAll off the rows of one block are kept while the set
// is read forward in forward-only mode (propUniDirectional), so memory
// stays flat however many rows the cursor returns. Rows of a result the
// server sends whole that are still arriving when another exchange needs
// the session are kept beside that block until they are read (PgKeptRows).
//
// Reading on: every row before a failure is handed on, then the failure.
// A failure is repeated by every later fetch, never taken for the end of
// the rows; only a FETCH from a server cursor or portal of the
// connection's own session that the server refused because the transaction
// had failed already leaves the reader where it was, to ask again (the
// cursor may still be there, as a WITH HOLD one after its transaction
// rolled back). A fetch refused before anything was sent changes nothing.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Common/Provider/CRConnection.h"
#include "Common/Provider/CRRecordSet.h"
#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "PostgreSql/Provider/PgKeptRows.h"
#include "PostgreSql/Provider/PgRead.h"
#include "PostgreSql/Values/PgSQLTypes.h"

namespace kw {

class TPgSQLCommand;
class TPgSQLConnection;
class TPgCursor;
class TPgSQLNet;
class TPgValueContext;

class TPgSQLFieldDesc : public TCRFieldDesc {
public:
  using TCRFieldDesc::TCRFieldDesc;

  bool FIsTextMode = false;  // the column arrives in text format
  int32_t FTableOID = 0;     // 0: not a table column
  int16_t FTableCol = 0;     // attribute number in that table
};

// The provider's classification of data types (its codes 100-124).
class TPgSQLDataClass : public TDataClass {
public:
  bool IsBlobDataType(uint16_t dataType) const override;
  bool IsObjectDataType(uint16_t dataType) const override;
  bool IsSharedObjectDataType(uint16_t dataType) const override;
  static const TPgSQLDataClass& Instance();
};

class TPgSQLRecordSet : public TCRRecordSet {
public:
  TPgSQLRecordSet();
  ~TPgSQLRecordSet() override;

  // ---- overrides
  const TDataClass& DataClass() const override { return TPgSQLDataClass::Instance(); }
  void InternalPrepare() override;
  void InternalUnPrepare() override;
  using TCRRecordSet::InternalOpen;
  void InternalOpen(bool disableInitFields) override;
  void InternalClose() override;
  void CreateFieldDescs() override;
  // Keeps the descriptors aside for the next result when they may serve it.
  void ClearFields() override;
  void Prepare() override;
  bool IsFullReopen() override;
  void Reopen() override;
  TFieldDesc* NewFieldDesc() override;
  void GetFieldData(TFieldDesc* field, void* fieldBuf, void* dest, bool needConvert) override;
  void PutFieldData(TFieldDesc* field, void* fieldBuf, const void* source, bool needConvert = false,
                    bool isDatabaseValue = false) override;
  void CreateComplexField(void* recBuf, TFieldDesc* field) override;
  void FreeComplexField(void* recBuf, TFieldDesc* field) override;
  void SetToEnd() override;
  void CreateCommand() override;
  void SetCommand(std::unique_ptr<TCRCommand> value) override;
  void SetSQL(const UString& value) override;
  bool Fetch(bool fetchBack) override;
  void FetchBlock(TBlockHeader* block, bool fetchBack, int32_t& rowsObtained) override;
  void ProcessFetchedBlock(TBlockHeader* block, bool fetchBack) override;
  bool ProcessFetchedException(const std::exception& e) override;
  void DoBeforeFetch(bool& cancel) override;
  bool NeedInitFieldsOnFetch() override;
  bool NeedUnPrepareAfterFetch() override;
  void ExecCommand(int32_t iters = 1, int32_t offset = 0) override;
  void DetectIdentityField() override;
  void FetchAll() override;
  bool CanDisconnect() override;
  bool SetProp(TPropId prop, const Variant& value) override;
  bool GetProp(TPropId prop, Variant& value) override;

  // Server cursors read forward only; with FetchAll off the one block is
  // reused, so memory stays flat while the set is read forward.
  bool FetchAllowed(bool fetchBack) override;
  bool ReuseFetchBlock() override;
  int32_t RowsArrivedToEnd(int32_t most) override;
  // Mapping of the provider's value-object codes for the data-mapping layer.
  bool IsMappableDataType(uint16_t dataType) const override;
  // Codes 109-113 map to a 255-character string, 115-120 to a memo.
  bool GetMappedDataType(uint16_t dataType, uint16_t& mapped, UString& typeName, int32_t& length,
                         int32_t& scale) const override;

  // Data type, sub type, length, scale, size and fixed flag of a column.
  void DetectFieldType(const UString& fieldName, int16_t tableCol, int32_t typeOID, int32_t modifier,
                       uint16_t& dataType, uint16_t& subDataType, int32_t& length, int32_t& scale, int32_t& size,
                       bool& fixed);
  // Puts the value object of a complex field into its slot.
  void InternalCreateComplexField(void* recBuf, TFieldDesc* field);

  TPgSQLCommand* GetPgCommand() const { return FPgCommand; }
  TPgSQLConnection* GetUsedConnection() const;
  bool GetCursorWithHold() const { return FCursorWithHold; }
  bool GetExplicitlyPrepared() const { return FExplicitlyPrepared; }
  bool GetDescribeExecute() const { return FDescribeExecute; }
  bool GetCacheBlobs() const { return FCacheBlobs; }
  // The results of several statements are alike and read as one (the
  // output rows of a batch).
  void SetJoinResults(bool value) { FJoinRequested = value; }
  // The reader's read: where its rows live, its failure, its life on the
  // cursor session.
  TPgRead& Read() noexcept { return FRead; }
  // Numbers a BCD would hold are read as their text (output parameters,
  // whose values may have more digits than a BCD holds).
  void SetNumericAsText(bool value) { FNumericAsText = value; }

private:
  void SetupFetchCursor();
  void DetectCommandType();
  void SetupFieldType(TPgSQLFieldDesc* field, int16_t tableCol, int32_t typeOID, int32_t modifier);
  // Whether SetupFieldType would leave the field's type as it is.
  bool FieldTypeHolds(TPgSQLFieldDesc* field, const TPgSQLItemDesc& desc);
  // The types of the connection the rows come from, and the set's flags
  // for their detection.
  const TPgSQLTypes* DetectingTypes() const;
  TPgDetectFlags DetectFlags() const;
  // Takes the kept descriptors as this result's when they were made for the
  // same columns of the same text and would be made the same now.
  bool ReuseKeptFields(const TPgSQLItemDescs& descs);
  // The result is read whole at once: FetchAll on, or a text of several
  // statements (only the last result is shown).
  bool ReadsWhole();
  // Protocol 3.0 names the table and column of every result column.
  bool ColumnsNameTheirTables() const;
  // Whether the columns' keys, defaults or origins are read from the catalog.
  bool AsksCatalog() const;
  void GetFieldsInfo();
  void ReadCachedLargeObjects(TItemHeader* from);
  // The fetch routine the protocol calls for every column of every row.
  void FetchValue(TPgSQLNet& source, int32_t size, void* fetchBlock, int32_t rowNo, int32_t fieldNo);
  // A value kept beside the record (a heap string, a BLOB, an object).
  void FetchComplexValue(TPgSQLNet& source, int32_t size, uint8_t* recBuf, TPgSQLFieldDesc* field);
  // The next result of a batch must have the columns of the first.
  void CheckJoinedResult(const TPgSQLStatement& stmt) const;
  // Another result follows the rows read: only a batch's alike results are
  // read on (one result's columns never take another's values).
  void CheckNextResult(const TPgSQLStatement& stmt) const;
  // Describes the statement with Parse/Describe of its text, without
  // running it.
  void DescribeWithoutExecute();
  // Rows left in a cursor or portal, or the rest of a result sent whole,
  // live in their session (a cursor in its transaction, a WITH HOLD one
  // declared inside a transaction also past its commit): the read notes
  // where after the execution and is asked before a block is asked for, so
  // that a reader whose rows are gone fails without sending anything rather
  // than end early.
  bool FetchOn(bool fetchBack);
  // With FetchAll off, called by the protocol when another exchange needs
  // the session while rows of this result are still arriving: reads them
  // into FKept, which FetchBlock hands on before it asks the server again.
  // Meanwhile the set is Busy: a call from a callback of the exchange this
  // serves (notices come with the rows) must not reach the kept blocks, the
  // statement or the fields, and the set's operations that would refuse.
  void KeepPendingRows();
  // Whether a failure of a fetch leaves the reader where it was to ask
  // again (see above); otherwise it is repeated by every later fetch.
  bool FetchMayBeRetried(const std::exception& e) const;
  // The tables of the statement's FROM clause into FTablesInfo.
  void ReadTablesInfo();

  TPgSQLCommand* FPgCommand = nullptr;
  TPgCursor* FFetchCursor = nullptr;
  std::vector<TPgSQLFieldDesc*> FActualFields;
  bool FDescribeExecute = false;
  bool FNeedExtFieldsInfo = false;
  bool FCacheBlobs = false;
  bool FDeferredBlobRead = false;
  bool FCursorAsString = false;
  bool FUnknownAsString = false;
  bool FNumericAsText = false;
  bool FCursorWithHold = false;
  bool FNoFetchData = false;
  // Results of a batch's statements read as one; the first one's column
  // types; the block row the current fetch call starts at.
  bool FJoinResults = false;
  bool FJoinRequested = false;
  std::vector<int32_t> FJoinTypes;
  int32_t FFetchRowBase = 0;
  bool FExplicitlyPrepared = false;
  // The version of the text the tables of FTablesInfo were read from (0:
  // none), and the list's change count then: the same text on an untouched
  // list is not read again.
  uint64_t FTablesReadFor = 0;
  uint64_t FTablesReadChanges = 0;
  std::optional<size_t> FTablesTextHash;
  // Fields described from a statement prepared only for that purpose.
  TPgSQLItemDescs FDescribedFields;
  bool FUseDescribedFields = false;
  // A statement run again mostly gives the columns it gave before: the
  // descriptors of its last result are kept (FKeptFields) with what they
  // were made from, the column descriptions, the text, the tables of the
  // text and whether columns named their tables. Complete: GetFieldsInfo
  // has finished them without asking the catalog (whose answers may change).
  TFieldDescs FKeptFields;
  TPgSQLItemDescs FFieldsMadeFrom;
  uint64_t FFieldsMadeFor = 0;  // the text's version
  // The detection's inputs under which the kept types were last found to
  // hold (none for descriptors just made).
  std::optional<TPgSQLTypes::TDetectInputs> FFieldsDetectedWith;
  uint64_t FFieldsTablesChanges = 0;
  bool FFieldsByOID = false;
  bool FFieldsComplete = false;
  bool FFieldsReused = false;
  // The value context of the connection the rows come from (set per fetch).
  const TPgValueContext* FFetchContext = nullptr;
  // Rows read ahead of the reader (KeepPendingRows).
  TPgKeptRows FKept{*this};
  TPgRead FRead;
};

const TCRRecordSetClass& PgSQLRecordSetClass();

}  // namespace kw
