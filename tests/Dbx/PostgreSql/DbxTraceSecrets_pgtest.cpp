// Property test of the trace masking: random secrets written into generated
// sensitive statements (every literal form the server reads, every
// parameter type that carries text or bytes, values written as words,
// numbers and quoted names, names and literals whose UESCAPE is any simple
// string literal the server takes, errors and notices that echo them
// through functions raising with their argument, DO bodies, role
// statements, several statements in one text, the output of an IN/OUT
// parameter whose input names a password, the notices of a reader's rows
// read as its command or reader is closed or a later statement runs), run
// through the exports against the server with four option sets (values
// written into the text or the extended protocol with Prepared=True; all
// rows at once, or FetchAll=False with another reader holding the cursor
// session), with the trace callback and the Tracelet monitor listening. No
// secret, nor its first or last six characters (eight of a number), may
// appear in anything either of them got.
//
// CI runs KW_MASK_CASES (300) cases from KW_MASK_SEED (1). By hand:
//   KW_MASK_SEED=<seed> KW_MASK_CASES=<cases>
//   build/release/tests/Dbx_PostgreSql_pgtest --gtest_filter='DbxTraceSecrets.*'
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/DbxTestKit.h"
#include "support/EchoFunctions.h"
#include "support/PgTestEnv.h"
#include "support/TestMonitor.h"

using namespace dbxclient;
using namespace kwtest;

namespace {

int EnvCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Value {
  int32_t Type;
  int32_t SubType;
  std::string Bytes;
};

// How a reader whose rows are still arriving ends (FetchAll off).
enum class End { none, commandFirst, readerFirst, laterStatement };

struct Case {
  std::string Sql;
  std::vector<Value> Values;
  bool Prepared;     // on the extended protocol's connection, through DBXCommand_Prepare
  bool Blocks;       // FetchAll off, another reader holding the cursor session
  std::string Echo;  // what the server's own message to the caller holds (empty: nothing known)
  std::string Secret;
  std::string Routine;  // called with one IN/OUT parameter (Sql unused), whose output is the secret
  End Ending = End::none;
  bool Succeeds = false;  // the server takes it
};

class Generator {
public:
  Generator(uint64_t seed, std::string check, std::string plainCheck, std::string note, std::string plainNote,
            std::string role, std::string tail)
      : FRng(seed),
        FCheck(std::move(check)),
        FPlainCheck(std::move(plainCheck)),
        FNote(std::move(note)),
        FPlainNote(std::move(plainNote)),
        FRole(std::move(role)),
        FTail(std::move(tail)) {}

  Case Next() {
    Case c;
    c.Secret = Secret();
    c.Prepared = Pick(2) == 1;
    c.Blocks = Pick(2) == 1;
    const std::string lit = Literal(c.Secret);
    switch (Pick(18)) {
      case 0:
        c.Sql = "SELECT " + FCheck + "(" + lit + ")";
        c.Echo = "weak: " + c.Secret;
        break;
      case 1: c.Sql = "SELECT " + FNote + "(" + lit + ")"; break;
      case 2:
        c.Sql = "DO $d$BEGIN RAISE EXCEPTION 'bad password %', " + lit + "; END$d$";
        c.Echo = "bad password " + c.Secret;
        break;
      case 3: c.Sql = "DO $d$BEGIN RAISE NOTICE 'the passwd: %', " + lit + "; END$d$"; break;
      case 4: c.Sql = "ALTER ROLE " + FRole + " PASSWORD " + lit + (Pick(2) ? "" : " NOSUCHOPTION"); break;
      case 5:
        c.Sql = std::string("SELECT set_config(") + (Pick(2) ? "E'kw.pass\\x77ord'" : "'kw.pass'\n'word'") + ", " +
                lit + ", false)";
        break;
      case 6: c.Sql = "SELECT 'S' AS U&\"pass\\0077ord\", " + FPlainNote + "(" + lit + ")"; break;
      case 7:
        c.Sql = "SELECT length('postgresql://u:" + Doubled(c.Secret) + "@h/db'), " + FPlainCheck + "(" + lit + ")";
        c.Echo = "weak: " + c.Secret;
        break;
      case 11: {  // a setting's value written as a word, a number or a quoted name
        const std::string v = BareValue(c);
        static const char* const kSets[] = {"SET app.password = ", "set app.passwd to ", "SET SESSION app.Password = "};
        c.Sql = kSets[Pick(3)] + v;
        c.Succeeds = true;
        break;
      }
      case 12:
        c.Secret = WordSecret();
        c.Sql = "ALTER ROLE " + FRole + " PASSWORD NULL " + c.Secret;
        c.Echo = "unrecognized role option \"" + Lower(c.Secret) + "\"";
        break;
      case 13: {
        const std::string v = BareValue(c);
        c.Sql = "ALTER ROLE " + FRole + (Pick(2) ? " IN DATABASE kwtest" : "") + " SET app.password TO " + v;
        c.Succeeds = true;
        break;
      }
      case 14:
        c.Sql = "ALTER DATABASE " + FRole + "_none SET app.passwd = " + BareValue(c);
        c.Echo = "_none\" does not exist";
        break;
      case 15: {  // a name or literal that spells password with its UESCAPE
        static const char kEscapes[] = "!#%*~";
        const char e = kEscapes[Pick(5)];
        const std::string name = std::string("pass") + e + "0077ord";
        c.Sql = Pick(2) ? "SELECT set_config(U&'app." + name + "' UESCAPE " + EscapeLiteral(e) + ", " + lit + ", false)"
                        : "SELECT " + lit + " AS U&\"" + name + "\" UESCAPE " + EscapeLiteral(e);
        c.Succeeds = true;
        break;
      }
      case 16: {
        c.Routine = FTail;
        c.Values.push_back({DBXTypeWideString, 0, (Pick(2) ? "password=" : "PassWd=") + c.Secret});
        c.Succeeds = true;
        break;
      }
      case 17: {  // the notices of a reader's rows, most of them read after its first row
        c.Sql = "SELECT g, CASE WHEN g % 500 = 0 THEN " + FNote + "(" + lit + ") END FROM generate_series(1, 5000) g";
        c.Ending = End(1 + Pick(3));
        c.Succeeds = true;
        break;
      }
      default: {
        // The secret as a value, which alone makes the text sensitive (a
        // word before it), or the statement names a password itself.
        const bool named = Pick(2) == 1;
        const std::string bytes = named ? c.Secret : "password " + c.Secret;
        c.Values.push_back(AValue(bytes));
        const bool note = Pick(3) == 0;
        c.Sql = "SELECT " + (note ? (named ? FNote : FPlainNote) : (named ? FCheck : FPlainCheck)) + "(?)";
        if (!note) c.Echo = "weak: " + bytes;
        break;
      }
    }
    // Several statements in one text, now and then.
    // (The extended protocol refuses them.)
    if (c.Values.empty() && c.Ending == End::none && Pick(4) == 0) {
      c.Sql = Pick(2) ? "SELECT 1; " + c.Sql : c.Sql + ";\nSELECT 2";
      c.Succeeds = c.Succeeds && !c.Prepared;
    }
    if (!c.Values.empty() && c.Routine.empty()) c.Prepared = true;
    return c;
  }

private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(FRng); }

  // Letters and digits, now and then a quote, a backslash, a "!" or a
  // blank inside: 10 to 16 characters (N'...' would drop a trailing blank).
  std::string Secret() {
    static const char kPlain[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    static const char kOdd[] = "'\\! ";
    std::string s = "Q";
    const size_t n = 10 + Pick(7);
    while (s.size() + 1 < n) s += Pick(8) == 0 ? kOdd[Pick(4)] : kPlain[Pick(sizeof kPlain - 1)];
    return s + kPlain[Pick(sizeof kPlain - 1)];
  }

  // Letters and digits, a name the server reads as a word.
  std::string WordSecret() {
    static const char kPlain[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string s = "Qj";
    for (size_t n = 10 + Pick(7); s.size() < n;) s += kPlain[Pick(sizeof kPlain - 1)];
    return s;
  }

  // 14 to 18 digits, now and then with a decimal point.
  std::string NumberSecret() {
    std::string s = std::to_string(1 + Pick(9));
    for (size_t n = 14 + Pick(5); s.size() < n;) s += char('0' + Pick(10));
    if (Pick(3) == 0) s.insert(4 + Pick(6), ".");
    return s;
  }

  // A value written as a word, a number or a quoted name; the case's secret.
  std::string BareValue(Case& c) {
    switch (Pick(3)) {
      case 0: return c.Secret = WordSecret();
      case 1: return c.Secret = NumberSecret();
      default: c.Secret = WordSecret(); return "\"" + c.Secret + "\"";
    }
  }

  // A simple string literal of the one character e, in a form the server
  // takes after UESCAPE.
  std::string EscapeLiteral(char e) {
    const unsigned u = static_cast<unsigned char>(e);
    switch (Pick(8)) {
      case 0: return std::string("E'") + e + "'";
      case 1: return "e'\\" + std::to_string(u / 64) + std::to_string(u / 8 % 8) + std::to_string(u % 8) + "'";
      case 2: return "E'\\x" + Hex(u, 2) + "'";
      case 3: return "E'\\u" + Hex(u, 4) + "'";
      case 4: {
        const std::string tag = Pick(2) ? "$$" : "$q$";
        return tag + e + tag;
      }
      case 5: return std::string("''\n'") + e + "'";
      case 6: return std::string("'") + e + "' -- the escape\n''";
      default: return std::string("'") + e + "'";
    }
  }

  static std::string Doubled(const std::string& s) {
    std::string out;
    for (const char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  }

  static std::string Hex(unsigned v, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 15];
    return out;
  }

  // The secret written as the server reads it back, in one of its forms.
  std::string Literal(const std::string& secret) {
    switch (Pick(7)) {
      case 0: return "'" + Doubled(secret) + "'";
      case 1: {  // E'...' with escapes by code now and then
        std::string out = Pick(2) ? "E'" : "e'";
        for (const char c : secret) {
          const unsigned u = static_cast<unsigned char>(c);
          if (c == '\'') {
            out += Pick(2) ? "\\'" : "''";
          } else if (c == '\\') {
            out += "\\\\";
          } else {
            switch (Pick(5)) {
              case 0: out += "\\x" + Hex(u, 2); break;
              case 1: out += "\\" + std::to_string(u / 64) + std::to_string(u / 8 % 8) + std::to_string(u % 8); break;
              case 2: out += "\\u" + Hex(u, 4); break;
              default: out += c; break;
            }
          }
        }
        return out + "'";
      }
      case 2:
      case 3: {  // U&'...', with a UESCAPE of its own in case 3
        const char escape = Pick(2) ? '\\' : '!';
        std::string out = "U&'";
        for (const char c : secret) {
          const unsigned u = static_cast<unsigned char>(c);
          if (c == escape) {
            out += std::string(2, escape);
          } else if (c == '\'') {
            out += "''";
          } else if (Pick(3) == 0) {
            out += Pick(2) ? escape + Hex(u, 4) : std::string(1, escape) + "+" + Hex(u, 6);
          } else {
            out += c;
          }
        }
        return out + "'" + (escape == '!' ? " UESCAPE '!'" : "");
      }
      case 4: {  // pieces continued across line breaks
        const size_t cut = 1 + Pick(secret.size() - 1);
        static const char* const kJoins[] = {"'\n'", "' -- a comment\n  '", "'\r\n\t'"};
        return "'" + Doubled(secret.substr(0, cut)) + kJoins[Pick(3)] + Doubled(secret.substr(cut)) + "'";
      }
      case 5: return "$s$" + secret + "$s$";
      default: return "N'" + Doubled(secret) + "'";
    }
  }

  // The value in a parameter of a type that carries text or bytes.
  Value AValue(const std::string& bytes) {
    switch (Pick(6)) {
      case 0: return {DBXTypeString, 0, bytes};
      case 1: return {DBXTypeWideString, 0, bytes};
      case 2: return {DBXTypeBlob, DBXSubTypeMemo, bytes};
      case 3: {
        std::string wide;
        for (const char c : bytes) wide += {c, '\0'};
        return {DBXTypeBlob, DBXSubTypeWide, wide};
      }
      case 4: return {DBXTypeBytes, 0, bytes};
      default: return {DBXTypeVarBytes, 0, bytes};
    }
  }

  std::mt19937_64 FRng;
  std::string FCheck, FPlainCheck, FNote, FPlainNote, FRole, FTail;
};

struct Outcome {
  DBXResult Result = DBXErrNone;
  std::string Message;  // the caller's, on a failure
  std::string Output;   // of an IN/OUT parameter
};

// Sets the case's values as its parameters, in order.
DBXResult SetValues(Command& cmd, const Case& c, int32_t direction) {
  const DbxApi& api = DbxLib().Api();
  for (size_t i = 0; i < c.Values.size(); ++i) {
    const Value& v = c.Values[i];
    cmd.Describe(int32_t(i), direction, v.Type, v.SubType, 100);
    const bool bytes = v.Type == DBXTypeBlob || v.Type == DBXTypeBytes || v.Type == DBXTypeVarBytes;
    const DBXResult r =
        bytes ? api.DBXWritableRow_SetBytes(cmd.Handle(), int32_t(i), 0, v.Bytes.data(), int64_t(v.Bytes.size()), 0)
              : api.DBXWritableRow_SetString(cmd.Handle(), int32_t(i), v.Bytes.data(), int64_t(v.Bytes.size()));
    if (r != DBXErrNone) return r;
  }
  return DBXErrNone;
}

Outcome RunCase(Connection& conn, const Case& c) {
  const DbxApi& api = DbxLib().Api();
  Outcome o;
  if (!c.Routine.empty()) {
    Command cmd(conn, "Dbx.StoredProcedure");
    o.Result =
        cmd.Try([&](const DbxApi& a, DBXHandle h) { return a.DBXCommand_Prepare(h, U16(c.Routine).c_str(), 0); });
    if (o.Result == DBXErrNone) o.Result = SetValues(cmd, c, DBXParameterDirectionInOut);
    if (o.Result == DBXErrNone) {
      o.Result = cmd.Try([](const DbxApi& a, DBXHandle h) {
        DBXHandle reader = nullptr;
        return a.DBXCommand_Execute(h, &reader);
      });
    }
    char16_t out[200] = {};
    int32_t isNull = -1;
    if (o.Result == DBXErrNone && api.DBXRow_GetWideString(cmd.Handle(), 0, out, &isNull) == DBXErrNone)
      o.Output = U8(out);
    o.Message = o.Result == DBXErrNone ? std::string() : cmd.LastMessage();
    return o;
  }
  auto cmd = std::make_unique<Command>(conn);
  const std::u16string sql = U16(c.Sql);
  DBXHandle reader = nullptr;
  if (!c.Prepared) {
    o.Result =
        cmd->Try([&](const DbxApi& a, DBXHandle h) { return a.DBXCommand_ExecuteImmediate(h, sql.c_str(), &reader); });
  } else {
    o.Result = cmd->Try([&](const DbxApi& a, DBXHandle h) { return a.DBXCommand_Prepare(h, sql.c_str(), 0); });
    if (o.Result == DBXErrNone) o.Result = SetValues(*cmd, c, DBXParameterDirectionIn);
    if (o.Result == DBXErrNone)
      o.Result = cmd->Try([&](const DbxApi& a, DBXHandle h) { return a.DBXCommand_Execute(h, &reader); });
  }
  o.Message = o.Result == DBXErrNone ? std::string() : cmd->LastMessage();
  if (o.Result != DBXErrNone || reader == nullptr || c.Ending == End::none) return o;
  // One row read, then the reader ends with the rest of its rows unread.
  EXPECT_EQ(api.DBXReader_Next(reader), DBXErrNone);
  if (c.Ending == End::laterStatement) Command(conn).ExecuteImmediate("SELECT 'later'");
  if (c.Ending != End::commandFirst) api.DBXBase_Close(reader);
  cmd.reset();
  return o;
}

// Where a text shows the secret, whole or its first or last six characters
// (eight of a number), in any case (the server folds a name it echoes).
bool Shows(const std::string& shown, const std::string& secret) {
  const bool number = secret.find_first_not_of("0123456789.") == std::string::npos;
  const size_t piece = number ? 8 : 6;
  const std::string text = Lower(shown), s = Lower(secret);
  return text.find(s) != std::string::npos || text.find(s.substr(0, piece)) != std::string::npos ||
         text.find(s.substr(s.size() - piece)) != std::string::npos;
}

}  // namespace

TEST(DbxTraceSecrets, NoGeneratedSecretReachesTheCallbackOrTheMonitor) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const EchoFunctions echo(pq);
  const std::string role = ProcessName("dbx_secret_role"), tail = ProcessName("tail_after_eq");
  pq.Exec("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role);
  // The part of its input after the first "=": a function, and a procedure
  // (called prepared).
  const std::string body = "(INOUT v text) LANGUAGE plpgsql AS $$BEGIN v := substr(v, strpos(v, '=') + 1); END$$";
  pq.Exec("CREATE OR REPLACE FUNCTION " + tail + body + "; CREATE OR REPLACE PROCEDURE " + tail + "_p" + body);

  TestMonitor monitor;
  monitor.Start();
  Driver d(DbxLib());
  // [Prepared][FetchAll off]; with FetchAll off another reader holds the
  // cursor session, so readers stream on the connection's own session.
  Connection conns[2][2] = {{Connection(d), Connection(d)}, {Connection(d), Connection(d)}};
  std::vector<std::unique_ptr<Command>> holders;
  std::vector<std::optional<Reader>> held;
  const std::string port = std::to_string(monitor.Port());
  for (const bool prepared : {false, true})
    for (const bool blocks : {false, true}) {
      Connection& conn = conns[prepared][blocks];
      conn.ConnectOrThrow(DbxConnOptions("kw_trust", {{"TraceletHost", "127.0.0.1"},
                                                      {"TraceletPort", port},
                                                      {"Prepared", prepared ? "True" : "False"},
                                                      {"FetchAll", blocks ? "False" : "True"}}));
      conn.EnableTrace();
      if (!blocks) continue;
      holders.push_back(std::make_unique<Command>(conn));
      held.push_back(holders.back()->ExecuteImmediate("SELECT g FROM generate_series(1, 1000) g"));
      ASSERT_TRUE(held.back() && held.back()->Next());
    }
  // The monitor client connects on the first event; it drops events until
  // it has.
  const auto heard = [](const std::vector<MonConnection>& cs) {
    for (const auto& c : cs)
      if (!c.Messages.empty()) return true;
    return false;
  };
  for (int i = 0; i < 300 && !monitor.WaitFor(heard, std::chrono::milliseconds(200)); ++i)
    Command(conns[0][0]).ExecuteImmediate("SELECT 1");

  const uint64_t seed = static_cast<uint64_t>(EnvCount("KW_MASK_SEED", 1));
  const int count = EnvCount("KW_MASK_CASES", 300);
  Generator gen(seed, echo.Check, echo.PlainCheck, echo.Note, echo.PlainNote, role, tail);
  std::vector<Case> cases;
  for (int i = 0; i < count; ++i) {
    Case c = gen.Next();
    if (!c.Routine.empty() && c.Prepared) c.Routine += "_p";
    cases.push_back(c);
    SCOPED_TRACE("KW_MASK_SEED=" + std::to_string(seed) + " case " + std::to_string(i) + ": " +
                 (c.Routine.empty() ? c.Sql : c.Routine));
    const Outcome o = RunCase(conns[c.Prepared][c.Blocks], c);
    // The server read the secret as written: its own message to the caller
    // (whole, the caller's) echoes it, and the output is the secret.
    if (!c.Echo.empty() && c.Sql.find(';') == std::string::npos) {
      EXPECT_NE(o.Message.find(c.Echo), std::string::npos) << o.Message;
    }
    if (c.Succeeds) {
      EXPECT_EQ(o.Result, DBXErrNone) << o.Message;
    }
    if (!c.Routine.empty()) {
      EXPECT_EQ(o.Output, c.Secret) << o.Message;
    }
  }
  held.clear();
  holders.clear();
  Command(conns[1][0]).ExecuteImmediate("SELECT 'done'");
  ASSERT_TRUE(monitor.WaitFor([](const std::vector<MonConnection>& cs) {
    for (const auto& mc : cs)
      for (const auto& m : mc.Messages)
        if (m.SQL.find("'done'") != std::string::npos) return true;
    return false;
  }));
  std::vector<std::string> shown;
  for (const auto& row : conns)
    for (const Connection& conn : row)
      for (const auto& e : conn.TraceEvents()) shown.push_back(e.Text);
  for (const auto& mc : monitor.Connections())
    for (const auto& m : WithoutPings(mc)) {
      shown.insert(shown.end(), {m.SQL, m.Description, m.ErrorText});
      for (const auto& p : m.Params) shown.push_back(p.Value);
    }
  for (size_t i = 0; i < cases.size(); ++i)
    for (const std::string& text : shown)
      if (Shows(text, cases[i].Secret)) {
        ADD_FAILURE() << "KW_MASK_SEED=" << seed << " case " << i << " ("
                      << (cases[i].Routine.empty() ? cases[i].Sql : cases[i].Routine) << ") shows its secret "
                      << cases[i].Secret << " in:\n"
                      << text;
        break;
      }
  pq.Exec("DROP ROLE " + role + "; DROP FUNCTION " + tail + "; DROP PROCEDURE " + tail + "_p");
}
