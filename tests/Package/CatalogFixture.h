// The catalog the package's integration tests read and change: two schemas
// (one whose name needs quotes), a parent with a two-column key, a child
// with a foreign key ON DELETE CASCADE and descending, expression, INCLUDE
// and partial indexes, a view, functions with every argument mode and a
// procedure. Built and committed through the oracle's connection, so that
// the driver under test and the oracle see the same catalog; dropped when
// it goes.
#pragma once

#include <unistd.h>

#include "PqOracle.h"

namespace fwtest {

struct CatalogFixture {
  PqOracle& Pg;
  std::string A, B;  // schema names (B needs quotes)

  explicit CatalogFixture(PqOracle& pg)
      : Pg(pg), A("fwa_" + std::to_string(getpid())), B("Fw B" + std::to_string(getpid())) {
    Drop();
    std::string a = A, b = "\"" + B + "\"";
    for (const std::string& sql : {
             "CREATE SCHEMA " + a,
             "CREATE SCHEMA " + b,
             "CREATE TABLE " + a + ".parent (a int, b int, c text, PRIMARY KEY (a, b))",
             "CREATE TABLE " + a +
                 ".child (id serial PRIMARY KEY, pa int, pb int, note varchar(20) DEFAULT 'x' NOT NULL, "
                 "amount numeric(10,2), parent_id int REFERENCES " +
                 a + ".child (id), CONSTRAINT child_fk FOREIGN KEY (pa, pb) REFERENCES " + a +
                 ".parent (a, b) ON DELETE CASCADE DEFERRABLE, code varchar(10) DEFAULT '0')",
             "CREATE INDEX child_desc ON " + a + ".child (note DESC, pa)",
             "CREATE INDEX child_expr ON " + a + ".child (lower(note))",
             "CREATE UNIQUE INDEX child_incl ON " + a + ".child (pb) INCLUDE (amount)",
             "CREATE INDEX child_part ON " + a + ".child USING hash (amount) WHERE amount > 0",
             "ALTER TABLE " + a + ".child ADD CONSTRAINT child_uq UNIQUE (pa, id)",
             "CREATE INDEX child_code ON " + a + ".child (code)",
             "CREATE VIEW " + a + ".v AS SELECT id, note FROM " + a + ".child",
             "CREATE FUNCTION " + a + ".f_in(x int, y text) RETURNS int AS 'SELECT 1' LANGUAGE sql",
             "CREATE FUNCTION " + a + ".f_out(IN x int, OUT y int, INOUT z text) AS 'SELECT 1, ''a''' LANGUAGE sql",
             "CREATE FUNCTION " + a + ".f_tab(x int) RETURNS TABLE(r1 int, r2 text) AS 'SELECT 1, ''a''' LANGUAGE sql",
             "CREATE FUNCTION " + a + ".f_var(VARIADIC v int[]) RETURNS int AS 'SELECT 1' LANGUAGE sql",
             "CREATE PROCEDURE " + a + ".p(x int) AS 'SELECT 1' LANGUAGE sql",
             "CREATE TABLE " + b +
                 ".\"Mixed \"\"Table\"\"\" (\"Col One\" int PRIMARY KEY, \"order\" int, \"line\nbreak\" int)",
             "INSERT INTO " + a + ".parent VALUES (1, 1, 'p'), (2, 2, 'q')",
             "INSERT INTO " + a +
                 ".child (pa, pb, note, amount, parent_id) VALUES (1, 1, 'n1', 1.5, NULL), "
                 "(2, 2, 'n2', 2.5, 1)",
         })
      Pg.Run(sql);
  }
  ~CatalogFixture() {
    try {
      Drop();
    } catch (const dbxfw::TDBXError&) {
      // A test that fails midway still leaves the next one a clean start.
    }
  }
  CatalogFixture(const CatalogFixture&) = delete;
  CatalogFixture& operator=(const CatalogFixture&) = delete;

  void Drop() { Pg.Run("DROP SCHEMA IF EXISTS " + A + ", \"" + B + "\" CASCADE"); }

  dbxfw::UString UA() const { return dbxfw::ToUtf16(A); }
  dbxfw::UString UB() const { return dbxfw::ToUtf16(B); }
  // A literal of the schema's name for oracle queries.
  std::u16string LitA() const { return u"'" + UA() + u"'"; }
};

// Replaces `from` by `to` where it stands as a whole name.
inline dbxfw::UString ReplaceWord(dbxfw::UString s, dbxfw::UStringView from, dbxfw::UStringView to) {
  auto word = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_'; };
  for (size_t p = s.find(from); p != dbxfw::UString::npos; p = s.find(from, p)) {
    bool whole = (p == 0 || !word(s[p - 1])) && (p + from.size() == s.size() || !word(s[p + from.size()]));
    if (whole) {
      s.replace(p, from.size(), to);
      p += to.size();
    } else {
      p += from.size();
    }
  }
  return s;
}

}  // namespace fwtest
