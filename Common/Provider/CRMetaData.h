// Metadata provider base: answers metadata requests ("tables", "columns",
// ...) with an in-memory result table of a fixed layout per kind, builds
// the self-describing kinds, and dispatches the others to the database's
// subclass. TDataHelper builds and reads rows over a row store; TCRCursor is
// the base of cursor values kept in records.
//
// Object model: create through CRCreate<T>(); Init() makes the query
// record set (CreateRecordSet).
#pragma once

#include <vector>

#include "Common/Provider/CRRecordSet.h"
#include "Common/Runtime/CRTypes.h"
#include "Common/RowStore/MemShared.h"

namespace kw {

class TDataHelper {
public:
  explicit TDataHelper(TData* data) : FData(data) {}
  ~TDataHelper();
  TDataHelper(const TDataHelper&) = delete;
  TDataHelper& operator=(const TDataHelper&) = delete;

  void AllocBuffer();
  void FreeBuffer();
  void InitRecord();
  void AppendRecord();
  bool NextRecord();
  // Field numbers count from 1.
  Variant GetFieldValue(int32_t fieldNo);
  void SetFieldValue(int32_t fieldNo, const Variant& value);
  void* RecBuf() const { return FRecBuf; }

private:
  TFieldDesc* Field(int32_t fieldNo) const;
  TData* FData;
  void* FRecBuf = nullptr;
};

class TCRCursor : public TSharedObject {
public:
  const char* ClassName() const override { return "TCRCursor"; }
  virtual bool CanFetch() { RaiseAbstractError("TCRCursor.CanFetch"); }
};

using TRestrictions = TStrValueStringList;

class TCRMetaData {
public:
  TCRMetaData();
  virtual ~TCRMetaData();
  TCRMetaData(const TCRMetaData&) = delete;
  TCRMetaData& operator=(const TCRMetaData&) = delete;
  virtual void Init();

  virtual std::unique_ptr<TCRRecordSet> CreateRecordSet() { RaiseAbstractError("TCRMetaData.CreateRecordSet"); }
  virtual TData* InternalGetMetaData(const UString& kind, TRestrictions& restrictions);
  virtual void CreateMetaDataKindsFields();
  virtual void InternalGetMetaDataKindsList(std::vector<UString>& list);
  virtual TData* GetMetaDataKinds(TRestrictions& restrictions);
  virtual void CreateRestrictionsFields();
  virtual void InternalGetRestrictionsList(std::vector<UString>& list, const UString& kind);
  virtual TData* GetRestrictions(TRestrictions& restrictions);
  virtual void CreateTablesFields();
  virtual TData* GetTables(TRestrictions&) { RaiseAbstractError("TCRMetaData.GetTables"); }
  virtual void CreateColumnsFields();
  virtual TData* GetColumns(TRestrictions&) { RaiseAbstractError("TCRMetaData.GetColumns"); }
  virtual void CreateProceduresFields();
  virtual TData* GetProcedures(TRestrictions&) { RaiseAbstractError("TCRMetaData.GetProcedures"); }
  virtual void CreateProcedureParametersFields();
  virtual TData* GetProcedureParameters(TRestrictions&) { RaiseAbstractError("TCRMetaData.GetProcedureParameters"); }
  virtual void CreateIndexesFields();
  virtual TData* GetIndexes(TRestrictions&) { RaiseAbstractError("TCRMetaData.GetIndexes"); }
  virtual void CreateIndexColumnsFields();
  virtual TData* GetIndexColumns(TRestrictions&) { RaiseAbstractError("TCRMetaData.GetIndexColumns"); }
  virtual void CreateConstraintsFields();
  virtual TData* GetConstraints(TRestrictions&) { RaiseAbstractError("TCRMetaData.GetConstraints"); }
  virtual void CreateConstraintColumnsFields();
  virtual TData* GetConstraintColumns(TRestrictions& restrictions);
  virtual TData* GetDatabases(TRestrictions& restrictions);
  virtual void CreateDatabasesFields();
  virtual TData* GetDataTypes(TRestrictions& restrictions);
  virtual TData* GetUsers(TRestrictions& restrictions);
  virtual TData* GetRoles(TRestrictions& restrictions);
  virtual TData* GetUserDefinedTypes(TRestrictions& restrictions);
  virtual TData* GetPackages(TRestrictions& restrictions);
  virtual void CreateObjectListFields();

  TData* GetMetaData(TCRConnection* connection, TCRTransaction* transaction, const UString& kind,
                     TRestrictions& restrictions);
  void GetMetaDataKindsList(std::vector<UString>& list);
  void GetRestrictionsList(std::vector<UString>& list, const UString& kind);

  TMemData* GetMemData() const { return FMemData.get(); }
  TCRRecordSet* GetRecordSet() const { return FRecordSet.get(); }
  UString FOperator = u"=";

  // Adds a result column (field numbers follow the order of the calls).
  void AddMetaField(const UString& name, uint16_t dataType, int32_t length);
  // Copies query fields SourceFields[i] to result fields DestFields[i] (both
  // numbered from 1), then puts the query's record number in result field 1.
  void CopyRecord(const std::vector<int32_t>& sourceFields, const std::vector<int32_t>& destFields);
  // Appends "Column <operator> '<value>'" (or "Column IS NULL") to a WHERE text.
  void AddRestrictionCondition(UString& whereClause, const UString& columnName, const UString& value,
                               bool addNull = false);

protected:
  // Lays out the fields the layout operation made and opens the result.
  TData* OpenResult();

  std::unique_ptr<TMemData> FMemData;
  std::unique_ptr<TDataHelper> FMemDataHelper;
  std::unique_ptr<TCRRecordSet> FRecordSet;
  std::unique_ptr<TDataHelper> FRecordSetHelper;

private:
  TData* Unsupported();
};

}  // namespace kw
