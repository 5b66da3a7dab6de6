/*
 * Tests property error paths: the message and module that KW_UNKNOWN_PROP raises with, and the
 * range checks of enumeration properties on a connection, a transaction and a record set. Each
 * case pairs a setter with a reader, so one loop checks that accepted ordinals are stored and that
 * refused ones raise ERangeError and leave the stored value as it was.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Common/Provider/CRProps.h"
#include "support/CRFakes.h"

using namespace kw;

TEST(CRProps, UnknownIdNamesCallerAndId) {
  try {
    KW_UNKNOWN_PROP(4711);
    FAIL();
  } catch (const EAssertionFailed& e) {
    // rfind with position 0 tests for a prefix: the message begins with the id and " (".
    EXPECT_EQ(std::string(e.what()).rfind("4711 (", 0), 0u);
    // The module names the source file of the caller.
    EXPECT_NE(e.Module().find("CRProps_test"), std::string::npos);
  }
}

template <class T>
int32_t ReadProp(T& object, TPropId prop) {
  Variant v;
  object.GetProp(prop, v);
  return v.AsInteger();
}

// Enumeration properties take their ordinals only: a value outside the
// enumeration raises and the setting keeps its value, on every class.
TEST(CRProps, EnumerationValuesOutsideTheirRangeAreRefused) {
  auto conn = kw::CRCreate<kwtest::FakeConnection>();
  auto tx = kw::CRCreate<kwtest::FakeTransaction>();
  auto rs = kw::CRCreate<kwtest::FakeRecordSet>();
  struct Case {
    const char* what;
    TPropId prop;
    int32_t high;
    std::function<bool(TPropId, const Variant&)> set;
    std::function<int32_t()> get;
  } cases[] = {
      {"connection isolation", propIsolationLevel, ilCustom,
       [&](TPropId p, const Variant& v) { return conn->SetProp(p, v); },
       [&] { return static_cast<int32_t>(conn->FIsolationLevel); }},
      {"transaction isolation", propIsolationLevel, ilCustom,
       [&](TPropId p, const Variant& v) { return tx->SetProp(p, v); },
       [&] { return ReadProp(*tx, propIsolationLevel); }},
      {"default sort type", propDefaultSortType, stBinary,
       [&](TPropId p, const Variant& v) { return conn->SetProp(p, v); }, [&] { return conn->FDefaultSortType; }},
      {"field origins", propFieldOrigins, foTableAliasAndField,
       [&](TPropId p, const Variant& v) { return rs->SetProp(p, v); }, [&] { return ReadProp(*rs, propFieldOrigins); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The highest ordinal, 0 and 1 are accepted; 1 is set last, so every later check expects 1 to
    // remain.
    for (int32_t ok : {c.high, 0, 1}) {
      EXPECT_TRUE(c.set(c.prop, Variant(ok)));
      EXPECT_EQ(c.get(), ok);
    }
    // One past the highest ordinal, -1, 99 and INT32_MIN are refused, with a message naming the
    // value.
    for (int32_t bad : {c.high + 1, -1, 99, INT32_MIN}) {
      try {
        c.set(c.prop, Variant(bad));
        ADD_FAILURE() << bad << " accepted";
      } catch (const ERangeError& e) {
        EXPECT_EQ(e.Message(), u"Value " + Utf8ToUtf16(std::to_string(bad)) + u" is out of range for this property");
      }
      EXPECT_EQ(c.get(), 1);
    }
    // A string has no ordinal and raises an Exception rather than a range error; the value still
    // stays 1.
    EXPECT_THROW(c.set(c.prop, Variant(u"x")), Exception);  // no ordinal at all
    EXPECT_EQ(c.get(), 1);
  }
}
