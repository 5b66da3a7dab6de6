/*
 * Creates four plpgsql functions on the test cluster through the side libpq connection, with names
 * that include this process's id, and drops all of them in one statement when the object is
 * destroyed. The error and notice texts of these functions repeat the argument. The check pair
 * raise an exception from both a text and a bytea overload. The note pair raise a notice and
 * return 1.
 */
#include "support/EchoFunctions.h"

namespace kwtest {

EchoFunctions::EchoFunctions(PqOracle& pq)
    : Pq(pq),
      Check(ProcessName("kw_check_password")),
      PlainCheck(ProcessName("kw_check")),
      Note(ProcessName("kw_note_password")),
      PlainNote(ProcessName("kw_note")) {
  for (const std::string& f : {Check, PlainCheck}) {
    // CREATE OR REPLACE means that functions left behind by an earlier process with the same id
    // are overwritten instead of making the creation fail.
    pq.Exec("CREATE OR REPLACE FUNCTION " + f +
            "(p text) RETURNS int LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'weak: %', p; END$$");
    pq.Exec("CREATE OR REPLACE FUNCTION " + f +
            "(p bytea) RETURNS int LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'weak: %', convert_from(p, 'UTF8'); "
            "END$$");
  }
  pq.Exec("CREATE OR REPLACE FUNCTION " + Note +
          "(p text) RETURNS int LANGUAGE plpgsql AS $$BEGIN RAISE NOTICE 'got %', p; RETURN 1; END$$");
  pq.Exec("CREATE OR REPLACE FUNCTION " + PlainNote +
          "(p text) RETURNS int LANGUAGE plpgsql AS $$BEGIN RAISE NOTICE 'password: %', p; RETURN 1; END$$");
}

EchoFunctions::~EchoFunctions() {
  try {
    Pq.Exec("DROP FUNCTION IF EXISTS " + Check + "(text), " + Check + "(bytea), " + PlainCheck + "(text), " +
            PlainCheck + "(bytea), " + Note + "(text), " + PlainNote + "(text)");
  } catch (...) {
    // A test that failed leaves them to the cluster's next start.
  }
}

}  // namespace kwtest
