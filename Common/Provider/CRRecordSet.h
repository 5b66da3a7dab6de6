// Abstract record set: a row store that owns one command, opens it and
// fills its row list block by block (the fetch machinery), forward-only
// operation, cancellation, and the detection of the updating table, key,
// data and identity fields. The subclass supplies the command and fills
// blocks (FetchBlock).
//
// Object model: create through CRCreate<T>(); Init() makes the command
// (CreateCommand) and the table list. The most derived class closes the
// record set in its own destructor; this destructor closes what is left
// with this level's operations and frees the command.
//
// Fetch blocks hold between 1 and MaxFetchRows items whatever row-set size
// is asked for; a block reused in forward-only mode takes the current size.
// BreakFetch may be called from another thread.
#pragma once

#include <atomic>
#include <vector>

#include "Common/Provider/CRCommand.h"
#include "Common/Provider/CRSQLInfo.h"
#include "Common/RowStore/MemTable.h"

namespace kw {

class TSQLGenerator;

class TCRFieldDesc : public TFieldDesc {
public:
  using TFieldDesc::TFieldDesc;
  // The name to write into SQL: quoted when asked or when needed.
  const UString& ActualNameQuoted(TSQLInfo& sqlInfo, bool quoteNames);

  uint16_t FDBType = 0;
  int32_t FDBLength = 0;
  int32_t FDBScale = 0;
  bool FIsNational = false;
  TCRTableInfo* FTableInfo = nullptr;
  UString FActualNameQuoted[2];
  UString FDefaultExpr;
};

using TFieldDescArray = std::vector<TCRFieldDesc*>;

enum TFieldOrigins : int32_t { foNone, foField, foTableAndField, foTableAliasAndField };

struct TKeyAndDataFields {
  TFieldDescArray KeyFieldDescs;
  TFieldDescArray DataFieldDescs;
};

class TCRRecordSet : public TMemData {
public:
  TCRRecordSet();
  ~TCRRecordSet() override;
  virtual void Init();

  virtual void CreateCommand() { RaiseAbstractError("TCRRecordSet.CreateCommand"); }
  virtual void SetCommand(std::unique_ptr<TCRCommand> value) { FCommand = std::move(value); }
  virtual bool CanUseAllFieldsAsKey() { return false; }
  virtual bool IdentityFieldIsData() { return false; }
  virtual void DetectKeyFieldDescs(TFieldDescArray& keyFieldDescs, bool forceUseAllKeyFields);
  virtual void DetectDataFieldDescs(TFieldDescArray& dataFieldDescs, bool forceUseAllFields);
  virtual int32_t FindTableInfoIndex(const UString&) { return -1; }
  virtual bool NeedInitFieldsOnPrepare();
  virtual void AllocFetchBuffer() {}
  virtual void FreeFetchBuffer();
  // Fills up to Block->ItemCount rows into the block's records.
  virtual void FetchBlock(TBlockHeader* block, bool fetchBack, int32_t& rowsObtained);
  virtual void ProcessFetchedBlock(TBlockHeader*, bool) {}
  virtual void ProcessNoResult(bool) {}
  virtual bool ProcessFetchedException(const std::exception&) { return false; }
  virtual bool FetchAllowed(bool) { return true; }
  virtual bool InternalFetch(bool fetchBack);
  virtual void InitBlock(TBlockHeader* block);
  // A block of the set's layout outside its row list (for rows read ahead
  // of the reader), its release with the values its items hold, and the
  // move of one record's values into an item of the list's block.
  TBlockHeader* NewSpareBlock();
  void FreeSpareBlock(TBlockHeader* block) noexcept;
  void MoveRecord(TItemHeader* from, TItemHeader* to) noexcept;
  virtual bool ReuseFetchBlock() { return false; }
  // The rows left of the result when all of them have arrived and are at
  // most most (a block for them needs no more items); 0 when not known.
  virtual int32_t RowsArrivedToEnd(int32_t /*most*/) { return 0; }
  virtual void CountFetchedRows(TBlockHeader* block, int32_t rowsObtained, bool fetchBack);
  virtual void DoBeforeFetch(bool& cancel);
  virtual void DoAfterFetch();
  virtual bool NeedInitFieldsOnFetch() { return FFields.Count() == 0; }
  virtual bool NeedUnPrepareAfterFetch() { return false; }
  virtual bool NeedInitFieldsOnExec() { return false; }
  virtual void Disconnect();
  virtual void ExecCommand(int32_t iters = 1, int32_t offset = 0);
  virtual void DetectIdentityField();
  virtual void DetectKeyGeneratorField();
  virtual void ExecFetch(bool disableInitFields);
  // True: the command has just run (ExecCommand) and returned rows, so the
  // next open fetches them instead of running the command again.
  void OpenExecutedNext(bool executed) noexcept { FExecutedOpen = executed; }
  virtual void FetchAll();
  virtual void BreakFetch() { FWaitForFetchBreak.store(true, std::memory_order_release); }
  virtual void WaitForFetch() {}
  virtual bool CanDisconnect();
  virtual bool RowsReturn();
  virtual void SetConnection(TCRConnection* value);
  virtual void SetTransaction(TCRTransaction* value);
  virtual void SetSQL(const UString& value);
  virtual bool SetProp(TPropId prop, const Variant& value);
  virtual bool GetProp(TPropId prop, Variant& value);
  virtual bool IsCaseSensitive() { return true; }
  virtual void InternalOpen(bool disableInitFields);

  // Row-store overrides.
  void SetTrimFixedChar(bool value) override;
  void InternalPrepare() override;
  void InternalUnPrepare() override;
  void InternalOpen() override { InternalOpen(false); }
  void InternalClose() override;
  void Prepare() override;
  void UnPrepare() override;
  bool IsFullReopen() override { return false; }
  void Reopen() override;
  bool NeedConvertEOL() const override;
  TFieldDesc* NewFieldDesc() override;
  void GetNextRecord(void* recBuf) override;
  void GetPriorRecord(void* recBuf) override;
  void DeleteRecord() override;
  void FilterUpdated() override;
  void SetSortDefaults(TSortColumn& sortColumn) override;
  void* GetMappedFieldBuf(void* recBuf, TFieldDesc* field, uint16_t& dataType, int32_t& fieldLength, bool& hasParent,
                          bool& isFixed, bool& isBlank, bool& nativeBuffer) override;
  bool Fetch(bool fetchBack) override;
  void SortItems() override;

  // Dates, times and date-times (types 21-23) pass a converter in their
  // exchange forms (day number, milliseconds of the day, milliseconds): Get
  // gives a temporary buffer in that form (filled from Source when
  // NeedConvert), Put stores it back into the record slot Dest; both
  // temporaries are released by FreeBufForDataMappingConverter. Other
  // types use Source itself.
  static void* GetBufForDataMappingConverter(void* source, uint16_t dataType, bool hasParent, bool needConvert);
  static void PutBufAfterDataMappingConverter(void* source, void* dest, uint16_t dataType, bool hasParent);
  static void FreeBufForDataMappingConverter(void* buf, void* source);

  TCRCommand* GetCommand() const { return FCommand.get(); }
  TCRConnection* GetConnection() const { return FCommand ? FCommand->GetConnection() : nullptr; }
  TCRTableInfo* GetUpdatingTableInfo() const;
  void InitUpdatingTableIdx();
  void ClearCachedFieldDescs();
  void GetKeyFieldDescs(TFieldDescArray& keyFieldDescs, bool forceUseAllKeyFields = false);
  void GetDataFieldDescs(TFieldDescArray& dataFieldDescs, bool forceUseAllFields = false);
  void GetKeyAndDataFields(TKeyAndDataFields& keyAndDataFields, bool forceUseAllFields);
  void ClearKeyGeneratorField() { FKeyGeneratorField = nullptr; }
  void SetFieldsReadOnly();
  void SetIdentityField(TCRFieldDesc* value) { FIdentityField = value; }
  TCRFieldDesc* GetIdentityField() const { return FIdentityField; }
  TCRFieldDesc* GetKeyGeneratorField() const { return FKeyGeneratorField; }
  void CheckFieldDescs() { InitFields(); }
  void CloseCommand();
  TCRTablesInfo& GetTablesInfo() { return *FTablesInfo; }
  int32_t GetFetchRows() const { return FFetchRows; }
  bool GetFetchAll() const { return FFetchAll; }
  bool GetUniDirectional() const { return FUniDirectional; }
  int32_t GetLastRowsObtained() const { return FLastRowsObtained; }
  bool GetNoCountData() const { return FNoCountData; }
  void* GetComponent() const { return FCommand ? FCommand->FComponent : nullptr; }
  void SetComponent(void* value) {
    if (FCommand) FCommand->FComponent = value;
  }

  TSQLGenerator* FSQLGenerator = nullptr;
  std::function<void()> FOnConnectRequest, FOnDisconnectRequest;
  TBoolProc FAfterExecFetch;
  TBoolProc FAfterFetchAll;
  std::function<void(bool& cancel)> FOnBeforeFetch;
  std::function<void()> FOnAfterFetch;
  std::function<void()> FOnDataChanged;
  std::function<void()> FOnReopen;
  std::function<UString(const UString& tableName, const UString& indexName)> FGetDBKeyList;
  std::function<void()> FFillExtFieldsInfo;

protected:
  // The row count of one block for the current row-set size.
  int32_t BlockItemCount() const;
  void FreeBlockComplexFields(TBlockHeader* block, int32_t items);
  // Takes the block's free items off the free list (before it is reused or freed).
  void DropFreeItems(TBlockHeader* block);
  // Links a fetched block's rows to the list (or makes them the list) and
  // numbers them on from baseOrder (up forward, down backward).
  void LinkBlock(TBlockHeader* block, int32_t rowsObtained, bool fetchBack, bool linkToList, int32_t baseOrder);
  void FieldListFromNames(const UString& names, TFieldDescArray& list, bool check);

  std::unique_ptr<TCRCommand> FCommand;
  std::unique_ptr<TFieldDescs> FTmpFields;
  bool FUniDirectional = false;
  int32_t FFetchRows = 0;
  bool FFetchAll = false;
  bool FLockFetchAll = false;
  bool FNoCountData = false;
  bool FLongStrings = true;
  bool FFlatBuffers = true;
  bool FExtendedFieldsInfo = false;
  bool FDefaultValues = false;
  TFieldOrigins FFieldOrigins = foNone;
  bool FReadOnly = false;
  bool FFullRefresh = false;
  bool FSetFieldsReadOnly = false;
  UString FKeyFields;
  UString FUpdatingTable;
  void* FFetchBuffer = nullptr;
  int32_t FFetchBufferSize = 0;
  std::atomic<bool> FWaitForFetchBreak{false};
  bool FExecutedOpen = false;      // see OpenExecutedNext
  bool FUnPrepareOnClose = false;  // its text changed while it was open
  int32_t FLastRowsObtained = 0;
  std::unique_ptr<TCRTablesInfo> FTablesInfo;
  bool FUpdTableIsArtificial = false;
  int32_t FUpdatingTableInfoIdx = 0;
  TCRFieldDesc* FIdentityField = nullptr;
  bool FIdentityIsPartOfComplexPK = false;
  TCRFieldDesc* FKeyGeneratorField = nullptr;
  bool FExtFieldsInfoInited = false;
  TFieldDescArray FCachedKeyFieldDescs[2];
  bool FKeyFieldDescsIsCached[2] = {false, false};
  TFieldDescArray FCachedDataFieldDescs[2];
  bool FDataFieldDescsIsCached[2] = {false, false};
};

}  // namespace kw
