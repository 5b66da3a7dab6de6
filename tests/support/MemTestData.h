// A record set over a declared field list, for row-store tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "Common/RowStore/MemData.h"

namespace kwtest {

// Named apart from MemTableFixture.h's field list: the row-store tests of one
// folder link into one executable.
struct SlotSpec {
  uint16_t type;
  uint16_t length = 0;
  kw::TFieldDescKind kind = kw::fdkData;
  uint16_t scale = 0;
  bool fixed = false;
  const char16_t* name = nullptr;
};
using FieldSpec = SlotSpec;

class TestData : public kw::TData {
public:
  TestData() = default;
  explicit TestData(std::vector<FieldSpec> specs) : FSpecs(std::move(specs)) {
    if (!FSpecs.empty()) InitFields();
  }
  TestData(std::initializer_list<FieldSpec> specs) : TestData(std::vector<FieldSpec>(specs)) {}
  void CreateFieldDescs() override {
    for (const auto& s : FSpecs) {
      kw::TFieldDesc* f = CreateFieldDesc();
      FFields.Add(f);
      f->SetDataType(s.type);
      f->FLength = s.length;
      f->FScale = s.scale;
      f->FFixed = s.fixed;
      f->FFieldDescKind = s.kind;
      f->FSize = GetBufferSize(s.type, s.length);
      f->FFieldNo = static_cast<uint16_t>(FFields.Count());
      f->FName = s.name ? kw::UString(s.name) : u"F" + kw::UString(1, static_cast<char16_t>(u'0' + FFields.Count()));
    }
  }
  kw::TFieldDesc* Field(int i) { return FFields.Items(i); }

  std::vector<FieldSpec> FSpecs;
};

// A record buffer with complex fields created, freed with them; placed at an
// odd address so that every slot is misaligned.
class Record {
public:
  explicit Record(kw::TData& data, bool withBlob = true, size_t shift = 1)
      : FData(data),
        FRaw(static_cast<uint8_t*>(std::malloc(data.FRecordSize + data.FCalcRecordSize + 16))),
        FBuf(FRaw + shift),
        FWithBlob(withBlob) {
    std::memset(FRaw, 0xAB, data.FRecordSize + data.FCalcRecordSize + 16);
    data.InitRecord(FBuf);
    std::memset(FBuf, 0, data.FRecordSize + data.FCalcRecordSize);
    for (auto& f : data.FFields) data.SetNull(f.get(), FBuf, true);
    data.CreateComplexFields(FBuf, withBlob);
  }
  ~Record() {
    FData.FreeComplexFields(FBuf, FWithBlob);
    std::free(FRaw);
  }
  void* Buf() const { return FBuf; }
  uint8_t* Bytes() const { return FBuf; }

private:
  kw::TData& FData;
  uint8_t* FRaw;
  uint8_t* FBuf;
  bool FWithBlob;
};

}  // namespace kwtest
