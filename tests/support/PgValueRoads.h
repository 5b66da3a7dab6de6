// Both value roads through the protocol client and the value converters, as
// the provider runs them: a column read on the simple-query road (text form)
// and on the extended road (binary form), and a parameter written as a
// literal into the SQL text and bound in binary form.
//
//   auto p = kwtest::ConnectPg();
//   kw::TPgValueContext ctx;
//   kwtest::FillContext(*p, ctx);
//   kwtest::ValueRoads roads(*p, ctx);
//   kwtest::RoadValue t = roads.Text(u"SELECT 1.5::numeric"), b = roads.Binary(u"SELECT 1.5::numeric");
//   EXPECT_EQ(t.AsDouble(), b.AsDouble());
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FMTBcd.h"
#include "Platform/Variant.h"
#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "PostgreSql/Values/PgValueContext.h"

namespace kwtest {

// A protocol connection to the test cluster (role kw_trust by default).
std::unique_ptr<kw::TPgSQLProtocol30> ConnectPg(const char* user = "kw_trust");
// Fills the settings record as the provider's connection does after
// connecting: protocol, server version, integer_datetimes, bytea_output and
// UseUnicode for a UTF8 client encoding.
void FillContext(kw::TPgSQLProtocol30& protocol, kw::TPgValueContext& context);

// One value as a road left it in its record slot.
struct RoadValue {
  bool isNull = false;
  std::string error;           // the converter's or the server's message; empty on success
  kw::TPgDetectedType type;    // the detection the slot was made for
  int32_t typeOid = 0;         // the column's type as the server described it
  std::vector<uint8_t> slot;   // the slot's bytes (flat kinds; the buffer of heap strings)
  std::string blob;            // BLOB kinds: the value's bytes (UTF-16 bytes for wide memos)
  bool guardsIntact = true;    // nothing was written around the slot
  int32_t largeObjectOid = 0;  // fdtPgLargeObject: the OID set on the slot's object

  bool Ok() const { return error.empty(); }
  double AsDouble() const;
  int64_t AsInt64() const;  // by the slot's integer width
  uint16_t AsWord() const;
  kw::TBcd AsBcd() const;
  std::string AsAnsi() const;     // 8-bit text up to its 0 byte
  std::u16string AsWide() const;  // UTF-16 text up to its 0
  std::string AsUtf8() const;     // either text kind as UTF-8, or the memo's text
  // A readable form for failure messages.
  std::string Describe() const;
};

// Is a road's outcome for the same value the same (value, null flag, error)?
bool SameOutcome(const RoadValue& a, const RoadValue& b);

class ValueRoads {
public:
  ValueRoads(kw::TPgSQLProtocol30& protocol, kw::TPgValueContext& context);

  // Detection switches of the record set (defaults as the record set has them).
  kw::TPgDetectFlags flags;
  // True: the extended road asks every column in binary; false: it asks text
  // where the provider would (varchar, name, "char", bit, uuid, unknown).
  bool allBinary = false;
  // Fixed-length text is trimmed.
  bool trimFixedChar = false;

  // The first column of the first row of sql, on each road. A converter's
  // refusal comes back in error; the connection stays usable.
  RoadValue Text(const kw::UString& sql);
  RoadValue Binary(const kw::UString& sql);

  // A parameter: sql holds $1. The literal road writes the value into the
  // SQL text (TPgTextConverter.ValueToText); the bind road sends it in the
  // format the provider would (TPgBinaryConverter.WriteValue) with the type
  // detected from the server's parameter description. Both return the first
  // value of the result as the server's text ("<null>" for NULL), or
  // "error: ..." when the converter or the server refused it.
  std::string Literal(const kw::Variant& value, uint16_t dataType, uint16_t subDataType, const kw::UString& sql);
  std::string Bound(const kw::Variant& value, const kw::UString& sql);
  // The literal text itself.
  std::string LiteralText(const kw::Variant& value, uint16_t dataType, uint16_t subDataType);

  // The format the provider asks for a column or parameter of this OID.
  int16_t FormatCode(int32_t typeOid, bool isColumn) const;

private:
  RoadValue Fetch(const kw::UString& sql, bool binary);

  kw::TPgSQLProtocol30& FProtocol;
  kw::TPgValueContext& FContext;
};

// A test with one session to the test cluster, its settings record filled
// and both roads; skipped without a cluster. The zone (TZ) a test sets is
// reset after it.
class PgSessionTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  // The server's raw text of the first value of sql.
  std::string Server(const std::string& sql);
  void SetClientTimeZone(const char* zone);

  std::unique_ptr<kw::TPgSQLProtocol30> p;
  kw::TPgValueContext ctx;
  std::unique_ptr<ValueRoads> roads;
};

}  // namespace kwtest
