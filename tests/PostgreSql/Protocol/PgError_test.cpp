// Server error objects and the old text form of errors.
#include <gtest/gtest.h>

#include <memory>

#include "PostgreSql/Protocol/PgError.h"

using namespace kw;

TEST(PgError, CodesAndFatality) {
  // The code 42P01 holds a letter, so ErrorCode gives 0; the all-digit 28000 below gives 28000.
  EPgError e(TPgSeverity::sError, u"42P01", u"no table", u"", u"", u"", u"", u"", 15, 0);
  EXPECT_EQ(e.ErrorCode(), 0);
  EXPECT_EQ(e.SqlState(), u"42P01");
  EXPECT_EQ(e.Position(), 15);
  EXPECT_FALSE(e.IsFatalError());
  EPgError auth(TPgSeverity::sFatal, u"28000", u"refused", u"", u"", u"", u"", u"", 0, 0);
  EXPECT_EQ(auth.ErrorCode(), 28000);
  EXPECT_TRUE(auth.IsFatalError());
  // A system error number stands in SqlState as its decimal text and makes a transport error (see
  // KindsTellServerFromTransport).
  EPgError sys(TPgSeverity::sFatal, 104, u"reset");
  EXPECT_EQ(sys.SqlState(), u"104");
  EXPECT_TRUE(EPgError(TPgSeverity::sPanic, u"x").IsFatalError());
}

TEST(PgError, OldStyleText) {
  // Each old-style text is a severity word, a colon and the message. An unknown word such as
  // FEHLER gives sUnknown. A text without a colon is an error whose message is the trimmed text.
  // An empty message is replaced by a fixed one that names the severity word when there is one.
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
      {u"ERROR:  \n", TPgSeverity::sError, u"The server reported an error without a message (severity ERROR)"},
      {u"  ", TPgSeverity::sError, u"The server reported an error without a message"},
  };
  for (const auto& c : cases) {
    // Each result is dereferenced unchecked, so every text, even a blank one, must yield an error
    // object.
    std::unique_ptr<EPgError> e = ParseOldStyleError(c.text);
    EXPECT_EQ(e->Kind(), TPgErrorKind::ekServer);
    EXPECT_EQ(e->Severity(), c.severity);
    EXPECT_EQ(e->Message(), c.message);
  }
}

// Every field code of an ErrorResponse lands in its own field (codes from the
// protocol's error-field documentation); unknown codes are ignored.
TEST(PgError, EveryServerFieldIsKept) {
  TPgErrorFields f;
  const std::pair<char, const char16_t*> sent[] = {{'S', u"FEHLER"},
                                                   {'V', u"ERROR"},
                                                   {'C', u"23505"},
                                                   {'M', u"dup"},
                                                   {'D', u"Key (id)=(1)"},
                                                   {'H', u"hint"},
                                                   {'P', u"7"},
                                                   {'p', u"3"},
                                                   {'q', u"SELECT"},
                                                   {'W', u"PL/pgSQL"},
                                                   {'s', u"public"},
                                                   {'t', u"t1"},
                                                   {'c', u"id"},
                                                   {'d', u"posint"},
                                                   {'n', u"t1_pkey"},
                                                   {'F', u"nbtinsert.c"},
                                                   {'L', u"664"},
                                                   {'R', u"_bt_check_unique"},
                                                   {'Z', u"later field"}};
  // The unknown code 'Z' is passed like the others and must leave every checked field as the known
  // codes set it.
  for (const auto& [code, value] : sent) f.Set(code, value);
  EPgError e(f.Severity(), f);
  EXPECT_EQ(e.Kind(), TPgErrorKind::ekServer);
  EXPECT_TRUE(e.IsServerError());
  // 'V' says ERROR, so the severity is sError although 'S' holds the localized FEHLER, which
  // SeverityText keeps as sent.
  EXPECT_EQ(e.Severity(), TPgSeverity::sError);
  EXPECT_EQ(e.Fields().SeverityText, u"FEHLER");
  EXPECT_EQ(e.SqlState(), u"23505");
  EXPECT_EQ(e.ErrorCode(), 23505);
  EXPECT_EQ(e.Message(), u"dup");
  EXPECT_EQ(e.DetailMsg(), u"Key (id)=(1)");
  EXPECT_EQ(e.Hint(), u"hint");
  // 'P', 'p' and 'L' arrive as text and are read as the numbers 7, 3 and 664.
  EXPECT_EQ(e.Position(), 7);
  EXPECT_EQ(e.InternalPosition(), 3);
  EXPECT_EQ(e.InternalQuery(), u"SELECT");
  EXPECT_EQ(e.CallStack(), u"PL/pgSQL");
  EXPECT_EQ(e.SchemaName(), u"public");
  EXPECT_EQ(e.TableName(), u"t1");
  EXPECT_EQ(e.ColumnName(), u"id");
  EXPECT_EQ(e.DataTypeName(), u"posint");
  EXPECT_EQ(e.ConstraintName(), u"t1_pkey");
  EXPECT_EQ(e.FileName(), u"nbtinsert.c");
  EXPECT_EQ(e.LineNumber(), 664);
  EXPECT_EQ(e.ProcedureName(), u"_bt_check_unique");
}

// 'V' decides when present; without it an English 'S' word decides, and the cases read a localized
// 'S' as sError except with SQLSTATE 28000, which is sFatal.
TEST(PgError, SeverityFromTheFields) {
  struct {
    const char16_t *s, *v, *code;
    TPgSeverity severity;
  } const cases[] = {
      {u"ERROR", u"", u"42601", TPgSeverity::sError},
      {u"FATAL", u"", u"28P01", TPgSeverity::sFatal},
      {u"FEHLER", u"", u"42601", TPgSeverity::sError},              // localized word
      {u"FEHLER", u"", u"28000", TPgSeverity::sFatal},              // authorization refused
      {u"SCHWERWIEGEND", u"FATAL", u"57P01", TPgSeverity::sFatal},  // 'V' is never localized
      {u"HINWEIS", u"NOTICE", u"00000", TPgSeverity::sNotice},
      {u"PANIC", u"", u"XX000", TPgSeverity::sPanic},
  };
  for (const auto& c : cases) {
    TPgErrorFields f;
    f.Set('S', c.s);
    // An empty v means the case sends no 'V' field at all.
    if (*c.v) f.Set('V', c.v);
    f.Set('C', c.code);
    EXPECT_EQ(f.Severity(), c.severity) << Utf16ToUtf8(c.s);
  }
  TPgErrorFields junk;
  // 12x is not wholly a number and 99999999999 is refused as too large; both leave the field at 0.
  junk.Set('P', u"12x");
  junk.Set('L', u"99999999999");
  EXPECT_EQ(junk.Position, 0);
  EXPECT_EQ(junk.LineNumber, 0);
}

TEST(PgError, KindsTellServerFromTransport) {
  // A nonzero system error number makes a transport error; 0 on the next line gives none, so
  // SqlState stays empty.
  EXPECT_EQ(EPgError(TPgSeverity::sFatal, 104, u"reset").Kind(), TPgErrorKind::ekTransport);
  EXPECT_EQ(EPgError(TPgSeverity::sFatal, 0, u"closed").SqlState(), u"");  // no system error: no code
  // Severity and message alone make a client error.
  EXPECT_EQ(EPgError(TPgSeverity::sError, u"refused").Kind(), TPgErrorKind::ekClient);
  EXPECT_EQ(EPgError(TPgErrorKind::ekProtocol, TPgSeverity::sFatal, u"bad").Kind(), TPgErrorKind::ekProtocol);
  // A server SQLSTATE of five digits is not taken for a system error.
  EPgError server(TPgSeverity::sError, u"22012", u"division by zero", u"", u"", u"", u"", u"", 0, 0);
  // Built through the server constructor, the all-digit 22012 stays a server SQLSTATE and is not
  // read as a system error number.
  EXPECT_EQ(server.Kind(), TPgErrorKind::ekServer);
}
