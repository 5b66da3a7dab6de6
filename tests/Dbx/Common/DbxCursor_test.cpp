// The data-type mapping between the row store's codes and the framework's,
// both directions, and the lengths columns report.
#include "Dbx/Common/DbxCursor.h"

#include <gtest/gtest.h>

#include "Common/RowStore/MemData.h"

using namespace kw;

TEST(DbxCursor, FrameworkTypesToInternalTypes) {
  const struct {
    int32_t Type, Sub;
    uint16_t Internal;
  } cases[] = {
      {DBXTypeString, 0, fdtString},
      {DBXTypeString, DBXSubTypeWide, fdtWideString},
      {DBXTypeDate, 0, fdtDate},
      {DBXTypeBlob, 0, fdtBlob},
      {DBXTypeBlob, DBXSubTypeMemo, fdtMemo},
      {DBXTypeBlob, DBXSubTypeWide, fdtWideMemo},
      {DBXTypeBoolean, 0, fdtBoolean},
      {DBXTypeInt16, 0, fdtInt16},
      // Unsigned types as internal types that hold their whole range.
      {DBXTypeUInt16, 0, fdtUInt16},
      {DBXTypeUInt8, 0, fdtInt16},
      {DBXTypeInt32, 0, fdtInt32},
      {DBXTypeUInt32, 0, fdtUInt32},
      {DBXTypeDouble, 0, fdtFloat},
      {DBXTypeDouble, DBXSubTypeMoney, fdtCurrency},
      {DBXTypeBcd, 0, fdtFMTBCD},
      {DBXTypeFmtBcd, 0, fdtFMTBCD},
      {DBXTypeBytes, 0, fdtBytes},
      {DBXTypeTime, 0, fdtTime},
      {DBXTypeDateTime, 0, fdtDateTime},
      {DBXTypeTimeStamp, 0, fdtDateTime},
      {DBXTypeVarBytes, 0, fdtVarBytes},
      {DBXTypeCursor, 0, fdtCursor},
      {DBXTypeInt64, 0, fdtInt64},
      {DBXTypeAdt, 0, fdtObject},
      {DBXTypeArray, 0, fdtArray},
      {DBXTypeRef, 0, fdtReference},
      {DBXTypeTable, 0, fdtTable},
      {DBXTypeWideString, 0, fdtWideString},
      {DBXTypeSingle, 0, fdtFloat},
      {DBXTypeInt8, 0, fdtInt8},
      {DBXTypeVariant, 0, fdtVariant},
  };
  for (const auto& c : cases) EXPECT_EQ(DbxToDataType(c.Type, c.Sub), c.Internal) << c.Type << "/" << c.Sub;
  for (int32_t bad : {0, 14, 16, 19, 30, 34, 36, 99}) {
    try {
      DbxToDataType(bad, 0);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), u"Unknown data type (" + Utf8ToUtf16(std::to_string(bad)) + u")");
    }
  }
}

TEST(DbxCursor, InternalTypesToFrameworkTypesByVersionAndSwitches) {
  const struct {
    uint16_t Internal;
    int32_t Version;
    bool Largeint;
    int32_t Type, Sub;
  } cases[] = {
      {fdtString, 230, false, DBXTypeString, 0},
      {fdtWideString, 230, false, DBXTypeWideString, DBXSubTypeWide},
      {fdtInt8, 230, false, DBXTypeInt8, 0},
      {fdtInt8, 120, false, DBXTypeInt16, 0},
      {fdtUInt8, 230, false, DBXTypeUInt8, 0},
      {fdtUInt8, 110, false, DBXTypeInt16, 0},
      {fdtSingle, 230, false, DBXTypeSingle, 0},
      {fdtSingle, 120, false, DBXTypeDouble, 0},
      {fdtInt64, 230, false, DBXTypeFmtBcd, 0},
      {fdtInt64, 230, true, DBXTypeInt64, 0},
      {fdtCurrency, 230, false, DBXTypeDouble, DBXSubTypeMoney},
      {fdtBCD, 230, false, DBXTypeFmtBcd, 0},
      {fdtFMTBCD, 230, false, DBXTypeBcd, 0},
      {fdtDateTime, 230, false, DBXTypeTimeStamp, 0},
      {fdtBlob, 230, false, DBXTypeBlob, DBXSubTypeBinary},
      {fdtMemo, 230, false, DBXTypeBlob, DBXSubTypeMemo},
      {fdtWideMemo, 230, false, DBXTypeBlob, DBXSubTypeWide},
      {fdtHeapVarBytes, 230, false, DBXTypeVarBytes, 0},
      {fdtCursor, 230, false, DBXTypeCursor, 0},
  };
  for (const auto& c : cases) {
    TMemSQLCursor cursor(c.Version);
    cursor.FEnableLargeint = c.Largeint;
    int32_t sub = -1;
    EXPECT_EQ(cursor.FromDataType(c.Internal, false, sub), c.Type) << c.Internal << " v" << c.Version;
    EXPECT_EQ(sub, c.Sub) << c.Internal;
  }
  TMemSQLCursor cursor(230);
  int32_t sub = 0;
  EXPECT_EQ(cursor.FromDataType(fdtString, true, sub), DBXTypeString);
  EXPECT_EQ(sub, DBXSubTypeFixed);
  EXPECT_THROW(cursor.FromDataType(fdtExtended, false, sub), EConvertError);
}

TEST(DbxCursor, ReportedLengthsAndPrecisions) {
  const struct {
    uint16_t Type;
    uint16_t Length;
    int32_t Version;
    int32_t ReportedLength, Precision;
  } cases[] = {
      {fdtString, 10, 230, 11, 10},
      {fdtString, 40000, 230, 32767, 32767},
      {fdtWideString, 10, 230, 11, 10},
      {fdtWideString, 32764, 230, 32765, 32764},
      {fdtWideString, 32765, 230, 32766, 32765},
      {fdtWideString, 40000, 230, 32766, 32765},
      {fdtVarBytes, 0, 230, 0, -1},
      {fdtVarBytes, 40000, 230, 40000, 32767},
      {fdtSingle, 0, 120, 8, 38},
      {fdtSingle, 0, 230, 4, 38},
      {fdtFMTBCD, 40, 230, 8, 32},
      {fdtDate, 0, 230, 4, 0},
      {fdtDateTime, 0, 230, 16, 0},
  };
  for (const auto& c : cases) {
    TFieldDesc f(&TDataClass::Instance());
    f.SetDataType(c.Type);
    f.FLength = c.Length;
    f.FSize = c.Type == fdtFMTBCD ? 8 : 0;
    // The statement cursor's precisions (types 3, 4, 27-29) are what a reader reports.
    struct TProbe : TCRSQLCursor {
      using TCRSQLCursor::TCRSQLCursor;
      void CreateProviderRecordSet(TCRSQLConnection*) override {}
    } probe(c.Version);
    EXPECT_EQ(probe.GetColLength(&f), c.ReportedLength) << c.Type << "/" << c.Length;
    if (c.Type != fdtSingle && c.Type != fdtDate && c.Type != fdtDateTime) {
      EXPECT_EQ(probe.GetColPrecision(&f), c.Precision) << c.Type << "/" << c.Length;
    }
  }
}
