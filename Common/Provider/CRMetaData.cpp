/*
 * Answers metadata requests with an in-memory result table: GetMetaData closes the result store
 * and the query record set, binds the connection and transaction, then dispatches on the trimmed
 * lower-case kind name to a per-kind Get method. Each Get method first runs a Create...Fields
 * layout operation that rebuilds the result's field list through AddMetaField, then OpenResult
 * opens the store, and rows are added with the TDataHelper over FMemData (InitRecord,
 * SetFieldValue, AppendRecord). CopyRecord moves a row read through the second helper over
 * FRecordSet into the current result row, and AddRestrictionCondition builds WHERE text for such
 * queries. The kinds and restrictions answers come from the static Kinds table; kinds without a
 * base answer raise the unsupported-kind error.
 */
#include "Common/Provider/CRMetaData.h"

#include <algorithm>

#include "Common/RowStore/MemText.h"

namespace kw {

namespace {

// One entry of the base kinds table: the display name listed by MetaDataKinds and the restriction
// names listed for that kind, in order.
struct KindInfo {
  const char16_t* display;
  std::vector<const char16_t*> restrictions;
};

// The base kinds list, with the restriction names of each kind.
const std::vector<KindInfo>& Kinds() {
  // Built once, on the first call, and shared by the kinds list and the restrictions list.
  static const std::vector<KindInfo> kinds = {
      {u"MetaDataKinds", {}},
      {u"Restrictions", {u"METADATA_NAME"}},
      {u"Tables", {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"TABLE_TYPE"}},
      {u"Columns", {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"COLUMN_NAME"}},
      {u"Procedures", {u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PROCEDURE_TYPE"}},
      {u"ProcedureParameters", {u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PARAMETER_NAME"}},
      {u"Indexes", {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"INDEX_NAME"}},
      {u"IndexColumns", {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"INDEX_NAME"}},
      {u"Constraints", {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"CONSTRAINT_TYPE"}},
      {u"ConstraintColumns", {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"COLUMN_NAME"}},
  };
  return kinds;
}

// Kind names are matched in ASCII lower case; TrimLower also drops surrounding blanks, so " Tables
// " selects the same kind as "tables".
UString Lower(UStringView s) { return AsciiLowerCase(s); }
UString TrimLower(UStringView s) { return AsciiLowerCase(TrimText(s)); }

// Short names for the two data-type codes the result layouts use.
constexpr uint16_t kInt = fdtInt32;
constexpr uint16_t kStr = fdtString;

}  // namespace

// --- row helper ---

TDataHelper::~TDataHelper() { FreeBuffer(); }

// Clearing the pointer lets FreeBuffer run more than once, as AllocBuffer and the destructor both
// call it, without freeing the same buffer again.
void TDataHelper::FreeBuffer() {
  if (FRecBuf) FData->FreeRecBuf(FRecBuf);
  FRecBuf = nullptr;
}

// Freeing first means a repeated AllocBuffer, as after each OpenResult, does not leave the
// previous buffer allocated.
void TDataHelper::AllocBuffer() {
  FreeBuffer();
  FData->AllocRecBuf(FRecBuf);
}

// Complex fields are created only after InitRecord has reset the buffer, and only when the store
// has such fields.
void TDataHelper::InitRecord() {
  FData->InitRecord(FRecBuf);
  if (FData->FHasComplexFields) FData->CreateComplexFields(FRecBuf, true);
}

void TDataHelper::AppendRecord() { FData->AppendRecord(FRecBuf); }

// The fetch happens first and the result is false when it reached end of data, so a while loop
// over NextRecord runs once per row.
bool TDataHelper::NextRecord() {
  FData->GetNextRecord(FRecBuf);
  return !FData->GetEOF();
}

// Field numbers count from 1 while the field list counts from 0: field 1 is item 0.
TFieldDesc* TDataHelper::Field(int32_t fieldNo) const { return FData->FFields.Items(fieldNo - 1); }

Variant TDataHelper::GetFieldValue(int32_t fieldNo) {
  Variant v;
  FData->GetFieldAsVariant(Field(fieldNo), FRecBuf, v);
  return v;
}

void TDataHelper::SetFieldValue(int32_t fieldNo, const Variant& value) {
  FData->PutFieldAsVariant(Field(fieldNo), FRecBuf, value);
}

// --- metadata base ---

TCRMetaData::TCRMetaData() = default;

// The record set fetches all rows at once and uses non-flat buffers; each helper is made after the
// data object it wraps, since it keeps a raw pointer to it.
void TCRMetaData::Init() {
  FMemData = std::make_unique<TMemData>();
  FRecordSet = CreateRecordSet();
  FRecordSet->SetProp(propFetchAll, Variant(true));
  FRecordSet->SetProp(propFlatBuffers, Variant(false));
  FMemDataHelper = std::make_unique<TDataHelper>(FMemData.get());
  FRecordSetHelper = std::make_unique<TDataHelper>(FRecordSet.get());
}

// The helpers go first: their destructors free record buffers through the data objects, which
// therefore must still exist.
TCRMetaData::~TCRMetaData() {
  FMemDataHelper.reset();
  FRecordSetHelper.reset();
  FRecordSet.reset();
  FMemData.reset();
}

// Declared to return TData* so the Get methods can return its call, but it always throws.
TData* TCRMetaData::Unsupported() { throw Exception(SUnsupportedMetaDataKind); }

// Both stores are closed before the new request, so a result from an earlier call is no longer
// open once this returns.
TData* TCRMetaData::GetMetaData(TCRConnection* connection, TCRTransaction* transaction, const UString& kind,
                                TRestrictions& restrictions) {
  FMemData->Close();
  FRecordSet->Close();
  FRecordSet->SetConnection(connection);
  FRecordSet->SetTransaction(transaction);
  return InternalGetMetaData(TrimLower(kind), restrictions);
}

// kind arrives trimmed and lower-cased from GetMetaData; an unknown name such as "views" ends in
// Unsupported.
TData* TCRMetaData::InternalGetMetaData(const UString& kind, TRestrictions& r) {
  if (kind == u"metadatakinds") return GetMetaDataKinds(r);
  if (kind == u"restrictions") return GetRestrictions(r);
  if (kind == u"tables") return GetTables(r);
  if (kind == u"columns") return GetColumns(r);
  if (kind == u"procedures") return GetProcedures(r);
  if (kind == u"procedureparameters") return GetProcedureParameters(r);
  if (kind == u"indexes") return GetIndexes(r);
  if (kind == u"indexcolumns") return GetIndexColumns(r);
  if (kind == u"constraints") return GetConstraints(r);
  if (kind == u"constraintcolumns") return GetConstraintColumns(r);
  if (kind == u"databases") return GetDatabases(r);
  if (kind == u"datatypes") return GetDataTypes(r);
  if (kind == u"users") return GetUsers(r);
  if (kind == u"roles") return GetRoles(r);
  if (kind == u"userdefinedtypes") return GetUserDefinedTypes(r);
  if (kind == u"packages") return GetPackages(r);
  return Unsupported();
}

// Lists the display names of the Kinds table, ordered by CompareKeys.
void TCRMetaData::InternalGetMetaDataKindsList(std::vector<UString>& list) {
  list.clear();
  for (const auto& k : Kinds()) list.emplace_back(k.display);
  std::sort(list.begin(), list.end(), [](const UString& a, const UString& b) { return CompareKeys(a, b) < 0; });
}

// Built in a local list and copied at the end, so if the virtual build throws the caller's list is
// left as it was.
void TCRMetaData::GetMetaDataKindsList(std::vector<UString>& list) {
  std::vector<UString> tmp;
  InternalGetMetaDataKindsList(tmp);
  list = tmp;
}

// kind must already be lower case; a name that matches no entry leaves the list empty.
void TCRMetaData::InternalGetRestrictionsList(std::vector<UString>& list, const UString& kind) {
  list.clear();
  for (const auto& k : Kinds())
    if (Lower(k.display) == kind)
      for (const char16_t* r : k.restrictions) list.emplace_back(r);
}

// Trims and lower-cases kind first, so "Tables" and " tables" both give the same four names.
void TCRMetaData::GetRestrictionsList(std::vector<UString>& list, const UString& kind) {
  std::vector<UString> tmp;
  InternalGetRestrictionsList(tmp, TrimLower(kind));
  list = tmp;
}

// Call after a Create...Fields operation; the record buffer is allocated after Open so it matches
// the new layout.
TData* TCRMetaData::OpenResult() {
  // The layout operations made the fields; the row store only lays them out.
  FMemData->FAutoInitFields = false;
  FMemData->InitFields();
  FMemData->Open();
  FMemDataHelper->AllocBuffer();
  return FMemData.get();
}

// One row per display name, in sorted order, in the single METADATA_NAME field.
TData* TCRMetaData::GetMetaDataKinds(TRestrictions&) {
  std::vector<UString> kinds;
  GetMetaDataKindsList(kinds);
  CreateMetaDataKindsFields();
  OpenResult();
  for (const auto& k : kinds) {
    FMemDataHelper->InitRecord();
    FMemDataHelper->SetFieldValue(1, Variant(k));
    FMemDataHelper->AppendRecord();
  }
  // Leaves the result positioned at its start for the caller.
  FMemData->SetToBegin();
  return FMemData.get();
}

TData* TCRMetaData::GetRestrictions(TRestrictions& restrictions) {
  // The name the restriction list advertises is read as well.
  UString requested = restrictions.GetName(u"METAINFO_NAME");
  // METADATA_NAME is used only when METAINFO_NAME is absent or empty.
  if (requested.empty()) requested = restrictions.GetName(u"METADATA_NAME");
  UString k = TrimLower(requested);
  CreateRestrictionsFields();
  OpenResult();
  auto addRows = [this](const UString& kindName, const UString& kind) {
    std::vector<UString> names;
    InternalGetRestrictionsList(names, kind);
    for (const auto& n : names) {
      FMemDataHelper->InitRecord();
      FMemDataHelper->SetFieldValue(1, Variant(kindName));
      FMemDataHelper->SetFieldValue(2, Variant(n));
      FMemDataHelper->AppendRecord();
    }
  };
  // With a name, its rows carry the trimmed lower-case name in METADATA_NAME ("Tables" gives four
  // rows named "tables"); with no name, every kind is listed under its display name, and kinds
  // without restrictions add no rows.
  if (!k.empty()) {
    addRows(k, k);
  } else {
    std::vector<UString> kinds;
    GetMetaDataKindsList(kinds);
    for (const auto& display : kinds) addRows(display, Lower(display));
  }
  FMemData->SetToBegin();
  return FMemData.get();
}

void TCRMetaData::AddMetaField(const UString& name, uint16_t dataType, int32_t length) {
  // The descriptor is made by the query record set's factory but is added to the result store's
  // field list.
  TFieldDesc* f = FRecordSet->CreateFieldDesc();
  f->FName = name;
  f->FActualName = name;
  f->SetDataType(dataType);
  // The slot size comes from the row store's own rule, so every value of
  // the type fits its slot.
  f->FSize = FMemData->GetBufferSize(dataType, length);
  // A length of 0, as for integer fields, leaves the descriptor's length unchanged.
  if (length > 0) f->FLength = static_cast<uint16_t>(length);
  // The next number after the fields already added: the first call after a Clear gets 1.
  f->FFieldNo = static_cast<uint16_t>(FMemData->FFields.Count() + 1);
  FMemData->FFields.Add(f);
}

// Each layout operation clears the field list first, so it can run before every request without
// adding to the previous layout.
void TCRMetaData::CreateMetaDataKindsFields() {
  FMemData->FFields.Clear();
  AddMetaField(u"METADATA_NAME", kStr, 50);
}

void TCRMetaData::CreateRestrictionsFields() {
  FMemData->FFields.Clear();
  AddMetaField(u"METADATA_NAME", kStr, 50);
  AddMetaField(u"RESTRICTION_NAME", kStr, 50);
}

void TCRMetaData::CreateTablesFields() {
  FMemData->FFields.Clear();
  // RECNO comes first so the record number CopyRecord writes to field 1 lands in it.
  AddMetaField(u"RECNO", kInt, 0);
  AddMetaField(u"CATALOG_NAME", kStr, 100);
  AddMetaField(u"SCHEMA_NAME", kStr, 100);
  AddMetaField(u"TABLE_NAME", kStr, 100);
  AddMetaField(u"TABLE_TYPE", kInt, 0);
}

void TCRMetaData::CreateColumnsFields() {
  FMemData->FFields.Clear();
  AddMetaField(u"RECNO", kInt, 0);
  for (const char16_t* n : {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME", u"COLUMN_NAME"}) AddMetaField(n, kStr, 100);
  AddMetaField(u"COLUMN_POSITION", kInt, 0);
  AddMetaField(u"COLUMN_TYPE", kInt, 0);
  AddMetaField(u"COLUMN_DATATYPE", kInt, 0);
  AddMetaField(u"COLUMN_TYPENAME", kStr, 50);
  for (const char16_t* n :
       {u"COLUMN_SUBTYPE", u"COLUMN_LENGTH", u"COLUMN_PRECISION", u"COLUMN_SCALE", u"COLUMN_NULLABLE"})
    AddMetaField(n, kInt, 0);
}

void TCRMetaData::CreateProceduresFields() {
  FMemData->FFields.Clear();
  AddMetaField(u"RECNO", kInt, 0);
  for (const char16_t* n : {u"CATALOG_NAME", u"SCHEMA_NAME", u"PROC_NAME"}) AddMetaField(n, kStr, 100);
  for (const char16_t* n : {u"PROC_TYPE", u"IN_PARAMS", u"OUT_PARAMS"}) AddMetaField(n, kInt, 0);
}

void TCRMetaData::CreateProcedureParametersFields() {
  FMemData->FFields.Clear();
  AddMetaField(u"RECNO", kInt, 0);
  for (const char16_t* n : {u"CATALOG_NAME", u"SCHEMA_NAME", u"PROC_NAME", u"PARAM_NAME"}) AddMetaField(n, kStr, 100);
  for (const char16_t* n : {u"PARAM_POSITION", u"PARAM_TYPE", u"PARAM_DATATYPE"}) AddMetaField(n, kInt, 0);
  AddMetaField(u"PARAM_TYPENAME", kStr, 50);
  for (const char16_t* n : {u"PARAM_SUBTYPE", u"PARAM_LENGTH", u"PARAM_PRECISION", u"PARAM_SCALE", u"PARAM_NULLABLE"})
    AddMetaField(n, kInt, 0);
}

void TCRMetaData::CreateIndexesFields() {
  FMemData->FFields.Clear();
  for (const char16_t* n :
       {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"INDEX_CATALOG", u"INDEX_SCHEMA", u"INDEX_NAME"})
    AddMetaField(n, kStr, 100);
  AddMetaField(u"UNIQUE", kInt, 0);
}

void TCRMetaData::CreateIndexColumnsFields() {
  FMemData->FFields.Clear();
  AddMetaField(u"RECNO", kInt, 0);
  for (const char16_t* n : {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME", u"INDEX_NAME", u"COLUMN_NAME"})
    AddMetaField(n, kStr, 100);
  AddMetaField(u"COLUMN_POSITION", kInt, 0);
  AddMetaField(u"PKEY_NAME", kStr, 100);
  AddMetaField(u"INDEX_TYPE", kInt, 0);
  AddMetaField(u"SORT_ORDER", kStr, 1);
  AddMetaField(u"FILTER", kStr, 6);
}

void TCRMetaData::CreateConstraintsFields() {
  FMemData->FFields.Clear();
  for (const char16_t* n : {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"CONSTRAINT_TYPE",
                            u"INDEX_CATALOG", u"INDEX_SCHEMA", u"INDEX_NAME"})
    AddMetaField(n, kStr, 100);
}

void TCRMetaData::CreateConstraintColumnsFields() {
  FMemData->FFields.Clear();
  for (const char16_t* n : {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"COLUMN_NAME"})
    AddMetaField(n, kStr, 100);
  AddMetaField(u"COLUMN_POSITION", kInt, 0);
}

void TCRMetaData::CreateDatabasesFields() {
  FMemData->FFields.Clear();
  AddMetaField(u"DATABASE_NAME", kStr, 100);
}

void TCRMetaData::CreateObjectListFields() {
  FMemData->FFields.Clear();
  AddMetaField(u"RECNO", kInt, 0);
  for (const char16_t* n : {u"CATALOG_NAME", u"SCHEMA_NAME", u"OBJECT_NAME"}) AddMetaField(n, kStr, 100);
}

TData* TCRMetaData::GetConstraintColumns(TRestrictions&) { return Unsupported(); }
TData* TCRMetaData::GetDatabases(TRestrictions&) { return Unsupported(); }
TData* TCRMetaData::GetDataTypes(TRestrictions&) { return Unsupported(); }
TData* TCRMetaData::GetUsers(TRestrictions&) { return Unsupported(); }
TData* TCRMetaData::GetRoles(TRestrictions&) { return Unsupported(); }
TData* TCRMetaData::GetUserDefinedTypes(TRestrictions&) { return Unsupported(); }
TData* TCRMetaData::GetPackages(TRestrictions&) { return Unsupported(); }

// Pairs copy in order. Example: sources {2,3} and destinations {3,4} copy query fields 2 and 3 to
// result fields 3 and 4, then result field 1 gets the query's current record number.
void TCRMetaData::CopyRecord(const std::vector<int32_t>& sourceFields, const std::vector<int32_t>& destFields) {
  KW_ASSERT(sourceFields.size() == destFields.size(), "Assertion failure");
  for (size_t i = 0; i < sourceFields.size(); ++i)
    FMemDataHelper->SetFieldValue(destFields[i], FRecordSetHelper->GetFieldValue(sourceFields[i]));
  FMemDataHelper->SetFieldValue(1, Variant(FRecordSet->GetRecordNo()));
}

void TCRMetaData::AddRestrictionCondition(UString& whereClause, const UString& columnName, const UString& value,
                                          bool addNull) {
  // Without addNull an empty value adds nothing, so an unset restriction does not filter.
  if (!addNull && value.empty()) return;
  TSQLInfo* info = FRecordSet->GetCommand()->GetSQLInfo();
  // The value is normalised by the query command's SQL info before it is written; a value that
  // normalises to empty is also skipped unless addNull is set.
  UString v = info->NormalizeName(value, false, true);
  if (!addNull && v.empty()) return;
  // With one condition already in whereClause, the next is appended after " AND ".
  if (!whereClause.empty()) whereClause += u" AND ";
  // A non-empty value is compared with FOperator (default "=") against ToStringConst of the
  // normalised name; an empty value with addNull gives "columnName IS NULL".
  if (!value.empty())
    whereClause += columnName + u" " + FOperator + u" " + info->ToStringConst(v);
  else
    whereClause += columnName + u" IS NULL";
}

}  // namespace kw
