// Server error objects and the old text form of errors.
#include <gtest/gtest.h>

#include <memory>

#include "PostgreSql/Protocol/PgError.h"

using namespace kw;

TEST(PgError, CodesAndFatality) {
  EPgError e(TPgSeverity::sError, u"42P01", u"no table", u"", u"", u"", u"", u"", 15, 0);
  EXPECT_EQ(e.ErrorCode(), 0);
  EXPECT_EQ(e.SqlState(), u"42P01");
  EXPECT_EQ(e.Position(), 15);
  EXPECT_FALSE(e.IsFatalError());
  EPgError auth(TPgSeverity::sFatal, u"28000", u"refused", u"", u"", u"", u"", u"", 0, 0);
  EXPECT_EQ(auth.ErrorCode(), 28000);
  EXPECT_TRUE(auth.IsFatalError());
  EPgError sys(TPgSeverity::sFatal, 104, u"reset");
  EXPECT_EQ(sys.SqlState(), u"104");
  EXPECT_TRUE(EPgError(TPgSeverity::sPanic, u"x").IsFatalError());
}

TEST(PgError, OldStyleText) {
  struct {
    const char16_t* text;
    TPgSeverity severity;
    const char16_t* message;
  } const cases[] = {
      {u"FATAL:  unsupported frontend protocol 2.0: server supports 3.0 to 3.0\n", TPgSeverity::sFatal,
       u"unsupported frontend protocol 2.0: server supports 3.0 to 3.0"},
      {u"ERROR:  relation \"x\" does not exist\n", TPgSeverity::sError, u"relation \"x\" does not exist"},
      {u"  no colon at all \n", TPgSeverity::sError, u"no colon at all"},
      {u"FEHLER: nicht gefunden", TPgSeverity::sUnknown, u"nicht gefunden"},
      {u"NOTICE: hello", TPgSeverity::sNotice, u"hello"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<EPgError> e(ParseOldStyleError(c.text));
    EXPECT_EQ(e->Severity(), c.severity);
    EXPECT_EQ(e->Message(), c.message);
  }
}
