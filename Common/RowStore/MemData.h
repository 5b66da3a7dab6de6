// The record-set base: field descriptors, the flat record layout, typed
// field access with null flags, complex values (heap texts, BLOBs, variant
// objects), value conversion to and from variants, and value comparison.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "Common/Runtime/CLRClasses.h"
#include "Common/Runtime/CRTypes.h"
#include "Common/RowStore/MemArena.h"
#include "Common/RowStore/MemBlob.h"
#include "Common/RowStore/MemHeapBlob.h"
#include "Common/RowStore/MemShared.h"
#include "Common/RowStore/MemStringHeap.h"
#include "Platform/FMTBcd.h"
#include "Platform/SQLTimeStamp.h"
#include "Platform/Variant.h"

namespace kw {

// ---- data-type codes ----
constexpr uint16_t fdtUnknown = 0;
constexpr uint16_t fdtString = 1;
constexpr uint16_t fdtHeapString = 2;
constexpr uint16_t fdtWideString = 3;
constexpr uint16_t fdtHeapWideString = 4;
constexpr uint16_t fdtFixedChar = 5;
constexpr uint16_t fdtFixedWideChar = 6;
constexpr uint16_t fdtInt8 = 7;
constexpr uint16_t fdtInt16 = 8;
constexpr uint16_t fdtInt32 = 9;
constexpr uint16_t fdtInt64 = 10;
constexpr uint16_t fdtUInt8 = 11;
constexpr uint16_t fdtUInt16 = 12;
constexpr uint16_t fdtUInt32 = 13;
constexpr uint16_t fdtUInt64 = 14;
constexpr uint16_t fdtSingle = 15;
constexpr uint16_t fdtFloat = 16;
constexpr uint16_t fdtExtended = 17;
constexpr uint16_t fdtCurrency = 18;  // a 64-bit float
constexpr uint16_t fdtBCD = 19;       // int64 scaled by 10^4
constexpr uint16_t fdtFMTBCD = 20;
constexpr uint16_t fdtDate = 21;
constexpr uint16_t fdtTime = 22;
constexpr uint16_t fdtDateTime = 23;
constexpr uint16_t fdtSQLTimeStamp = 24;
constexpr uint16_t fdtSQLTimeStampOffset = 25;
constexpr uint16_t fdtBoolean = 26;
constexpr uint16_t fdtBytes = 27;
constexpr uint16_t fdtVarBytes = 28;
constexpr uint16_t fdtHeapVarBytes = 29;
constexpr uint16_t fdtBlob = 30;
constexpr uint16_t fdtMemo = 31;
constexpr uint16_t fdtWideMemo = 32;
constexpr uint16_t fdtVariant = 33;
constexpr uint16_t fdtObject = 34;
constexpr uint16_t fdtReference = 35;
constexpr uint16_t fdtArray = 36;
constexpr uint16_t fdtTable = 37;
constexpr uint16_t fdtGuid = 38;
constexpr uint16_t fdtCursor = 39;

extern const char16_t FieldNameSuffixSeparator[];  // "_"
constexpr int MaxExpandedArrayItems = 100;

// Values in records sit at any byte offset: typed access copies bytes.
template <class T>
inline T ReadValue(const void* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void WriteValue(void* p, const T& v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

// A date-time value as a day number (0001-01-01 = 1) and milliseconds of
// the day (before 1899-12-30 the fraction counts away from zero).
void DateTimeToTimeStamp(double dateTime, int32_t& date, int32_t& time);
// Milliseconds of the day of a date-time value; within half a millisecond of
// midnight the day's last millisecond, not a wrap to 0.
int32_t TimeOfDayMSecs(double dateTime);

enum TFieldDescKind : uint8_t { fdkData = 0, fdkCached = 1, fdkCalculated = 2 };

// External forms of a date-time value for GetDateFromBuf/PutDateToBuf.
enum TDateFormat : uint8_t { dfMSecs = 0, dfDateTime = 1, dfTime = 2, dfDate = 3 };

// Comparison options (bit n = value n).
using TCompareOptions = uint8_t;
constexpr TCompareOptions coCaseInsensitive = 1;
constexpr TCompareOptions coPartialKey = 2;
constexpr TCompareOptions coPartialCompare = 4;
constexpr TCompareOptions coOrdinalCompare = 8;
constexpr TCompareOptions coInvertNullOrder = 16;

// Date-time values equal within this many days (about a millisecond).
constexpr double DateTimeTolerance = 1.15e-8;

// Row and cache vocabulary shared with the row list.
enum TItemStatus : uint8_t { isUnmodified = 0, isUpdated = 1, isAppended = 2, isDeleted = 3 };
using TItemTypes = uint8_t;  // bit n = status n
enum TUpdateRecAction : uint8_t {
  urFail = 0,
  urAbort = 1,
  urSkip = 2,
  urRetry = 3,
  urApplied = 4,
  urNone = 5,
  urSuspended = 6
};
enum TUpdateRecKind : uint8_t { ukUpdate = 0, ukInsert = 1, ukDelete = 2 };
using TUpdateRecKinds = uint8_t;  // bit 1 << kind
enum TSortType : uint8_t { stCaseSensitive = 0, stCaseInsensitive = 1, stBinary = 2 };

struct TRecBookmark {
  int32_t RefreshIteration;
  void* Item;
  int32_t Order;  // -1 when there was no current item
};

// Converter statuses (value converters of the provider).
enum TConvertStatus : uint8_t {
  csSuccess,
  csBinaryTruncated,
  csStringTruncated,
  csDataTruncated,
  csFractionTruncated,
  csInvalidBinaryValue,
  csInvalidBlobValue,
  csInvalidDataMapping,
  csInvalidValueScale,
  csValueOverflow,
  csValueOutOfRange,
  csInvalidBooleanValue,
  csInvalidGUIDValue,
  csInvalidIntervalValue,
  csInvalidDateTimeValue,
  csInvalidSQLTimeStampValue,
  csInvalidIntegerValue,
  csInvalidNumericValue
};

struct TConvertInfo {
  TStringHeap* StringHeap = nullptr;
  const void* Source = nullptr;
  int32_t SourceOffset = 0;
  int32_t SourceLen = 0;
  int32_t SourceScale = 0;
  void* Dest = nullptr;
  int32_t DestOffset = 0;
  int32_t DestLen = 0;
  int32_t DestScale = 0;
  bool IgnoreConvertErrors = false;
  UString Format;
};
using TConvertProcedure = TConvertStatus (*)(TConvertInfo& info);

class TData;
class TFieldDesc;
struct TExpressionNode;

// The BLOB a record slot points to, nil when none. An object of another
// kind there is an error naming the field (when given), never a bad cast.
TBlob* SlotBlob(const void* slot, const TFieldDesc* field = nullptr);

// The class-level classification of data types; a record-set class widens
// it by deriving (the provider marks its own codes as shared objects).
class TDataClass {
public:
  virtual ~TDataClass() = default;
  virtual int32_t GetBufferSize(uint16_t dataType, int32_t lengthInChars) const;
  virtual bool IsBlobDataType(uint16_t dataType) const;
  virtual bool IsObjectDataType(uint16_t dataType) const;
  virtual bool IsSharedObjectDataType(uint16_t dataType) const;
  virtual bool IsComplexDataType(uint16_t dataType) const;
  // The core's classification.
  static const TDataClass& Instance();
};

// The slot of a field: the record's own bytes or, for a child field, a
// temporary buffer from its object (raw heap; freed with this holder).
class TFieldSlot {
public:
  TFieldSlot(void* ptr, bool native) noexcept : FPtr(ptr), FNative(native) {}
  TFieldSlot(const TFieldSlot&) = delete;
  TFieldSlot& operator=(const TFieldSlot&) = delete;
  ~TFieldSlot() {
    if (!FNative) Marshal::FreeHGlobal(FPtr);
  }
  void* Get() const noexcept { return FPtr; }

private:
  void* FPtr;
  bool FNative;
};

// A constraint checked before a value is stored, and a filter condition;
// the expression language derives from these.
class TConstraintBase {
public:
  virtual ~TConstraintBase() = default;
  virtual bool IsComplexConstraint() const { return false; }
  virtual bool HasExpression() const = 0;
  // False when the record (and the value about to be stored) violates it.
  virtual bool Evaluate(TData& data, TFieldDesc* field, const void* valuePtr) = 0;
  [[noreturn]] virtual void RaiseConstraintError() = 0;
};
class TConditionBase {
public:
  virtual ~TConditionBase() = default;
  virtual UString GetText() const = 0;
  virtual void SetText(UStringView text) = 0;
  virtual bool HasExpression() const = 0;
  virtual void CreateExpression() = 0;
  virtual void FreeExpression() = 0;
  // The parsed expression; nil before parsing or without one.
  virtual TExpressionNode* GetExpression() const { return nullptr; }
};

// Descriptor of one column.
class TFieldDesc {
public:
  explicit TFieldDesc(const TDataClass* recordSetClass);
  TFieldDesc(const TFieldDesc&) = delete;
  TFieldDesc& operator=(const TFieldDesc&) = delete;
  virtual ~TFieldDesc();

  virtual uint16_t GetDataType() const { return FDataType; }
  virtual void SetDataType(uint16_t value);
  virtual void SetSubDataType(uint16_t value) { FSubDataType = value; }
  virtual void Assign(const TFieldDesc& source);

  uint16_t DataType() const noexcept { return FDataType; }
  uint16_t SubDataType() const noexcept { return FSubDataType; }
  TObjectType* ObjectType() const noexcept { return FObjectType; }
  void SetObjectType(TObjectType* value);
  TFieldDesc* ParentField() const noexcept { return FParentField; }
  void SetParentField(TFieldDesc* value) noexcept {
    FParentField = value;
    FHasParent = value != nullptr;
  }
  bool HasParent() const noexcept { return FHasParent; }
  bool IsBlob() const noexcept { return FIsBlob; }
  bool IsObject() const noexcept { return FIsObject; }
  bool IsSharedObject() const noexcept { return FIsSharedObject; }
  bool IsComplex() const noexcept { return FIsComplex; }
  const TDataClass* RecordSetClass() const noexcept { return FRecordSetClass; }

  bool FUpdateable = true;
  TConstraintBase* FCustomConstraint = nullptr;  // not owned
  UString FName;
  UString FActualName;
  uint16_t FLength = 0;
  uint16_t FScale = 0;
  uint16_t FFieldNo = 0;        // 1-based
  int32_t FActualFieldNo = -1;  // 1-based among calculated fields
  int32_t FSize = 0;
  int32_t FOffset = 0;
  bool FRequired = false, FReadOnly = false, FIsKey = false, FFixed = false, FHidden = false, FHiddenObject = false;
  void* FHandle = nullptr;
  bool FReserved = false;
  TFieldDescKind FFieldDescKind = fdkData;
  bool FIsAutoIncrement = false;

protected:
  const TDataClass* FRecordSetClass;
  uint16_t FDataType = 0;
  uint16_t FSubDataType = 0;
  TObjectType* FObjectType = nullptr;  // one reference held
  TFieldDesc* FParentField = nullptr;
  bool FIsBlob = false, FIsObject = false, FIsSharedObject = false, FIsComplex = false;
  bool FHasParent = false;
};

// The owning list of a record set's descriptors, in column order.
class TFieldDescs : public TCRObjectList<TFieldDesc> {
public:
  TFieldDesc* GetItems(int32_t index) const { return Items(index); }
  TFieldDesc* FindField(UStringView name) const;
  TFieldDesc* FieldByName(UStringView name) const;  // "Field %s not found"
  TFieldDesc* FieldByActualFieldNo(int32_t actualFieldNo) const;
};

// A column of the local sort order.
struct TSortColumn {
  TFieldDesc* FieldDesc = nullptr;
  bool DescendingOrder = false;
  TSortType SortType = stCaseSensitive;
  bool UseForRangeStart = false;
  bool UseForRangeEnd = false;
};

using TOnModifyRecord = std::function<void()>;
using TOnApplyRecord = std::function<void(TUpdateRecKind kind, TUpdateRecAction& action, bool lastItem)>;
using TOnFieldsChanged = std::function<void()>;
using TFilterFunc = std::function<bool(void* recBuf)>;
using TOnGetCachedFields = std::function<void()>;
using TOnGetCachedBuffer = std::function<void(void* buffer, void* source)>;

// The record-set base. Derived classes close themselves in their own
// destructor (Close dispatches to their InternalClose).
class TData {
public:
  TData();
  TData(const TData&) = delete;
  TData& operator=(const TData&) = delete;
  virtual ~TData();

  // Class-level classification of this record set's types.
  virtual const TDataClass& DataClass() const { return TDataClass::Instance(); }
  int32_t GetBufferSize(uint16_t dataType, int32_t lengthInChars) const {
    return DataClass().GetBufferSize(dataType, lengthInChars);
  }
  bool IsBlobDataType(uint16_t t) const { return DataClass().IsBlobDataType(t); }
  bool IsObjectDataType(uint16_t t) const { return DataClass().IsObjectDataType(t); }
  bool IsSharedObjectDataType(uint16_t t) const { return DataClass().IsSharedObjectDataType(t); }
  bool IsComplexDataType(uint16_t t) const { return DataClass().IsComplexDataType(t); }

  // ---- virtual operations ----
  virtual void SetTrimFixedChar(bool value) { FTrimFixedChar = value; }
  virtual void SetTrimVarChar(bool value) { FTrimVarChar = value; }
  virtual void InternalPrepare() {}
  virtual void InternalUnPrepare() {}
  virtual void InternalOpen() {}
  virtual void InternalClose() {}
  virtual void InitData();
  virtual void FreeData() { InitData(); }
  virtual void EditRecordHook(void* /*recBuf*/, bool /*flag*/) {}
  virtual void LayoutDataFields();
  virtual void CreateFieldDescs() {}
  virtual UString GetArrayFieldName(TObjectType* objectType, int32_t index);
  virtual int CompareTypedValues(const void* value1, uint16_t type1, const void* value2, uint16_t type2, int32_t length,
                                 bool hasParent, bool fixed, TCompareOptions options);
  virtual int32_t GetIndicatorItemSize() const { return 1; }
  virtual int32_t GetIndicatorSize() const { return FFields.Count() * GetIndicatorItemSize(); }
  virtual void GetChildFieldValue(TFieldDesc* field, void* recBuf, void*& slot, bool& isBlank, bool& nativeBuffer);
  virtual bool GetChildFieldIsNull(TFieldDesc* field, void* recBuf);
  virtual bool GetEOF() const { return FEOF; }
  virtual bool GetBOF() const { return FBOF; }
  virtual int32_t GetRecordCount() const { return FRecordCount; }
  virtual int32_t GetRecordNo() const { return -1; }
  virtual void SetRecordNo(int32_t /*no*/) {}
  virtual void DoOnAppend() {
    if (FOnAppend) FOnAppend();
  }
  virtual void DoOnDelete() {
    if (FOnDelete) FOnDelete();
  }
  virtual void DoOnUpdate() {
    if (FOnUpdate) FOnUpdate();
  }
  virtual void SetFilterText(UStringView text);
  virtual int CompareAnsiBuffers(const char* p1, const char* p2, TCompareOptions options);
  virtual int CompareAnsiStrings(std::string_view s1, std::string_view s2, TCompareOptions options);
  virtual int CompareWidePrefix(UStringView key, UStringView value, TCompareOptions options);
  virtual int CompareWideStrings(UStringView s1, UStringView s2, TCompareOptions options);
  virtual int CompareAnsiText(std::string_view key, std::string_view value, TCompareOptions options);
  virtual int CompareWideText(UStringView key, UStringView value, TCompareOptions options);
  virtual void DoOnCacheChanged() {
    if (FOnCacheChanged) FOnCacheChanged();
  }
  virtual void DoOnCacheApplied() {
    if (FOnCacheApplied) FOnCacheApplied();
  }
  virtual void DoOnCacheCanceled() {
    if (FOnCacheCanceled) FOnCacheCanceled();
  }
  virtual bool GetUpdatesPending() { return false; }
  virtual void SetFilterItemTypes(TItemTypes value) { FFilterItemTypes = value; }
  virtual void Prepare();
  virtual void UnPrepare();
  virtual bool IsFullReopen() { return true; }
  virtual void Reopen();
  virtual bool NeedConvertEOL() const { return false; }
  virtual TFieldDesc* NewFieldDesc();  // the descriptor class to create
  virtual void InitFields();
  virtual void ExplicitInitFields() { InitFields(); }
  virtual void ClearFields();
  virtual void InternalInitFieldDescs();
  virtual void GetField(TFieldDesc* field, void* recBuf, void* dest, bool needConvert, bool& isBlank);
  virtual void GetFieldData(TFieldDesc* field, void* fieldBuf, void* dest, bool needConvert);
  virtual void* GetMappedFieldBuf(void* recBuf, TFieldDesc* field, uint16_t& dataType, int32_t& fieldLength,
                                  bool& hasParent, bool& isFixed, bool& isBlank, bool& nativeBuffer);
  virtual void PutField(TFieldDesc* field, void* recBuf, const void* source, bool needConvert = false,
                        bool isDatabaseValue = false);
  virtual void PutFieldData(TFieldDesc* field, void* fieldBuf, const void* source, bool needConvert = false,
                            bool isDatabaseValue = false);
  virtual bool GetNull(TFieldDesc* field, void* recBuf);
  virtual void SetNull(TFieldDesc* field, void* recBuf, bool value);
  virtual bool GetChanged(TFieldDesc* /*field*/, void* /*recBuf*/) { return false; }
  virtual void SetChanged(TFieldDesc* /*field*/, void* /*recBuf*/, bool /*value*/) {}
  virtual void GetDataAsVariant(const void* dataBuf, uint16_t dataType, uint16_t subDataType, int32_t fieldLength,
                                bool hasParent, bool isFixed, Variant& value, bool useRollback);
  virtual void GetFieldAsVariant(TFieldDesc* field, void* recBuf, Variant& value, bool useRollback = false);
  virtual void GetMappedFieldAsVariant(TFieldDesc* field, void* recBuf, Variant& value, bool useRollback = false,
                                       bool flatRecBuf = false);
  virtual void PutDataAsVariant(void* dataBuf, uint16_t dataType, int32_t dataSize, int32_t len, int32_t scale,
                                bool hasParent, const Variant& value, bool isDatabaseValue);
  virtual void PutFieldAsVariant(TFieldDesc* field, void* recBuf, const Variant& value, bool isDatabaseValue = false);
  virtual bool FieldListDependsOnParams() { return false; }
  virtual void InitRecord(void* recBuf);
  virtual void GetRecord(void* recBuf);
  virtual void GetNextRecord(void* recBuf);
  virtual void GetPriorRecord(void* recBuf);
  virtual void PutRecord(void* recBuf);
  virtual void AppendRecord(void* recBuf);
  virtual void InsertRecord(void* recBuf);
  virtual void UpdateRecord(void* recBuf);
  virtual void DeleteRecord();
  virtual void EditRecord(void* recBuf);
  virtual void PostRecord(void* recBuf);
  virtual void CancelRecord(void* recBuf);
  virtual void CreateComplexField(void* recBuf, TFieldDesc* field);
  virtual void FreeComplexField(void* recBuf, TFieldDesc* field);
  virtual void CopyComplexField(void* source, void* dest, TFieldDesc* field);
  virtual void AddRef(void* /*recBuf*/) {}
  virtual void ReleaseRef(void* /*recBuf*/, bool /*isResync*/, bool /*withBlob*/) {}
  virtual void SetToBegin() {
    FBOF = true;
    FEOF = false;
  }
  virtual void SetToEnd() {
    FEOF = true;
    FBOF = false;
  }
  virtual void GetBookmark(TRecBookmark* bookmark);
  virtual void SetToBookmark(TRecBookmark* bookmark);
  virtual bool BookmarkValid(TRecBookmark* bookmark);
  virtual int CompareBookmarks(TRecBookmark* bookmark1, TRecBookmark* bookmark2);
  virtual bool NeedGetRecordAfterGotoBookmark() { return false; }
  virtual TItemStatus GetUpdateStatus() { return isUnmodified; }
  virtual TUpdateRecAction GetUpdateResult() { return urNone; }
  virtual bool HasUpdatedOrDeletedRecords() { return false; }
  virtual void SetCacheRecBuf(void* newBuf, void* oldBuf) {
    FNewCacheRecBuf = newBuf;
    FOldCacheRecBuf = oldBuf;
  }
  virtual void ApplyUpdates(TUpdateRecKinds /*kinds*/) {}
  virtual void CommitUpdates() {}
  virtual void CancelUpdates() {}
  virtual void RestoreUpdates() {}
  virtual void RevertRecord() {}
  virtual void ApplyRecord(TUpdateRecKind kind, TUpdateRecAction& action, bool lastItem);
  virtual void GetOldRecord(void* /*recBuf*/) {}
  virtual void FilterUpdated() {}
  virtual TCompareOptions GetSortOptions(const TSortColumn& sortColumn);
  // The filter condition object of this record set (the filter module
  // provides it); nil when filters are not supported.
  virtual std::unique_ptr<TConditionBase> CreateFilterCondition() { return nullptr; }

  // ---- date forms ----
  static void GetDateFromBuf(const void* buf, void* date, bool hasParent, TDateFormat format);
  static void PutDateToBuf(void* buf, const void* date, bool hasParent, TDateFormat format);
  // Rounds to scale decimal places, half away from zero.
  static double RoundToScale(double value, int32_t scale);

  // ---- non-virtual operations ----
  void Open();
  void Close();
  TFieldDesc* CreateFieldDesc();
  TFieldDesc* FindField(UStringView name) const { return FFields.FindField(name); }
  TFieldDesc* FieldByName(UStringView name) const { return FFields.FieldByName(name); }
  bool HasFields(std::initializer_list<uint16_t> fieldTypes) const;
  bool IsEqualDataType(TFieldDesc* field1, TFieldDesc* field2) const;
  void CheckHasBlobFields();
  void CheckHasComplexFields();
  void LayoutCalcFields();
  void MakeFieldNamesUnique();
  void ExpandObjectFields(TObjectType* objectType, TFieldDesc* parentField);
  UString GetChildFieldPath(TFieldDesc* field, TFieldDesc*& topField);
  void PutChildField(TFieldDesc* field, void* recBuf, const void* value);

  void AllocRecBuf(void*& recBuf);
  void FreeRecBuf(void*& recBuf);
  void AppendBlankRecord();
  void CreateComplexFields(void* recBuf, bool withBlob);
  void AddRefComplexFields(void* recBuf, bool createBlob);
  void FreeComplexFields(void* recBuf, bool withBlob);
  void CopyComplexFields(void* source, void* dest, bool withBlob);
  bool GetNullByBlob(TFieldDesc* field, void* recBuf);
  void* GetFieldBuf(void* recBuf, TFieldDesc* field, uint16_t& dataType, bool& isBlank, bool& nativeBuffer);
  // The unmapped slot of a field (child fields through their object).
  TFieldSlot FieldSlot(TFieldDesc* field, void* recBuf);
  // GetMappedFieldBuf with the temporary buffer held.
  TFieldSlot MappedSlot(void* recBuf, TFieldDesc* field, uint16_t& dataType, int32_t& fieldLength, bool& hasParent,
                        bool& isFixed, bool& isBlank);
  void DoAfterApplyUpdates() {
    if (FAfterApplyUpdates) FAfterApplyUpdates();
  }
  void CheckConstraint(TFieldDesc* field, void* recBuf, const void* valuePtr, TConstraintBase* constraint);
  void CheckConstraints(void* recBuf, TCRObjectList<TConstraintBase>* constraints);
  int CompareFieldValue(const void* valuePtr, uint16_t valueType, TFieldDesc* field, void* recBuf,
                        TCompareOptions options, bool mapped = false);
  int CompareFields(void* recBuf1, void* recBuf2, TFieldDesc* field, TCompareOptions options, bool mapped = false);
  int CompareBinary(const void* buf1, int64_t len1, const void* buf2, int64_t len2, TCompareOptions options);
  static int CompareBcd(const TBcd& bcd1, const TBcd& bcd2);
  int CompareVariants(const Variant& key, const Variant& field, TCompareOptions options);

  // BLOB fields. Sizes and positions are 64-bit; TrueUnicode is the
  // caller's form (UTF-16 when true).
  TBlob* GetBlob(TFieldDesc* field, void* recBuf);
  void SetBlob(TFieldDesc* field, void* recBuf, TBlob* blob);
  TBlob* GetFieldObject(TFieldDesc* field, void* recBuf);
  int64_t ReadBlob(TBlob* blob, int64_t position, int64_t count, void* dest, bool fromRollback, bool trueUnicode);
  int64_t ReadBlob(TFieldDesc* field, void* recBuf, int64_t position, int64_t count, void* dest, bool fromRollback,
                   bool trueUnicode);
  void WriteBlob(TBlob* blob, int64_t position, int64_t count, const void* source, bool trueUnicode);
  void WriteBlob(TFieldDesc* field, void* recBuf, int64_t position, int64_t count, const void* source,
                 bool trueUnicode);
  int64_t TruncateBlob(TBlob* blob, int64_t size, bool trueUnicode);
  int64_t TruncateBlob(TFieldDesc* field, void* recBuf, int64_t size, bool trueUnicode);
  int64_t GetBlobSize(TBlob* blob, bool fromRollback, bool trueUnicode);
  int64_t GetBlobSize(TFieldDesc* field, void* recBuf, bool fromRollback, bool trueUnicode);
  void SetBlobSize(TBlob* blob, int64_t newSize, bool fromRollback, bool trueUnicode);
  void SetBlobSize(TFieldDesc* field, void* recBuf, int64_t newSize, bool fromRollback, bool trueUnicode);
  static int64_t BlobPositionToUni(TBlob* blob, int64_t position);
  static int64_t BlobPositionToAnsi(TBlob* blob, int64_t position);

  void SetCachedUpdates(bool value);
  UString GetFilterText() const;
  // The filter condition's parsed expression; nil without one.
  TExpressionNode* GetFilterExpression() const;
  bool IsFiltered() const;

  // Text copies that turn lone LF into CR LF (dest holds destLen units + NUL).
  static void CopyTextConvertEOL(const char* source, int32_t sourceLen, char* dest, int32_t destLen);
  static void CopyWideTextConvertEOL(const char16_t* source, int32_t sourceLen, char16_t* dest, int32_t destLen);

  // True while the set reads rows for a call under way that does not work
  // on it (a provider's reader taking the rest of its result before another
  // statement runs). A call made meanwhile (from a callback of that call)
  // must not close, prepare, fetch or change it: they refuse.
  bool Busy() const noexcept { return FBusy; }
  // The count of calls that work on the set, kept by what hands it out (a
  // reader's handle): raised too while the set is busy, so that the holder
  // sees it in use. Null: none.
  void ShareUseCount(uint32_t* count) noexcept { FUseCount = count; }

  // ---- state ----
  bool FActive = false;
  bool FPrepared = false;
  bool FCachedUpdates = false;
  bool FLocalUpdate = false;
  bool FInCacheProcessing = false;
  void* FNewCacheRecBuf = nullptr;
  void* FOldCacheRecBuf = nullptr;
  TOnModifyRecord FOnAppend, FOnDelete, FOnUpdate;
  TOnApplyRecord FOnApplyRecord;
  TOnModifyRecord FOnCacheChanged, FOnCacheApplied, FOnCacheCanceled, FAfterApplyUpdates;
  bool FAutoInitFields = true;
  bool FTrimFixedChar = false;
  bool FTrimVarChar = false;
  TOnFieldsChanged FOnFieldsChanged;
  TFilterFunc FFilterFunc, FFilterMDFunc, FFilterRangeFunc;
  bool FFilterCaseInsensitive = false;
  bool FFilterNoPartialCompare = false;
  TItemTypes FFilterItemTypes = 0;
  bool FFilterUseRollBack = false;
  std::unique_ptr<TConditionBase> FFilterCondition;
  TCRObjectList<TConstraintBase> FConstraints;
  TCRObjectList<TConstraintBase> FFieldConstraints;
  bool FHasBlobFields = false;
  bool FHasComplexFields = false;
  bool FSparseArrays = false;
  TOnGetCachedFields FOnGetCachedFields;
  TOnGetCachedBuffer FOnGetCachedBuffer;
  int32_t FDataSize = 0;
  int32_t FRecordSize = 0;
  int32_t FCalcDataSize = 0;
  int32_t FCalcRecordSize = 0;
  void* FilterRecBuf = nullptr;
  std::unique_ptr<TStringHeap> FStringHeap;
  // The values of BLOB, memo and wide-memo fields are kept whole in the
  // string heap (MemHeapBlob.h), not in BLOB objects: for a record set that
  // is only read (set before it is opened). Such values are read through
  // GetNull, GetBlobSize, ReadBlob and the variant and comparison roads;
  // nothing writes them but the fetch.
  bool FBlobsInHeap = false;
  bool BlobsInHeapOf(uint16_t dataType) const noexcept {
    return FBlobsInHeap && (dataType == fdtBlob || dataType == fdtMemo || dataType == fdtWideMemo);
  }
  bool BlobInHeap(const TFieldDesc* field) const noexcept { return BlobsInHeapOf(field->DataType()); }
  // BLOB values of the records are carved from here (made on first use).
  TValueArena* ValueArena() {
    if (!FValueArena) FValueArena = std::make_unique<TValueArena>();
    return FValueArena.get();
  }
  bool FSetEmptyStrToNull = false;
  bool FRequireEmptyStrToNull = false;
  int32_t FRecordNoOffset = 0;
  int32_t FRecordCount = 0;
  bool FBOF = true;
  bool FEOF = true;
  TFieldDescs FFields;

  // Byte offset of the null indicator of a field.
  int32_t IndicatorOffset(const TFieldDesc* field) const noexcept {
    return field->FFieldDescKind == fdkCalculated ? FRecordSize + FCalcDataSize + field->FActualFieldNo - 1
                                                  : FDataSize + field->FFieldNo - 1;
  }

protected:
  std::unique_ptr<TValueArena> FValueArena;
  bool FBusy = false;
  uint32_t* FUseCount = nullptr;
  void CheckNotBusy() const {
    if (FBusy) [[unlikely]]
      RaiseBusy();
  }
  [[noreturn]] static void RaiseBusy();
  // Marks the set busy for the scope's life.
  class TBusyScope {
  public:
    explicit TBusyScope(TData& data) noexcept : FData(data), FCount(data.FUseCount) {
      data.FBusy = true;
      if (FCount) ++*FCount;
    }
    ~TBusyScope() {
      FData.FBusy = false;
      if (FCount) --*FCount;
    }
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;

  private:
    TData& FData;
    uint32_t* FCount;
  };
  [[noreturn]] void AbstractError(const char* operation) const;
  void* GetComplexObjectSlot(void* recBuf, TFieldDesc* field);
  bool TrimFor(TFieldDesc* field) const noexcept { return field->FFixed ? FTrimFixedChar : FTrimVarChar; }

private:
  UString FieldValueAsWide(const void* value, uint16_t type, int32_t length, bool trim);
  AnsiString FieldValueAsAnsi(const void* value, uint16_t type, int32_t length, bool trim);
};

}  // namespace kw
