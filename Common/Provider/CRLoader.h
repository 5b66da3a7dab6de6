// Bulk loader bases: a column list matched against a table's fields, the
// row and column bookkeeping of PutColumnData, and the simple loader that
// inserts each row through one prepared INSERT command.
//
// Object model: create through CRCreate<T>(); TCRSimpleLoader::Init() makes
// its command (CreateCommand). Table names are written into SQL through the
// SQL info's name normalising, so a name can never change the statement.
#pragma once

#include <vector>

#include "Common/Provider/CRCommand.h"
#include "Common/Provider/CRConnection.h"
#include "Common/Provider/CRRecordSet.h"

namespace kw {

class TCRLoaderColumn {
public:
  TCRLoaderColumn() = default;
  virtual ~TCRLoaderColumn() = default;
  virtual void UpdateDataType(uint16_t value) { FDataType = value; }

  int32_t FActualFieldNo = -1;
  UString FName;
  uint16_t FDataType = 0;
  uint16_t FSubDataType = 0;
  int32_t FSize = 0;
  int32_t FDataSize = 0;
  int32_t FPrecision = 0;
  int32_t FScale = 0;
};

class TCRLoaderColumns : public TCRObjectList<TCRLoaderColumn> {
public:
  TCRLoaderColumn* GetColumn(int32_t index) const { return Items(index); }
  void SetColumn(int32_t index, std::unique_ptr<TCRLoaderColumn> value);
  // Names compare upper-cased; -1 when absent.
  int32_t GetColumnIndexByName(UStringView name) const;
  TCRLoaderColumn* FindColumnByName(UStringView name) const;
  TCRLoaderColumn* GetColumnByName(UStringView name) const;  // "Invalid column name"
};

class TCRLoader {
public:
  TCRLoader();
  virtual ~TCRLoader();
  TCRLoader(const TCRLoader&) = delete;
  TCRLoader& operator=(const TCRLoader&) = delete;
  virtual void Init() {}

  virtual void SetConnection(TCRConnection* value) { FConnection = value; }
  virtual void SetTransaction(TCRTransaction* value) { FTransaction = value; }
  virtual void FillColumn(TCRLoaderColumn& column, TFieldDesc& fieldDesc);
  virtual void DoPrepare() {}
  virtual void DoPutColumnData(int32_t, int32_t, const Variant&) {}
  virtual bool IsPutColumnDataAllowed() { return true; }
  virtual bool SetProp(TPropId prop, const Variant& value);
  virtual bool GetProp(TPropId prop, Variant& value);
  virtual std::unique_ptr<TCRLoaderColumn> NewColumn() { return std::make_unique<TCRLoaderColumn>(); }
  virtual void Prepare();
  virtual void Prepare(int32_t recordCount);
  virtual void Reset();
  virtual void DoLoad() {}
  virtual void Finish() {}
  // Rows count from 1: a value goes to the row being filled or the next one.
  virtual void PutColumnData(int32_t col, int32_t row, const Variant& value);

  void CreateColumns();
  void CheckColumnsInfo();
  void DiscardRow();

  TCRLoaderColumns& Columns() { return FColumns; }
  int32_t GetLastRow() const { return FLastRow; }
  int32_t GetLoadedRows() const { return FLoadedRows; }

  UString FTableName;
  bool FSkipReadOnlyFieldDescs = true;

protected:
  void CheckTableName();
  // The three refusals of PutColumnData, before anything changes.
  void CheckPutColumnData(int32_t col, int32_t row);
  // The table name as it may stand in SQL.
  UString SQLTableName();
  // Opens "SELECT * FROM <table> WHERE 1=0" for use; freed also on failure.
  void WithTableRecordSet(const std::function<void(TCRRecordSet& rs)>& use);

  TCRConnection* FConnection = nullptr;
  TCRTransaction* FTransaction = nullptr;
  TCRLoaderColumns FColumns;
  int32_t FLastRow = 0;
  int32_t FLoadedRows = 0;
  bool FObjectReleaseNeeded = false;
  bool FQuoteNames = false;
  bool FUseBlankValues = true;
};

class TCRSimpleLoader : public TCRLoader {
public:
  ~TCRSimpleLoader() override;
  void Init() override;
  virtual void CreateCommand() { RaiseAbstractError("TCRSimpleLoader.CreateCommand"); }
  virtual void LoadRow();

  void DoPrepare() override;
  void DoPutColumnData(int32_t col, int32_t row, const Variant& value) override;
  bool IsPutColumnDataAllowed() override;
  void Reset() override;
  void DoLoad() override;
  void Finish() override;
  void PutColumnData(int32_t col, int32_t row, const Variant& value) override;

  TCRCommand* GetCommand() const { return FCommand.get(); }

protected:
  // Keeps one reference on the object a parameter's value holds (nil for
  // none), dropping the one kept for its previous value.
  void HoldObject(int32_t col, TSharedObject* object);
  // Drops every kept reference; the parameters no longer name the objects.
  void ReleaseHeldObjects();

  std::unique_ptr<TCRCommand> FCommand;
  // Per parameter, the object its value holds a reference on.
  std::vector<TSharedObject*> FHeldObjects;
};

}  // namespace kw
