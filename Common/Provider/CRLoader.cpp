/*
 * Bulk loading of rows into one table. Columns come from the table's metadata, read through an
 * empty SELECT. Values arrive column by column for consecutive rows, and the loader checks their
 * row and column numbers. The simple loader prepares one INSERT with a ? marker per column, fills
 * its parameters and runs it once per row when the next row starts or DoLoad is called. The
 * expected order is Init, which needs CreateCommand to make the command, then Prepare,
 * PutColumnData row after row, DoLoad and Finish.
 */
#include "Common/Provider/CRLoader.h"

#include <utility>

#include "Common/RowStore/MemShared.h"
#include "Common/RowStore/MemText.h"

namespace kw {

namespace {

// Text that is empty after trimming counts as blank.
bool IsBlankText(UStringView s) { return TrimText(s).empty(); }

}  // namespace

// --- columns ---

void TCRLoaderColumns::SetColumn(int32_t index, std::unique_ptr<TCRLoaderColumn> value) {
  CheckListIndex(index, Count());
  FItems[static_cast<size_t>(index)] = std::move(value);
}

int32_t TCRLoaderColumns::GetColumnIndexByName(UStringView name) const {
  // A linear search with CompareKeys; the first match wins and -1 means none.
  for (int32_t i = 0; i < Count(); ++i)
    if (CompareKeys(FItems[static_cast<size_t>(i)]->FName, name) == 0) return i;
  return -1;
}

TCRLoaderColumn* TCRLoaderColumns::FindColumnByName(UStringView name) const {
  int32_t i = GetColumnIndexByName(name);
  return i < 0 ? nullptr : Items(i);
}

TCRLoaderColumn* TCRLoaderColumns::GetColumnByName(UStringView name) const {
  TCRLoaderColumn* c = FindColumnByName(name);
  if (!c) throw Exception(SInvalidColumnName);
  return c;
}

// --- loader ---

TCRLoader::TCRLoader() = default;
TCRLoader::~TCRLoader() = default;

void TCRLoader::FillColumn(TCRLoaderColumn& column, TFieldDesc& fieldDesc) {
  column.FActualFieldNo = fieldDesc.FActualFieldNo;
  column.FName = fieldDesc.FName;
  column.FDataType = fieldDesc.DataType();
  column.FSubDataType = fieldDesc.SubDataType();
  uint16_t t = fieldDesc.DataType();
  // Relies on the order of the data type constants: the two ranges get precision and scale, and
  // every other type gets size and data size.
  if ((t >= fdtInt8 && t <= fdtFloat) || (t >= fdtCurrency && t <= fdtFMTBCD)) {
    column.FPrecision = fieldDesc.FLength;
    column.FScale = fieldDesc.FScale;
  } else {
    column.FSize = fieldDesc.FLength;
    column.FDataSize = fieldDesc.FSize;
  }
}

bool TCRLoader::SetProp(TPropId prop, const Variant& value) {
  switch (prop) {
    case propQuoteNames: FQuoteNames = value.AsBoolean(); return true;
    case propUseBlankValues: FUseBlankValues = value.AsBoolean(); return true;
    default: KW_UNKNOWN_PROP(prop);
  }
}

bool TCRLoader::GetProp(TPropId prop, Variant& value) {
  value = Variant();
  switch (prop) {
    case propQuoteNames: value = Variant(FQuoteNames); return true;
    case propUseBlankValues: value = Variant(FUseBlankValues); return true;
    default: KW_UNKNOWN_PROP(prop);
  }
}

void TCRLoader::CheckTableName() {
  if (IsBlankText(FTableName)) throw Exception(STableNameNotDefined);
}

UString TCRLoader::SQLTableName() {
  KW_ASSERT(FConnection != nullptr, "Assertion failure");
  return FConnection->GetSQLInfo()->NormalizeName(FTableName, false, false);
}

void TCRLoader::Prepare() {
  // The table name is checked before the counters are reset, so a missing name fails with the
  // state untouched.
  FObjectReleaseNeeded = false;
  CheckTableName();
  Reset();
  DoPrepare();
}

void TCRLoader::Prepare(int32_t) { Prepare(); }

void TCRLoader::Reset() {
  FLastRow = -1;
  FLoadedRows = 0;
}

void TCRLoader::CheckPutColumnData(int32_t col, int32_t row) {
  if (col < 0 || col >= FColumns.Count()) throw Exception(SInvalidColumnNumber);
  // Rows are 1-based and FLastRow is the 0-based index of the last row put to. After Reset,
  // FLastRow is -1 and only row 1 passes. After a put to row 1, FLastRow is 0 and rows 1 or 2
  // pass.
  if (row < FLastRow + 1 || row < 1 || row > FLastRow + 2) throw Exception(SInvalidRowNumber);
  if (!IsPutColumnDataAllowed()) throw Exception(SPutDataOutsideEvent);
}

void TCRLoader::PutColumnData(int32_t col, int32_t row, const Variant& value) {
  CheckPutColumnData(col, row);
  FLastRow = row - 1;
  DoPutColumnData(col, row, value);
}

void TCRLoader::WithTableRecordSet(const std::function<void(TCRRecordSet&)>& use) {
  CheckTableName();
  KW_ASSERT(FConnection != nullptr, "Assertion failure");
  // Uses a record set of its own rather than the connection's cache. WHERE 1=0 brings back the
  // field list with no rows; if use throws, Close is skipped but the unique_ptr still frees the
  // record set.
  std::unique_ptr<TCRRecordSet> rs = FConnection->GetRecordSetClass().New();
  rs->SetConnection(FConnection);
  rs->SetTransaction(FTransaction);
  rs->SetProp(propFetchAll, Variant(true));
  rs->SetSQL(u"SELECT * FROM " + SQLTableName() + u" WHERE 1=0");
  rs->Open();
  use(*rs);
  rs->Close();
}

void TCRLoader::CreateColumns() {
  CheckTableName();
  FColumns.Clear();
  WithTableRecordSet([this](TCRRecordSet& rs) {
    for (int32_t i = 0; i < rs.FFields.Count(); ++i) {
      TFieldDesc* f = rs.FFields[i];
      if (f->FReadOnly && FSkipReadOnlyFieldDescs) continue;
      auto column = NewColumn();
      FillColumn(*column, *f);
      FColumns.Add(std::move(column));
    }
  });
}

void TCRLoader::CheckColumnsInfo() {
  WithTableRecordSet([this](TCRRecordSet& rs) {
    for (int32_t i = 0; i < FColumns.Count(); ++i) {
      TCRLoaderColumn* c = FColumns.GetColumn(i);
      // Only columns without a field number (negative) are filled; a name the table lacks keeps
      // its negative number.
      if (c->FActualFieldNo >= 0) continue;
      if (TFieldDesc* f = rs.FindField(c->FName)) c->FActualFieldNo = f->FActualFieldNo;
    }
  });
}

void TCRLoader::DiscardRow() {
  // Steps back only over a row not loaded yet. With FLoadedRows 3 and FLastRow 3, FLastRow becomes
  // 2, so row 4 is again the next row to fill.
  if (FLastRow >= FLoadedRows) --FLastRow;
}

// --- simple loader ---

TCRSimpleLoader::~TCRSimpleLoader() {
  // ReleaseHeldObjects reads FCommand's parameters, so it runs only when a command exists.
  if (FCommand) ReleaseHeldObjects();
  FCommand.reset();
}

void TCRSimpleLoader::Init() {
  TCRLoader::Init();
  CreateCommand();
  KW_ASSERT(FCommand != nullptr, "CreateCommand made no command");
  // DoPrepare adds the parameters itself and writes the ? markers.
  FCommand->SetProp(propDisableParamScan, Variant(true));
}

void TCRSimpleLoader::Reset() {
  TCRLoader::Reset();
  ReleaseHeldObjects();
  // Parameters are cleared so that DoPrepare creates a fresh set that matches the current columns.
  FCommand->ClearParams();
}

// For columns a and b of table t this builds INSERT INTO t(a,b) VALUES (?,?). Parameters are added
// only past the existing count, which is all of them after Reset.
void TCRSimpleLoader::DoPrepare() {
  FCommand->Unprepare();
  FCommand->SetConnection(FConnection);
  TSQLInfo* info = FCommand->GetSQLInfo();
  UString sql;
  sql.reserve(1024);
  sql += u"INSERT INTO ";
  sql += info->NormalizeName(FTableName, false, false);
  sql += u"(";
  for (int32_t i = 0; i < FColumns.Count(); ++i) {
    if (i > 0) sql += u",";
    sql += info->NormalizeName(FColumns.GetColumn(i)->FName, FQuoteNames, false);
  }
  sql += u") VALUES (";
  TParamDescs* params = FCommand->GetParams();
  for (int32_t i = 0; i < FColumns.Count(); ++i) {
    sql += i == 0 ? u"?" : u",?";
    if (i >= params->Count()) {
      TCRLoaderColumn* c = FColumns.GetColumn(i);
      TParamDesc* p = FCommand->AddParam();
      p->SetDataType(c->FDataType);
      p->SetSize(c->FSize);
      p->SetParamType(pdInput);
    }
  }
  sql += u")";
  FCommand->SetSQL(sql);
  FCommand->Prepare();
}

// Values are refused until DoPrepare has set the statement.
bool TCRSimpleLoader::IsPutColumnDataAllowed() { return !FCommand->GetSQL().empty(); }

void TCRSimpleLoader::PutColumnData(int32_t col, int32_t row, const Variant& value) {
  // A refused value must not load (and later load again) the current row.
  CheckPutColumnData(col, row);
  // A put to the next row first executes the pending one. With FLastRow 0 and a put to row 2, row
  // 1 is inserted and then FLastRow becomes 1.
  if (FLastRow != -1 && row > FLastRow + 1) LoadRow();
  TCRLoader::PutColumnData(col, row, value);
}

void TCRSimpleLoader::DoPutColumnData(int32_t col, int32_t, const Variant& value) {
  TParamDesc* p = FCommand->GetParams()->Items(col);
  p->SetValue(value);
  // A by-ref value gets an extra reference, held per column until it is replaced or released.
  TSharedObject* obj = value.VarType() == varByRef ? TSharedObject::FromVariant(value) : nullptr;
  if (obj) obj->AddRef();
  HoldObject(col, obj);
}

void TCRSimpleLoader::HoldObject(int32_t col, TSharedObject* object) {
  if (FHeldObjects.size() <= static_cast<size_t>(col)) FHeldObjects.resize(static_cast<size_t>(col) + 1, nullptr);
  TSharedObject* old = std::exchange(FHeldObjects[static_cast<size_t>(col)], object);
  if (object) FObjectReleaseNeeded = true;
  // The old object is released only after the new one is in place.
  if (old) old->Release();
}

void TCRSimpleLoader::ReleaseHeldObjects() {
  TParamDescs* params = FCommand->GetParams();
  for (size_t i = 0; i < FHeldObjects.size(); ++i) {
    TSharedObject* obj = std::exchange(FHeldObjects[i], nullptr);
    if (!obj) continue;
    // Never left pointing at a released object.
    if (i < static_cast<size_t>(params->Count())) {
      TParamDesc* p = params->Items(static_cast<int32_t>(i));
      // The parameter is cleared only when it still holds that same object.
      if (p->GetValue().VarType() == varByRef && TSharedObject::FromVariant(p->GetValue()) == obj)
        p->SetValue(Variant());
    }
    obj->Release();
  }
  FObjectReleaseNeeded = false;
}

void TCRSimpleLoader::LoadRow() {
  FCommand->Execute();
  // Every row up to FLastRow now counts as loaded, so DoLoad and DiscardRow leave it alone.
  FLoadedRows = FLastRow + 1;
  // Without blank values a column not put for the next row keeps this
  // row's value, so an object value keeps its reference until replaced.
  if (!FUseBlankValues) return;
  if (FObjectReleaseNeeded) ReleaseHeldObjects();
  TParamDescs* params = FCommand->GetParams();
  // With blank values, every parameter starts the next row as null.
  for (int32_t i = 0; i < params->Count(); ++i) params->Items(i)->SetNull(true);
}

void TCRSimpleLoader::DoLoad() {
  // Flushes the last row when it has not been loaded yet.
  if (FLastRow >= FLoadedRows) LoadRow();
}

void TCRSimpleLoader::Finish() {
  // The unprepare comes first; Reset then releases the held objects and clears the parameters
  // before the base Finish runs.
  FCommand->Unprepare();
  Reset();
  TCRLoader::Finish();
}

}  // namespace kw
