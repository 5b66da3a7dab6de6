/*
 * Tests the simple loader, which reads a table's columns with a SELECT that returns no rows and
 * inserts rows one at a time through a parameterised INSERT. Data is put per column and row:
 * putting a later row sends the pending one, DoLoad sends the last, and Finish ends the load. A
 * recording command logs each insert with its parameter values, so the tests compare the values
 * each row carried, including objects the loader must keep alive.
 */
#include <gtest/gtest.h>

#include "Common/Provider/CRLoader.h"
#include "Common/RowStore/MemBlob.h"
#include "Common/Provider/CRGenerator.h"
#include "support/CRFakes.h"

using namespace kw;
using namespace kwtest;

namespace {

// Records every INSERT with its parameter values.
struct RecordingCommand : FakeCommand {
  // Logs the SQL followed by each parameter, without running anything: object values as "object",
  // empty or null ones as "null", and others as their string form.
  void Execute() override {
    std::string row = Utf16ToUtf8(GetSQL());
    for (const auto& p : *GetParams()) {
      Variant v = p->GetValue();
      if (v.VarType() == varByRef)
        row += " object";
      else
        row += v.IsEmptyOrNull() ? std::string(" null") : " " + Utf16ToUtf8(v.AsString());
    }
    FakeLog().push_back(row);
  }
};

// Builds its inserts on the recording command.
struct Loader : TCRSimpleLoader {
  void CreateCommand() override { FCommand = CRCreate<RecordingCommand>(); }
};

struct Fixture {
  std::unique_ptr<FakeConnection> conn = CRCreate<FakeConnection>();
  std::unique_ptr<Loader> loader = CRCreate<Loader>();
  Fixture() {
    // Four fields; the last member of each entry marks Stamp read-only, so by default Stamp is
    // left out of the columns. Name has size 20.
    FakeRecordSet::Layout() = {{u"ID", fdtInt32, 0, false},
                               {u"Name", fdtString, 20, false},
                               {u"Stamp", fdtInt64, 0, true},
                               {u"Price", fdtFloat, 0, false}};
    conn->Connect(UString());
    loader->SetConnection(conn.get());
    loader->FTableName = u"Items";
    FakeLog().clear();
  }
};

std::string ColumnNames(TCRLoader& l) {
  std::string s;
  for (const auto& c : l.Columns()) s += (s.empty() ? "" : ",") + Utf16ToUtf8(c->FName);
  return s;
}

}  // namespace

TEST(CRLoader, ColumnsComeFromTheTable) {
  Fixture f;
  f.loader->CreateColumns();
  EXPECT_EQ(ColumnNames(*f.loader), "ID,Name,Price");  // the read-only field is left out
  // Lookup by name ignores case.
  TCRLoaderColumn* name = f.loader->Columns().GetColumnByName(u"NAME");
  EXPECT_EQ(name->FSize, 20);
  EXPECT_EQ(name->FDataType, fdtString);
  EXPECT_EQ(f.loader->Columns().GetColumnIndexByName(u"price"), 2);
  EXPECT_EQ(f.loader->Columns().FindColumnByName(u"nope"), nullptr);
  try {
    f.loader->Columns().GetColumnByName(u"nope");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid column name");
  }
  f.loader->FSkipReadOnlyFieldDescs = false;
  f.loader->CreateColumns();
  EXPECT_EQ(ColumnNames(*f.loader), "ID,Name,Stamp,Price");
  // Columns added by the owner get their field numbers by name.
  f.loader->Columns().Clear();
  auto c = std::make_unique<TCRLoaderColumn>();
  c->FName = u"price";
  f.loader->Columns().Add(std::move(c));
  f.loader->CheckColumnsInfo();
  // The field number counts layout positions from 1: Price is the fourth field, so its number is
  // 4.
  EXPECT_EQ(f.loader->Columns().GetColumn(0)->FActualFieldNo, 4);
}

// Empty and blank table names are refused by each step. Any other name goes into the column query
// as one double-quoted identifier, while a plain name like Items stays unquoted.
TEST(CRLoader, TableNameIsCheckedAndNeverChangesTheStatement) {
  Fixture f;
  for (const char16_t* blank : {u"", u"   "}) {
    f.loader->FTableName = blank;
    for (auto op : {+[](TCRSimpleLoader& l) { l.Prepare(); }, +[](TCRSimpleLoader& l) { l.CreateColumns(); },
                    +[](TCRSimpleLoader& l) { l.CheckColumnsInfo(); }}) {
      try {
        op(*f.loader);
        FAIL();
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "TableName must be defined");
      }
    }
  }
  f.loader->FTableName = u"t; DROP TABLE x";
  f.loader->CreateColumns();
  EXPECT_EQ(JoinLog(), "exec SELECT * FROM \"t; DROP TABLE x\" WHERE 1=0");
}

// Row numbers start at 1 and only move forward, and columns start at 0. Putting row 2 sends row 1,
// and with blank values on, the columns not put for row 2 go as null.
TEST(CRLoader, SimpleLoaderInsertsRowByRow) {
  Fixture f;
  f.loader->CreateColumns();
  try {
    f.loader->PutColumnData(0, 1, Variant(int32_t(1)));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The PutColumnData method must be called from the OnPutData event only");
  }
  f.loader->Prepare();
  // The column list follows CreateColumns, so the read-only Stamp is absent.
  EXPECT_EQ(f.loader->GetCommand()->GetSQL(), u"INSERT INTO Items(ID,Name,Price) VALUES (?,?,?)");
  f.loader->PutColumnData(0, 1, Variant(int32_t(1)));
  f.loader->PutColumnData(1, 1, Variant(u"a"));
  f.loader->PutColumnData(2, 1, Variant(2.5));
  for (auto [col, row, msg] : {std::tuple{0, 3, "Invalid row number"}, std::tuple{3, 1, "Invalid column number"},
                               std::tuple{-1, 1, "Invalid column number"}, std::tuple{0, 0, "Invalid row number"}}) {
    try {
      f.loader->PutColumnData(col, row, Variant(int32_t(0)));
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  }
  f.loader->PutColumnData(0, 2, Variant(int32_t(2)));  // row 1 goes out now
  // Row 1 has already gone out, so going back to it fails.
  EXPECT_THROW(f.loader->PutColumnData(0, 1, Variant(int32_t(9))), Exception);
  f.loader->DoLoad();
  f.loader->DiscardRow();  // already loaded: nothing changes
  EXPECT_EQ(f.loader->GetLastRow(), 1);
  f.loader->Finish();
  EXPECT_EQ(JoinLog(),
            "exec SELECT * FROM Items WHERE 1=0;"
            "INSERT INTO Items(ID,Name,Price) VALUES (?,?,?) 1 a 2.5;"
            "INSERT INTO Items(ID,Name,Price) VALUES (?,?,?) 2 null null");
  EXPECT_EQ(f.loader->GetLastRow(), -1);
}

// Without blank values, row 2 reuses row 1's Name; Price was never put and stays null, and the
// discarded row 3 is never sent.
TEST(CRLoader, BlankValuesSwitchAndQuotedNames) {
  Fixture f;
  f.loader->CreateColumns();
  f.loader->SetProp(propUseBlankValues, Variant(false));
  f.loader->SetProp(propQuoteNames, Variant(true));
  Variant v;
  f.loader->GetProp(propQuoteNames, v);
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_THROW(f.loader->SetProp(propFetchAll, Variant(true)), EAssertionFailed);
  f.loader->Prepare();
  EXPECT_EQ(f.loader->GetCommand()->GetSQL(), u"INSERT INTO Items(\"ID\",\"Name\",\"Price\") VALUES (?,?,?)");
  FakeLog().clear();
  f.loader->PutColumnData(0, 1, Variant(int32_t(1)));
  f.loader->PutColumnData(1, 1, Variant(u"a"));
  f.loader->PutColumnData(0, 2, Variant(int32_t(2)));
  f.loader->PutColumnData(0, 3, Variant(int32_t(3)));
  f.loader->DiscardRow();  // row 3 is dropped before it is loaded
  f.loader->DoLoad();
  EXPECT_EQ(JoinLog(),
            "INSERT INTO Items(\"ID\",\"Name\",\"Price\") VALUES (?,?,?) 1 a null;"
            "INSERT INTO Items(\"ID\",\"Name\",\"Price\") VALUES (?,?,?) 2 a null");
}

// While the row is pending, the loader holds its own reference, so the count is 2. After the load
// it drops back to the caller's 1, which the caller then releases.
TEST(CRLoader, SharedObjectValuesAreHeldUntilTheRowIsLoaded) {
  Fixture f;
  f.loader->CreateColumns();
  f.loader->Prepare();
  auto* blob = new TBlob();
  f.loader->PutColumnData(1, 1, blob->ToVariant());
  EXPECT_EQ(blob->RefCount(), 2);
  f.loader->DoLoad();
  EXPECT_EQ(blob->RefCount(), 1);
  blob->Release();
}

// Without blank values a column not put for a row keeps the previous
// row's value, an object value too: the loader holds its reference until
// the value is replaced or the loader is done, and the caller may let go
// of its own at once (the sanitizer build checks the object's life).
TEST(CRLoader, ObjectValuesCarryOverWithoutBlankValues) {
  Fixture f;
  f.loader->CreateColumns();
  f.loader->SetProp(propUseBlankValues, Variant(false));
  f.loader->Prepare();
  FakeLog().clear();
  int destroyed = 0;
  struct Counted : TBlob {
    int* destroyed;
    explicit Counted(int* d) : destroyed(d) {}
    ~Counted() override { ++*destroyed; }
  };
  // destroyed counts freed objects: it reaches 1 when the second object replaces the first, 2 once
  // text replaces the second, 3 at Finish, and 4 when the loader is destroyed.
  auto* first = new Counted(&destroyed);
  f.loader->PutColumnData(1, 1, first->ToVariant());
  first->Release();  // the loader's reference keeps it
  f.loader->PutColumnData(0, 1, Variant(int32_t(1)));
  f.loader->PutColumnData(0, 2, Variant(int32_t(2)));  // row 1 goes out; column 1 not put for row 2
  f.loader->PutColumnData(0, 3, Variant(int32_t(3)));  // row 2 goes out with row 1's object
  EXPECT_EQ(destroyed, 0);
  auto* second = new Counted(&destroyed);
  f.loader->PutColumnData(1, 3, second->ToVariant());  // replaces the first object
  second->Release();
  EXPECT_EQ(destroyed, 1);
  // Putting again the object that the loader alone holds must keep it alive until the plain value
  // replaces it.
  f.loader->PutColumnData(1, 3, second->ToVariant());  // the same object again
  f.loader->PutColumnData(1, 3, Variant(u"text"));     // a plain value replaces it
  EXPECT_EQ(destroyed, 2);
  f.loader->DoLoad();
  EXPECT_EQ(JoinLog(),
            "INSERT INTO Items(ID,Name,Price) VALUES (?,?,?) 1 object null;"
            "INSERT INTO Items(ID,Name,Price) VALUES (?,?,?) 2 object null;"
            "INSERT INTO Items(ID,Name,Price) VALUES (?,?,?) 3 text null");
  // Held until the loader is finished (or destroyed).
  auto* third = new Counted(&destroyed);
  f.loader->PutColumnData(1, 4, third->ToVariant());
  third->Release();
  f.loader->DoLoad();
  EXPECT_EQ(destroyed, 2);
  f.loader->Finish();
  EXPECT_EQ(destroyed, 3);
  auto* fourth = new Counted(&destroyed);
  f.loader->Prepare();
  f.loader->PutColumnData(1, 1, fourth->ToVariant());
  fourth->Release();
  f.loader.reset();
  EXPECT_EQ(destroyed, 4);
}

// TSmartFetchInfo keeps its own clone of the generator, of the same derived type, and starts with
// no parameter info. The base generator supports neither record-count SQL nor cloning.
TEST(CRLoader, GeneratorBaseAndFailOver) {
  struct Gen : TSQLGenerator {
    std::unique_ptr<TSQLGenerator> CloneGenerator() override { return std::make_unique<Gen>(); }
  } gen;
  TSmartFetchInfo info(gen);
  EXPECT_NE(info.FSQLGenerator.get(), &gen);
  EXPECT_NE(dynamic_cast<Gen*>(info.FSQLGenerator.get()), nullptr);
  EXPECT_EQ(info.FParamsInfo->Count(), 0);
  EXPECT_THROW(gen.GenerateRecCountSQL(false), ENotSupportedError);
  EXPECT_THROW(TSQLGenerator().CloneGenerator(), ENotSupportedError);

  // EFailOver keeps the given cause and carries an empty message.
  EFailOver e(clOpen);
  EXPECT_EQ(e.FConnLostCause, clOpen);
  EXPECT_TRUE(e.Message().empty());
}
