// Random sequences of transactions, statements and FetchAll-off readers on
// one connection, driven through the exported interface against the real
// server. A model of what must be committed and of what each open reader
// may still give judges every answer; after every step each open reader is
// moved on a little and checked, and libpq compares the committed rows, per
// writing statement, and a sequence's count with the model. A mismatch
// names the seed, the option set, the step and the steps before it.
//
// Failures strike inside exchanges too: a reader's statement ends its own
// backend at a row (in its first block or a later one), or while it is
// planned (an immutable function in its WHERE clause); a deferred trigger
// ends the backend, or fails the commit, at the COMMIT that holds a
// flagged row; the idle cursor session is ended right before a reader's
// BEGIN; a statement divides by zero at a row. Backends are also killed
// from outside between steps.
//
// The main session's settings change in SQL text too (SET DateStyle, SET
// TimeZone, RESET ALL and DISCARD ALL, which bring back the defaults of the
// connection's role: another DateStyle, a zone with summer time), also from
// inside: a DO body that runs SET, a statement whose select list changes
// DateStyle, TimeZone or client_encoding at one of its rows (set_config, or
// a function that runs SET), which the server reports only at the end of
// the exchange. A reader of date and time values checks each value with
// libpq's reading under ISO in the client's zone; rows the session writes
// as text the driver cannot read (outside ISO a timestamptz's zone
// abbreviation, in a zone with summer time) must be refused, never read as
// another value. Rows that came in the exchange that changed the setting
// may be refused (a Next fails, for good) or read, each value exactly, but
// rows whose every value is plainly ISO or binary must be read; later
// statements read under the new setting. A text in another client encoding
// must never be handed on: its reader fails before its end, the driver sets
// the encoding back, and the next statement runs as any other.
//
// Statements the driver cannot see run inside DO bodies: DEALLOCATE ALL
// (a prepared command's next run prepares again outside a transaction, and
// fails inside one), CLOSE ALL (a reader's next FETCH fails on the server,
// and so fails the transaction). Texts of several statements end
// transactions in every arrangement (COMMIT, END, COMMIT AND CHAIN among
// BEGIN, ROLLBACK and INSERTs): the model runs them as the server does, and
// the call fails only for a statement refused or a COMMIT answered
// ROLLBACK. With Prepared on, single transaction statements are prepared.
//
// The readers the model knows: with FetchAll on, every row is read as the
// reader opens. With it off, a plain SELECT outside a transaction (without
// CursorWithHold) runs on the cursor session when no other reader holds it,
// in a transaction of its own: that commits what ran of the statement once
// the server has sent its last row, or the reader is closed, or the
// connection disconnects, and rolls back when the statement fails. Beside a
// holder the rows come whole on the main session, where the server commits
// all of the statement's work or none at its end; the driver reads them 25
// at a time, and all that is left when another exchange needs the session.
// Inside a transaction, and with CursorWithHold, a cursor (a portal when the
// command was prepared) of the main session gives 25 rows a fetch. A reader
// hands out what it holds, then fails once its cursor or session is gone; a
// FETCH refused in a failed transaction leaves it where it was.
//
// What the server ran is counted exactly: the writing statements call a
// function that takes a sequence's next value for every row it runs, so a
// statement sent twice shows. A WITH HOLD cursor's query runs again from
// its start when the transaction that declared it commits (a second run of
// every row); ROLLBACK TO SAVEPOINT undoes exactly the rows written since
// the savepoint, by cursors opened before it too. The model leaves a choice
// only where the server leaves one, each named where it is made. A reader
// gives exactly its statement's rows, in order, then its end or failure,
// and a Close answers exactly as the model says, with one exception: a
// stream (rows sent whole on the main session) whose session was killed
// from outside between steps may give all of its rows or fail at any of
// them, and its close succeed or fail, as the server had sent them all
// before the kill or not.
//
// CI runs seeds 1-3 of 400 steps per option set (enough that a reader
// ending early after its failed commit shows). By hand, any seed and length:
//   KW_SEQ_SEED=<first seed> KW_SEQ_SEEDS=<how many seeds> KW_SEQ_STEPS=<steps per seed>
//   build/release/tests/Dbx_PostgreSql_pgtest --gtest_filter='*DbxSequences*'
// (one option set: --gtest_filter='*DbxSequences*/FetchAllOffPrepared';
// KW_SEQ_LOG=<n>: how many of the last steps a failure lists, 40 unless
// set; KW_SEQ_SKIP=3,10-20: steps left out, the others drawing as before,
// to cut a failing sequence down; KW_SEQ_VERBOSE=1: the log shows how far
// each reader was moved on after each step). A seed replays the same steps
// as long as the server answers the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/DbxTestKit.h"
#include "support/PgTestEnv.h"

using namespace dbxclient;
using namespace kwtest;

namespace {

// splitmix64: the same steps for a seed with every standard library.
class Rng {
public:
  explicit Rng(uint64_t seed) : FState(seed) {}
  uint64_t Next() {
    uint64_t z = (FState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  bool Percent(int p) { return Below(100) < p; }

private:
  uint64_t FState;
};

struct OptionSet {
  const char* Name;
  Options Extra;
};

void PrintTo(const OptionSet& set, std::ostream* out) { *out << set.Name; }

const OptionSet kOptionSets[] = {
    {"Defaults", {}},
    {"FetchAllOff", {{"FetchAll", "False"}}},
    {"FetchAllOffPrepared", {{"FetchAll", "False"}, {"Prepared", "True"}}},
    {"FetchAllOffWithHold", {{"FetchAll", "False"}, {"CursorWithHold", "True"}}},
    {"FetchAllOffPreparedWithHold", {{"FetchAll", "False"}, {"Prepared", "True"}, {"CursorWithHold", "True"}}},
    {"SkipTransError", {{"SkipTransError", "True"}}},
    {"FetchAllOffSkipTransErrorPrepared", {{"FetchAll", "False"}, {"SkipTransError", "True"}, {"Prepared", "True"}}},
};

bool Has(const Options& o, const char* name) {
  return std::any_of(o.begin(), o.end(), [&](const auto& kv) { return kv.first == name && kv.second == "True"; });
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Step numbers and ranges ("3,10-20") from the environment.
std::set<int> EnvSteps(const char* name) {
  std::set<int> steps;
  const char* v = std::getenv(name);
  std::istringstream in(v ? v : "");
  for (std::string item; std::getline(in, item, ',');) {
    if (item.empty()) continue;
    const size_t dash = item.find('-');
    const int from = std::stoi(item.substr(0, dash));
    const int to = dash == std::string::npos ? from : std::stoi(item.substr(dash + 1));
    for (int n = from; n <= to; ++n) steps.insert(n);
  }
  return steps;
}

class Mismatch : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The session's transaction as the model sees it.
enum class Tx {
  None,     // auto-commit
  Open,     // begun through the interface or as SQL text
  Aborted,  // a statement or a reader's fetch failed in it: the rest fail until it ends
  Lost      // its session went away: every call fails until a rollback
};
const char* TxName(Tx t) {
  switch (t) {
    case Tx::None: return "none";
    case Tx::Open: return "open";
    case Tx::Aborted: return "aborted";
    case Tx::Lost: return "lost";
  }
  return "?";
}

enum class HandleState { Open, NotBegun, Ended, EndedByDisconnect, Freed };

struct TxHandle {
  DBXHandle Handle = nullptr;
  HandleState State = HandleState::NotBegun;
  int Serial = 0;  // the how-manieth BeginTransaction of the connection
};

// A row a writing statement wrote in the open transaction.
struct Written {
  int Writer = 0;
  int Value = 0;
};

// What of the main session's settings decides how date and time values
// come as text: outside ISO a timestamptz's zone is an abbreviation, which
// the driver reads only when the session's TimeZone has one fixed offset.
struct Settings {
  std::string DateStyle, TimeZone;  // as the server reports them
  bool Iso() const { return DateStyle.rfind("ISO", 0) == 0; }
  bool FixedZone() const { return TimeZone == "UTC" || TimeZone == "UTC+3" || TimeZone == "Etc/GMT-2"; }
  bool Refuses() const { return !Iso() && !FixedZone(); }
  bool operator==(const Settings&) const = default;
};

// A setting a statement sets.
struct Change {
  std::string Name, Value;
};
Settings Applied(Settings s, const Change& c) {
  if (c.Name == "DateStyle") s.DateStyle = c.Value;
  if (c.Name == "TimeZone") s.TimeZone = c.Value;
  return s;
}

// sql run by a DO body, which the driver does not see.
std::string InDo(std::string sql) {
  for (size_t q = sql.find('\''); q != std::string::npos; q = sql.find('\'', q + 2)) sql.insert(q, 1, '\'');
  return "DO $$BEGIN EXECUTE '" + sql + "'; END$$";
}

struct Savepoint {
  std::set<int> Pending;  // the transaction's inserted rows when it was set
  size_t Written = 0;     // how many rows its writers had written then
  int Step = 0;
  Settings At;
};

// What a reader's statement meets inside its exchanges.
enum class Event {
  None,
  Fail,         // its function divides by zero at row At
  Kill,         // its function ends its own backend at row At
  KillPlanned,  // an immutable function of its WHERE clause ends the backend while it is planned
  CommitKill,   // row At is flagged: a deferred trigger ends the backend at the commit that holds it
  CommitRaise,  // row At is flagged: a deferred trigger fails the commit that holds it
  KillIdle      // the idle cursor session is ended from outside right before it opens: its BEGIN meets that
};
const char* const kEventNames[] = {"",
                                   "fails",
                                   "ends its backend",
                                   "ends its backend when planned",
                                   "commit ends the backend",
                                   "commit fails",
                                   "cursor session ended before"};

// A writing statement: row i (from 0) of its result inserts Lo + i into the
// second table.
struct Writer {
  int Lo = 0, N = 0;
  int RanMin = 0, RanMax = 0;    // its rows the server ran, every run together (the sequence's moves)
  Event FlagKind = Event::None;  // CommitKill or CommitRaise: its row FlagAt (from 1) is flagged
  int FlagAt = 0;
  std::vector<int> Done;  // its rows committed
  // Rows of a statement sent whole outside a transaction whose end the
  // driver has not read: the server commits them at the statement's end
  // (seen once, they stay) or never, if its session went first.
  std::vector<int> Either;
  bool SeenEither = false;
  void AddRun(std::vector<int>& to, int from, int upto) const {
    for (int i = from; i < upto; ++i) to.push_back(Lo + i);
  }
};

// Where a reader's rows come from.
enum class Road {
  Whole,   // FetchAll on: every row read when it opens
  Stream,  // sent whole on the main session, read 25 at a time as they arrive
  Blocks   // a cursor or portal, fetched 25 rows at a time (the first block as it opens)
};
constexpr size_t kBlock = 25;

struct ReaderModel {
  int Slot = 0;
  DBXHandle Handle = nullptr;
  int WriterIndex = -1;
  Road Way = Road::Whole;
  bool ByFetch = false;  // a cursor's FETCH, which sends none of the rows of a block that fails
  bool OnCursorSession = false;
  bool Holds = false;   // it holds the cursor session (its statement's transaction is open there)
  bool Hold = false;    // a WITH HOLD cursor
  bool Inside = false;  // a cursor of transaction TxSerial (a held one leaves it at its commit)
  bool Stored = false;  // a held cursor whose rows the server has stored: fetching runs nothing
  int TxSerial = 0;
  int OpenedStep = 0;
  Event Ev = Event::None;
  int At = 0;                 // the event's row, from 1
  std::vector<int> Expected;  // its rows up to its end or its failure
  bool FailsAfter = false;    // its statement (or the commit at its end) fails after them
  bool Kills = false;         // ... and ends its session then
  size_t Pos = 0;
  size_t Received = 0;    // rows the driver holds
  bool Complete = false;  // the driver holds its last row and what came after it
  int Computed = 0;       // rows of its statement the server ran in this run
  bool Cut = false;       // its cursor or session is gone: it fails after the rows it holds
  // ... and its next fetch asks the server (its cursor may live on: a held
  // one past its transaction's end, one of a transaction ended and begun
  // again, one before a savepoint; or its session was killed unseen): on
  // a session killed unseen that is how the driver learns of it.
  bool Probes = false;
  bool MayFail = false;     // a stream whose session was killed from outside: it may fail at any row
  bool Failed = false;      // it told a failure
  bool Sticky = false;      // every later Next fails too
  bool MayOutlive = false;  // a held cursor whose transaction's commit failed: the server may have kept it
  bool OwedTold = false;    // Disconnect told the failed commit at its end
  bool Dates = false;       // it reads the date table: column 0 is the row's id, then its values
  bool Binary = false;      // its values come in binary (a prepared statement's): no DateStyle shows
  bool Texts = false;       // column 1 is 'café' and the row's number
  bool Ended = false;
  // Its statement sets Changes at its row ChangeAt (from 1): DateStyle or
  // TimeZone for a date reader, client_encoding for a reader of texts.
  int ChangeAt = 0;
  Change Changes;
  bool Changed = false;       // the server ran that row
  bool ChangeInText = false;  // ... a statement of its own before it in its text (row 1)
  // Rows from UnsureFrom to before UnsureTo came in the exchange that
  // changed the setting: a Next there may fail (for good) instead.
  size_t UnsureFrom = 0, UnsureTo = 0;
  bool MustRefuse = false;  // ... and one must, before its end (a text in another encoding)
  // Its cursor or portal was closed unseen (CLOSE ALL in a DO body): its
  // next FETCH goes, and fails on the server.
  bool Gone = false;
  // A rollback to a savepoint (the caller's or the driver's) came since it
  // last fetched: its next FETCH asks first whether its cursor lives (so
  // one closed unseen fails without failing the transaction).
  bool EndSince = false;
  // A held cursor past its transaction's commit: the driver asks whether it
  // lives before it fetches again.
  bool Unconfirmed = false;
  bool Unsure() const { return UnsureFrom <= Pos && Pos < UnsureTo; }
};

std::string Join(const std::vector<int>& v, size_t max = 12) {
  std::string s;
  for (size_t i = 0; i < v.size() && i < max; ++i) s += (i ? "," : "") + std::to_string(v[i]);
  if (v.size() > max) s += ",... (" + std::to_string(v.size()) + ")";
  return s;
}

// What a sorted multiset has that the other has not, and the other way.
std::string Diff(const std::vector<int>& got, const std::vector<int>& want) {
  std::vector<int> extra, missing;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  return "not in the model " + Join(extra) + "; missing " + Join(missing);
}

const char* const kSqlTexts[] = {"BEGIN",
                                 "COMMIT",
                                 "END",
                                 "ROLLBACK",
                                 "ABORT",
                                 "COMMIT AND CHAIN",
                                 "ROLLBACK AND CHAIN",
                                 "SAVEPOINT s",
                                 "ROLLBACK TO SAVEPOINT s",
                                 "RELEASE SAVEPOINT s"};
enum SqlKind {
  kBegin,
  kCommit,
  kEnd,
  kRollback,
  kAbort,
  kCommitChain,
  kRollbackChain,
  kSavepoint,
  kRollbackTo,
  kRelease
};

// How a commit of the caller's transaction ends.
enum class CommitEnd {
  Ok,
  Raise,       // the server refuses it and rolls back; the session stays
  Kill,        // the session ends inside it
  RaiseOrKill  // one of those, as the server orders its held cursors
};

// How a Close must answer.
enum class CloseAnswer { Ok, Fails, Either };

constexpr int kReaderSlots = 3;
constexpr int kInitialRows = 40;  // more than a block of 25
constexpr int kKeptHandles = 16;  // transaction handles a connection keeps

// The objects of this process on the server.
struct Names {
  std::string T, W, S, F, Planned, App;
  std::string Set;   // a function that runs SET name = value
  std::string D;     // rows of date and time values, by id from 1
  std::string Role;  // the connection's: its defaults are another DateStyle and a zone with summer time
};

// The role's defaults, which RESET ALL and DISCARD ALL bring back.
constexpr const char* kRoleDateStyle = "SQL, DMY";
constexpr const char* kRoleTimeZone = "America/New_York";
constexpr int kDateRows = 40;
// The values of the date table's row g (every one computed alike in any
// session's zone), across the years, the seasons (the client's zone has
// summer time) and the order of day and month.
constexpr const char* kDateValues =
    "date '1999-01-12' + g * 397, timestamp '2024-02-29 23:59:59.9995' - g * interval '131 days 7 hours 13 minutes "
    "5.123 seconds', timestamptz '2024-10-27 00:30:00+00' + g * interval '411 hours 1 minute 0.5 seconds', time "
    "'00:00:00.25' + g * interval '37 minutes 1.5 seconds'";
// The client's zone, which the driver converts timestamptz values with.
constexpr const char* kClientZone = "Europe/Berlin";

// One seed's run on one option set.
class Sequence {
public:
  Sequence(PqOracle& oracle, const OptionSet& set, uint64_t seed, int steps, const Names& names)
      : pq(oracle),
        Set(set),
        Seed(seed),
        Steps(steps),
        N(names),
        rng(0),
        FetchAll(std::none_of(set.Extra.begin(), set.Extra.end(),
                              [](const auto& kv) { return kv.first == "FetchAll" && kv.second == "False"; })),
        Skip(Has(set.Extra, "SkipTransError")),
        Hold(Has(set.Extra, "CursorWithHold")),
        Prepared(Has(set.Extra, "Prepared")) {}

  // Runs the steps; the first mismatch as text, or empty.
  std::string Run();

private:
  // ---- the connection ----
  Options ConnOptions() const;
  void Open();
  void Close();
  // Runs sql on cmd, executed at once or prepared and executed.
  DBXResult Run(DBXHandle cmd, const std::string& sql, bool prepare, DBXHandle& out);
  // ... a statement that gives no reader.
  DBXResult Exec(DBXHandle cmd, const std::string& sql, bool prepare = false);
  std::string ConnMessage() const { return DbxLib().ErrorMessage(Conn->conn.Handle(), DBXErrDriverException); }
  std::string CmdMessage(DBXHandle h) const { return DbxLib().ErrorMessage(h, DBXErrDriverException); }

  // ---- the steps ----
  void Step();
  void InsertStep(bool prepared);
  void BeginStep();
  void EndByHandleStep();
  void SqlStep(SqlKind kind);
  void DivZeroStep();
  void DisconnectStep();
  void ConnectStep();
  void KillStep();
  void SettingStep();
  void TextStep();
  bool RunSetting(const std::string& sql, bool blockRefuses = false, bool setsEncoding = false);
  void OpenReaderStep();
  void ReadStep();
  void CloseReaderStep();
  // Moves reader r on by k rows (or to its end or failure), checking each answer.
  void Advance(ReaderModel& r, int k);

  // ---- the model ----
  void Log(const std::string& s) { StepLog.back() += s; }
  [[noreturn]] void Fail(const std::string& what) { throw Mismatch(what); }
  void ExpectRc(DBXResult rc, DBXResult want, const std::string& message) {
    if (rc != want)
      Fail("answered " + std::to_string(rc) + ", the model wants " + std::to_string(want) +
           (rc == DBXErrDriverException ? " (message: " + message + ")" : ""));
  }
  void ExpectSays(const std::string& message, const char* part) {
    if (message.find(part) == std::string::npos)
      Fail("the message does not say \"" + std::string(part) + "\": " + message);
  }
  // Before an exchange on the main session outside a transaction: whether
  // it fails, because the session went away unseen (killed from outside
  // between steps) or because the stream read to its end first ended with
  // the session's loss. Either way the driver knows then, and its next
  // statement connects again.
  bool MainFails() {
    const bool doomed = MainExchange();
    if (!std::exchange(DeadMain, false) && !doomed) return false;
    MainSeen();
    return true;
  }
  // A call failed inside the lost transaction: the first tells the session's
  // loss as it found it, the later ones say the transaction is lost.
  void LostCall(const std::string& message) {
    if (LostNoticed) ExpectSays(message, "lost");
    MainSeen();
  }
  // The driver has seen its main session's loss.
  void MainSeen() {
    DeadMain = false;
    if (State == Tx::Lost) LostNoticed = true;
    for (auto& r : Readers)
      if (!r.OnCursorSession) r.Probes = false;
  }
  // An exchange on the main session is about to go: a stream still
  // arriving there is read to its end into its reader first. True when
  // that end was the session's loss: the exchange then fails.
  bool MainExchange();
  std::vector<int> Visible() const;  // committed plus the open transaction's rows
  Writer* WriterOf(const ReaderModel& r) {
    return r.WriterIndex >= 0 ? &Writers[static_cast<size_t>(r.WriterIndex)] : nullptr;
  }
  ReaderModel* Holder();  // the reader that holds the cursor session
  bool UsesCursorSession() { return !FetchAll && !Hold && State == Tx::None && !Holder(); }
  // The row at which r's statement stops (Fail, Kill, KillPlanned), 0 none;
  // the rows the server ran of it then.
  int StopRow(const ReaderModel& r) const;
  int RanAtStop(const ReaderModel& r) const { return r.Ev == Event::KillPlanned ? 0 : r.At; }
  // A date reader's rows that the main session formats now come as text
  // the driver refuses: their timestamptz values' zones are abbreviations
  // of a zone with summer time.
  bool Refused(const ReaderModel& r) const {
    return r.Dates && !r.Binary && !r.OnCursorSession && Cur.Refuses() && r.Received < r.Expected.size();
  }
  bool Flagged(const ReaderModel& r) const { return r.Ev == Event::CommitKill || r.Ev == Event::CommitRaise; }
  void Ran(ReaderModel& r, int upto);
  Change DrawChange();
  void RunChange(ReaderModel& r, size_t from, size_t to);
  void Utf8Check();
  void FetchBlock(ReaderModel& r, bool opening = false);
  void StreamRead(ReaderModel& r);
  void LetGo(ReaderModel& r, bool commit);
  void CursorSessionLost();
  CommitEnd CommitOutcome();
  void CommitFailed(CommitEnd how, HandleState handleAfter);
  void StartTx(int handle);
  void EndTx(bool commit, bool chain, HandleState handleAfter);
  void RollbackToSavepoint();
  void StatementFailedInTx(bool opening = true);
  void SavepointUndone();
  void Abort();
  void MainKilled(bool known);
  void CursorSessionKilled();
  CloseAnswer CloseOutcome(const ReaderModel& r);
  void Check();
  bool Old(const TxHandle& h) const { return Begins - h.Serial >= kKeptHandles; }
  int LearnMainPid();
  // A text of characters beyond ASCII goes to the main session and comes
  // back as it was (the client encoding is UTF-8), unless the session is
  // found gone.
  void ExpectUtf8(bool fails = false);
  std::vector<int> CursorPids();
  std::vector<int> AppBackends();
  void Terminate(int pid);

  PqOracle& pq;
  const OptionSet& Set;
  const uint64_t Seed;
  const int Steps;
  const Names N;
  Rng rng;  // each step's own, so that leaving steps out leaves the others' draws alone
  const bool FetchAll, Skip, Hold, Prepared;
  const bool Verbose = EnvInt("KW_SEQ_VERBOSE", 0) != 0;

  std::unique_ptr<DbxSession> Conn;
  std::unique_ptr<Command> Text, Insert, PidCmd;
  std::unique_ptr<Command> ReaderCmds[kReaderSlots];
  const DbxApi& api = DbxLib().Api();

  int StepNo = 0;
  std::deque<std::string> StepLog;
  int NextValue = 1000;
  int NextWriterBase = 100000;

  std::set<int> Committed, Pending;
  std::vector<Written> Writes;  // the rows writers wrote in the open transaction, in order
  Tx State = Tx::None;
  int TxSerial = 0;
  int OpenHandle = -1;  // index into Handles
  bool LostNoticed = false;
  std::vector<Savepoint> Savepoints;
  std::vector<TxHandle> Handles;
  int Begins = 0;
  bool Connected = true;
  // A session killed from outside whose loss the driver has not seen yet:
  // its next exchange fails (then the driver knows, and connects again).
  bool DeadMain = false, DeadCursor = false;
  // The cursor session is open (a reader connected it).
  bool CursorUp = false;
  int MainPid = 0;
  std::vector<ReaderModel> Readers;
  std::vector<Writer> Writers;
  // The main session's settings now, and as its transaction began; a new
  // session's (the driver sets ISO; the role's zone); what RESET ALL gives.
  const Settings Start{"ISO, DMY", kRoleTimeZone}, Reset{kRoleDateStyle, kRoleTimeZone};
  Settings Cur = Start, TxStart = Start;
  // The main session's prepared statements went unseen (DEALLOCATE ALL in
  // a DO body), the prepared INSERT's among them (the server's with
  // Prepared on) if it was prepared there: its next run may meet that.
  bool InsertGone = false;
  // A statement set client_encoding: the driver set it back.
  bool EncodingChanged = false;
  std::vector<std::vector<std::string>> DateRows;  // what the client shows of each row's values
};

Options Sequence::ConnOptions() const {
  Options o = DbxConnOptions(N.Role, Set.Extra);
  o.emplace_back("ApplicationName", N.App);
  return o;
}

void Sequence::Open() {
  Conn = std::make_unique<DbxSession>(ConnOptions());
  Text = std::make_unique<Command>(Conn->conn);
  PidCmd = std::make_unique<Command>(Conn->conn);
  Insert = std::make_unique<Command>(Conn->conn);
  Insert->Prepare("INSERT INTO " + N.T + " VALUES (?)", 1);
  Insert->Describe(0, DBXParameterDirectionIn, DBXTypeInt32);
  for (auto& c : ReaderCmds) c = std::make_unique<Command>(Conn->conn);
}

void Sequence::Close() {
  for (auto& r : Readers) api.DBXBase_Close(r.Handle);
  Readers.clear();
  for (auto& c : ReaderCmds) c.reset();
  Text.reset();
  Insert.reset();
  PidCmd.reset();
  Conn.reset();
}

DBXResult Sequence::Run(DBXHandle cmd, const std::string& sql, bool prepare, DBXHandle& out) {
  const std::u16string text = U16(sql);
  out = nullptr;
  if (!prepare) return api.DBXCommand_ExecuteImmediate(cmd, text.c_str(), &out);
  const DBXResult rc = api.DBXCommand_Prepare(cmd, text.c_str(), 0);
  return rc == DBXErrNone ? api.DBXCommand_Execute(cmd, &out) : rc;
}

DBXResult Sequence::Exec(DBXHandle cmd, const std::string& sql, bool prepare) {
  DBXHandle out = nullptr;
  const DBXResult rc = Run(cmd, sql, prepare, out);
  if (rc == DBXErrNone && out) Fail("\"" + sql + "\" gave a reader");
  return rc;
}

std::vector<int> Sequence::Visible() const {
  std::set<int> all = Committed;
  if (State != Tx::None) all.insert(Pending.begin(), Pending.end());
  return {all.begin(), all.end()};
}

ReaderModel* Sequence::Holder() {
  for (auto& r : Readers)
    if (r.Holds) return &r;
  return nullptr;
}

int Sequence::StopRow(const ReaderModel& r) const {
  switch (r.Ev) {
    case Event::Fail:
    case Event::Kill: return r.At;
    case Event::KillPlanned: return 1;
    default: return 0;
  }
}

// The server has run `upto` rows of r's statement in this run.
void Sequence::Ran(ReaderModel& r, int upto) {
  Writer* wr = WriterOf(r);
  if (!wr || upto <= r.Computed) return;
  wr->RanMin += upto - r.Computed;
  wr->RanMax += upto - r.Computed;
  r.Computed = upto;
}

bool Sequence::MainExchange() {
  for (auto& r : Readers) {
    if (r.Way != Road::Stream || r.Complete || r.Cut || r.MayFail) continue;
    Log(" [reader " + std::to_string(r.Slot) + " keeps its rest]");
    r.Received = r.Expected.size();
    r.Complete = true;
    StreamRead(r);
    return r.Kills;
  }
  return false;
}

// The driver reads a stream's next rows from the session: 25, and what
// follows the last of them (its end, the failure after it).
void Sequence::StreamRead(ReaderModel& r) {
  r.Received = std::max(r.Received, r.Pos + std::min(kBlock, r.Expected.size() - r.Pos));
  r.Complete = r.Received == r.Expected.size();
  Writer* wr = WriterOf(r);
  if (wr && !r.Complete) wr->RanMin = std::max(wr->RanMin, static_cast<int>(r.Received));
  if (!r.Complete) return;
  // Its end: the server ran all of it, or up to its stop, and committed it
  // whole, or nothing of it.
  if (wr) {
    wr->RanMin = wr->RanMax;
    if (!r.FailsAfter) wr->AddRun(wr->Done, 0, wr->N);
    wr->Either.clear();
    wr->SeenEither = false;
  }
  if (r.Kills) MainKilled(true);
}

// The driver fetches a reader's next block of a cursor or portal: 25 rows,
// fewer at the end of its result or before its stop (a FETCH gives none of
// the block that failed). Run inside the caller's transaction, what ran is
// the transaction's; on the cursor session the statement's own transaction
// commits as soon as the server has sent its last row (the failed commit
// is owed to the reader), and the session is free again.
void Sequence::FetchBlock(ReaderModel& r, bool opening) {
  const size_t end = r.Pos + std::min(kBlock, r.Expected.size() - r.Pos);
  if (r.ChangeAt && !r.Changed && !r.Stored && static_cast<size_t>(r.ChangeAt) <= end) RunChange(r, r.Pos, end);
  if (Refused(r) && !r.Unsure()) {
    // The driver refuses the block's first row: the reader fails there.
    r.Expected.resize(r.Received);
    r.Complete = r.FailsAfter = true;
    return;
  }
  r.Received = end;
  r.Complete = r.Received - r.Pos < kBlock;
  Writer* wr = WriterOf(r);
  const int stop = StopRow(r);
  const bool stopped = r.Complete && stop;
  if (r.Stored) return;  // the server runs nothing more for it
  const int before = r.Computed;
  if (wr) Ran(r, r.Complete ? (stop ? RanAtStop(r) : wr->N) : static_cast<int>(r.Received));
  if (r.Inside) {
    if (stopped) {
      if (r.Kills)
        MainKilled(true);
      else if (opening)
        StatementFailedInTx();
      else if (State == Tx::Open)
        Abort();
      return;
    }
    if (wr)
      for (int i = before; i < r.Computed; ++i) Writes.push_back({r.WriterIndex, wr->Lo + i});
    return;
  }
  if (!r.OnCursorSession || !r.Complete) return;
  if (stopped) {
    // A FETCH fails at once; a portal's failure comes after the rows before
    // it, and the transaction waits for it (or the reader's close), unless
    // the session went with it.
    if (r.ByFetch || r.Received == r.Pos || r.Kills) LetGo(r, false);
    if (r.Kills) CursorSessionLost();
    return;
  }
  // Its end: the commit, which the flagged row fails.
  if (Flagged(r)) {
    LetGo(r, false);
    if (r.Kills) CursorSessionLost();
    return;
  }
  LetGo(r, true);
}

// A reader's statement on the cursor session ends: its transaction commits
// what ran of it, or rolls back (an exchange there: a session killed
// unseen is found gone, and closed).
void Sequence::LetGo(ReaderModel& r, bool commit) {
  if (!r.Holds) return;
  r.Holds = false;
  DeadCursor = false;
  if (Writer* wr = WriterOf(r); wr && commit) wr->AddRun(wr->Done, 0, r.Computed);
}

// The setting a date reader's statement changes: most often one that the
// values read under it depend on (the order of day and month outside ISO,
// the zone of one offset that an abbreviation stands for).
Change Sequence::DrawChange() {
  if (!Cur.Iso() && Cur.FixedZone() && rng.Percent(75)) {
    const std::string style = Cur.DateStyle.substr(0, Cur.DateStyle.find(','));
    if (style != "German" && rng.Percent(40))
      return {"DateStyle", style + (Cur.DateStyle.ends_with("DMY") ? ", MDY" : ", DMY")};
    std::vector<std::string> zones;
    for (const char* z : {"UTC", "UTC+3", "Etc/GMT-2"})
      if (Cur.TimeZone != z) zones.push_back(z);
    return {"TimeZone", zones[static_cast<size_t>(rng.Below(static_cast<int>(zones.size())))]};
  }
  static const Change kChanges[] = {
      {"DateStyle", "SQL, DMY"},    {"DateStyle", "SQL, MDY"},      {"DateStyle", "ISO, MDY"},
      {"DateStyle", "German, DMY"}, {"DateStyle", "Postgres, MDY"}, {"TimeZone", "UTC"},
      {"TimeZone", "UTC+3"},        {"TimeZone", "Etc/GMT-2"},      {"TimeZone", "Europe/Berlin"}};
  return kChanges[rng.Below(static_cast<int>(std::size(kChanges)))];
}

// The server runs row ChangeAt of r's statement, in the exchange that
// brings its rows from `from` to before `to`: the session's setting changes
// there, and the server reports it at the exchange's end, when the driver
// holds those rows, the ones before that row written under the old
// setting. Unless every value of them is plainly ISO or binary, or nothing
// changed, the driver may refuse them (after a statement of their text
// before them, whatever it changed). A text in another encoding is never
// handed on: the reader fails before its end.
void Sequence::RunChange(ReaderModel& r, size_t from, size_t to) {
  r.Changed = true;
  Log(" [" + r.Changes.Name + " = " + r.Changes.Value + " at row " + std::to_string(r.ChangeAt) + "]");
  if (r.Texts) {
    EncodingChanged = true;
    r.UnsureFrom = from;
    r.UnsureTo = r.Expected.size();
    r.MustRefuse = true;
    return;
  }
  const Settings before = Cur;
  Cur = Applied(Cur, r.Changes);
  if ((Cur == before && !r.ChangeInText) || r.Binary) return;
  const size_t at = static_cast<size_t>(r.ChangeAt) - 1;
  if ((from < at && !before.Iso()) || (to > at && !Cur.Iso())) {
    r.UnsureFrom = from;
    r.UnsureTo = to;
  }
}

// After a statement set client_encoding, a text beyond ASCII goes to the
// main session and comes back as it was.
void Sequence::Utf8Check() {
  if (!std::exchange(EncodingChanged, false) || !Connected || DeadMain || (State != Tx::None && State != Tx::Open))
    return;
  ExpectUtf8(State == Tx::None && MainFails());
}

// The driver saw the cursor session end inside an exchange: the reader
// that held it lost its transaction; the next one gets a new session.
void Sequence::CursorSessionLost() {
  if (ReaderModel* h = Holder()) {
    h->Cut = true;
    LetGo(*h, false);
  }
  DeadCursor = false;
  CursorUp = false;
}

// How the commit of the open transaction ends. Deferred triggers fire first,
// for the rows written in the order written: the first flagged row decides.
// Then the server runs each open WITH HOLD cursor of the transaction again,
// from its start, to store its rows, in an order of its own: one that fails
// there fails the commit, and those it stored before outlive the rollback
// (the model cannot tell which: each may have run whole or not at all).
// Their rows written then are the transaction's; their flagged rows fire
// last, after every cursor was stored (then all of them outlive a refusal).
// A cursor read to its end was closed by then.
CommitEnd Sequence::CommitOutcome() {
  for (const Written& w : Writes) {
    const Writer& wr = Writers[static_cast<size_t>(w.Writer)];
    if (wr.FlagKind != Event::None && w.Value == wr.Lo + wr.FlagAt - 1)
      return wr.FlagKind == Event::CommitKill ? CommitEnd::Kill : CommitEnd::Raise;
  }
  std::vector<ReaderModel*> held;
  for (auto& r : Readers)
    if (r.Hold && r.Inside && r.TxSerial == TxSerial && !r.Cut && !r.Complete) held.push_back(&r);
  bool kills = false, raises = false;
  for (ReaderModel* h : held)
    if (StopRow(*h)) (h->Kills ? kills : raises) = true;
  if (kills || raises) {
    for (ReaderModel* h : held) {
      Writer* wr = WriterOf(*h);
      const int stop = StopRow(*h);
      if (wr) {
        wr->RanMax += stop ? RanAtStop(*h) : wr->N;
        if (held.size() == 1) wr->RanMin += stop ? RanAtStop(*h) : wr->N;
      }
      if (!stop) h->MayOutlive = true;
    }
    return kills && raises ? CommitEnd::RaiseOrKill : kills ? CommitEnd::Kill : CommitEnd::Raise;
  }
  for (ReaderModel* h : held) {
    Writer* wr = WriterOf(*h);
    if (!wr) continue;
    wr->RanMin += wr->N;
    wr->RanMax += wr->N;
    for (int i = 0; i < wr->N; ++i) Writes.push_back({h->WriterIndex, wr->Lo + i});
    if (Flagged(*h)) (h->Ev == Event::CommitKill ? kills : raises) = true;
  }
  if (!kills && !raises) return CommitEnd::Ok;
  for (ReaderModel* h : held) h->MayOutlive = false, h->Stored = true;
  return kills && raises ? CommitEnd::RaiseOrKill : kills ? CommitEnd::Kill : CommitEnd::Raise;
}

// The commit failed as `how` said: refused (the server rolled back), or its
// session ended inside it (the transaction is lost until a rollback).
void Sequence::CommitFailed(CommitEnd how, HandleState handleAfter) {
  if (how == CommitEnd::Kill) {
    MainKilled(true);
    return;
  }
  // Held cursors stored before the refusal outlive it.
  for (auto& r : Readers)
    if (r.Hold && r.Inside && r.TxSerial == TxSerial && r.Stored) r.Inside = false, r.Unconfirmed = true;
  EndTx(false, false, handleAfter);
}

void Sequence::StartTx(int handle) {
  State = Tx::Open;
  ++TxSerial;
  OpenHandle = handle;
  Pending.clear();
  Writes.clear();
  Savepoints.clear();
  TxStart = Cur;
}

// The open transaction ends: its rows are committed or undone, its cursors
// end with it (a held one outlives a commit, its rows stored). A chained
// end opens the next transaction at once, under the same handle.
void Sequence::EndTx(bool commit, bool chain, HandleState handleAfter) {
  if (State == Tx::Lost) MainSeen();
  if (commit) {
    Committed.insert(Pending.begin(), Pending.end());
    for (const Written& w : Writes) Writers[static_cast<size_t>(w.Writer)].Done.push_back(w.Value);
  } else if (State != Tx::Lost) {
    Cur = TxStart;  // its SETs are undone too
  }
  Pending.clear();
  Writes.clear();
  Savepoints.clear();
  for (auto& r : Readers) {
    if (!r.Inside || r.TxSerial != TxSerial) continue;
    if (r.Gone) {
      // Closed unseen: the driver sees now that its transaction ended (and
      // asks after a held cursor, or when the session stayed in one).
      r.Gone = false;
      r.Probes = r.Hold || chain;
    } else if (commit && r.Hold) {
      r.Inside = false;
      r.Stored = r.Unconfirmed = true;
    } else if (!r.Cut) {
      // A held cursor may have outlived its transaction, and one of a
      // transaction ended and begun again (AND CHAIN) may still be open
      // for all the driver can tell: the reader asks.
      r.Cut = true;
      r.Probes = r.Hold || chain;
    }
  }
  // Those cut by an end the session stayed in a transaction after: that
  // transaction has ended now, which the driver tells without asking.
  if (!chain)
    for (auto& r : Readers)
      if (r.Cut && r.Inside && !r.Hold) r.Probes = false;
  if (chain) {
    const int h = OpenHandle;
    StartTx(h);
    return;
  }
  if (OpenHandle >= 0) Handles[static_cast<size_t>(OpenHandle)].State = handleAfter;
  OpenHandle = -1;
  State = Tx::None;
}

// Back to the newest savepoint: the rows written since are undone (by
// cursors opened before it too, which read on), the cursors opened since
// are closed.
void Sequence::RollbackToSavepoint() {
  const Savepoint& s = Savepoints.back();
  Pending = s.Pending;
  Writes.resize(s.Written);
  Cur = s.At;
  // The driver asks after each cursor of the transaction before it fetches
  // again: it finds those closed unseen gone.
  for (auto& r : Readers) {
    if (r.Inside && r.TxSerial == TxSerial && ((r.OpenedStep > s.Step && !r.Cut) || r.Gone))
      r.Cut = r.Probes = true, r.Gone = false;
    if (r.Inside && r.TxSerial == TxSerial) r.EndSince = true;
  }
}

void Sequence::Abort() { State = Tx::Aborted; }

// A statement failed in the open transaction: under SkipTransError the
// driver undoes it alone (a reader's later fetch takes no savepoint).
void Sequence::StatementFailedInTx(bool opening) {
  if (State == Tx::Open && !(Skip && opening)) Abort();
  SavepointUndone();
}

// A call failed in the open transaction under SkipTransError: the driver
// rolled back to the savepoint it took, an end to its account, so it asks
// after each cursor of the transaction before it fetches again.
void Sequence::SavepointUndone() {
  if (State != Tx::Open || !Skip) return;
  for (auto& r : Readers) {
    if (!r.Inside || r.TxSerial != TxSerial) continue;
    if (r.Gone) r.Gone = false, r.Probes = true;
    r.EndSince = true;
  }
}

// The main session died: inside an exchange (known: the driver read its
// end, and its next statement connects again) or from outside between
// steps (its next exchange fails). A transaction open there is lost. Its
// readers fail after the rows they hold, but for those that hold all of
// their rows; a stream still arriving may have had all of them, or not
// (the server may or may not have finished sending before the kill).
void Sequence::MainKilled(bool known) {
  MainPid = 0;
  Cur = Start;  // the next session's
  InsertGone = false;
  for (auto& r : Readers) {
    if (r.OnCursorSession || r.Complete) continue;
    if (r.Way == Road::Stream) {
      r.MayFail = true;
    } else {
      // (One closed unseen sends its FETCH too.)
      if (!r.Cut || std::exchange(r.Gone, false)) r.Probes = !known;
      r.Cut = true;
      r.MayOutlive = false;
    }
  }
  if (State == Tx::Open || State == Tx::Aborted) {
    Pending.clear();
    Writes.clear();
    State = Tx::Lost;
    LostNoticed = known;
  } else if (State == Tx::None) {
    DeadMain = !known;
  }
  // Known, the session is replaced (or closed): its readers fail without
  // asking.
  if (known) MainSeen();
}

// The cursor session was killed from outside: the reader that holds it
// fails after the rows it holds; its transaction there is gone, which the
// driver learns at its next exchange there.
void Sequence::CursorSessionKilled() {
  if (!CursorUp) return;
  CursorUp = false;
  DeadCursor = true;
  if (ReaderModel* h = Holder()) {
    h->Probes = !h->Cut;
    h->Cut = true;
  }
}

// A Close answers a failure the reader has not told: its statement's, met
// already or met as the rest of a stream is read, or that of its own
// transaction's commit on the cursor session (what it did is then undone).
CloseAnswer Sequence::CloseOutcome(const ReaderModel& r) {
  if (r.Way == Road::Whole) return CloseAnswer::Ok;
  // A refusal it may hold (of a stream's rows read after the one it told).
  if ((r.UnsureTo > r.Pos || r.MustRefuse) && !(r.Sticky && r.Way == Road::Blocks)) return CloseAnswer::Either;
  if (r.Sticky) return CloseAnswer::Ok;
  if (r.Way == Road::Stream) {
    if (r.Complete) return r.FailsAfter ? CloseAnswer::Fails : CloseAnswer::Ok;
    if (r.Cut) return CloseAnswer::Ok;  // its session was closed: nothing is left to read
    // Killed from outside: the server may have sent every row before.
    if (r.MayFail) return CloseAnswer::Either;
    return r.FailsAfter ? CloseAnswer::Fails : CloseAnswer::Ok;
  }
  if (r.Complete && r.FailsAfter) return CloseAnswer::Fails;
  if (r.Holds && (r.Cut || (Flagged(r) && r.Computed >= r.At))) return CloseAnswer::Fails;
  return CloseAnswer::Ok;
}

// ---- steps ----

// The prepared INSERT whose statement the session dropped unseen (if it
// was prepared there) meets that on the server: outside a transaction it
// is prepared again and runs once; inside one it fails, and fails the
// transaction (under SkipTransError it alone is undone), or runs, prepared
// anew before it went. Either way the next run works.
void Sequence::InsertStep(bool prepared) {
  const int v = NextValue++;
  // With Prepared on, often right after the session's prepared statements
  // were dropped unseen.
  if (prepared && Prepared && !InsertGone && (State == Tx::None || State == Tx::Open) && rng.Percent(30)) {
    Log("[");
    InsertGone = RunSetting(InDo("DEALLOCATE ALL"));
    Log("] ");
  }
  const bool fails = State == Tx::None && MainFails();
  const bool gone = prepared && InsertGone && State != Tx::Lost;
  if (gone) InsertGone = false;
  DBXResult rc;
  std::string message;
  if (prepared) {
    Log(std::string("prepared INSERT ") + std::to_string(v) + (gone ? " (its statement dropped unseen)" : ""));
    const DBXResult set = api.DBXWritableRow_SetInt32(Insert->Handle(), 0, v);
    if (set != DBXErrNone) Fail("SetInt32 answered " + std::to_string(set) + ": " + CmdMessage(Insert->Handle()));
    DBXHandle out = nullptr;
    rc = api.DBXCommand_Execute(Insert->Handle(), &out);
    if (rc == DBXErrNone && out) Fail("the INSERT gave a reader");
    message = CmdMessage(Insert->Handle());
  } else {
    Log("INSERT " + std::to_string(v));
    rc = Exec(Text->Handle(), "INSERT INTO " + N.T + " VALUES (" + std::to_string(v) + ")");
    message = CmdMessage(Text->Handle());
  }
  Log(" -> " + std::to_string(rc));
  Connected = true;
  if (fails) return ExpectRc(rc, DBXErrDriverException, message);
  switch (State) {
    case Tx::None:
      ExpectRc(rc, DBXErrNone, message);
      Committed.insert(v);
      break;
    case Tx::Open:
      if (gone && rc != DBXErrNone) {
        ExpectRc(rc, DBXErrDriverException, message);
        StatementFailedInTx();
        break;
      }
      ExpectRc(rc, DBXErrNone, message);
      Pending.insert(v);
      break;
    case Tx::Aborted: ExpectRc(rc, DBXErrDriverException, message); break;
    case Tx::Lost:
      ExpectRc(rc, DBXErrDriverException, message);
      LostCall(message);
      break;
  }
}

void Sequence::BeginStep() {
  const bool fails = State == Tx::None && MainFails();
  DBXHandle h = nullptr;
  const DBXResult rc = api.DBXConnection_BeginTransaction(Conn->conn.Handle(), &h, 0);
  const std::string message = ConnMessage();
  Handles.push_back({h, HandleState::NotBegun, ++Begins});
  const int index = static_cast<int>(Handles.size()) - 1;
  Log("BeginTransaction #" + std::to_string(Begins) + " -> " + std::to_string(rc));
  if (!h) Fail("BeginTransaction gave no handle");
  if (State == Tx::None) {
    Connected = true;
    if (fails) return ExpectRc(rc, DBXErrDriverException, message);
    ExpectRc(rc, DBXErrNone, message);
    Handles.back().State = HandleState::Open;
    StartTx(index);
  } else {
    ExpectRc(rc, DBXErrDriverException, message);  // refused before the server is asked
  }
}

// The server's answer to a commit that failed may be told two ways when
// two held cursors fail it differently: the message says which.
bool SaysLoss(const std::string& message) {
  return message.find("terminating connection") != std::string::npos ||
         message.find("closed the connection") != std::string::npos ||
         message.find("Not connected") != std::string::npos || message.find("lost") != std::string::npos;
}

void Sequence::EndByHandleStep() {
  const bool commit = rng.Percent(55);
  int index;
  if (OpenHandle >= 0 && rng.Percent(60)) {
    index = OpenHandle;
  } else {
    const int span = std::min<int>(20, static_cast<int>(Handles.size()));
    index = static_cast<int>(Handles.size()) - 1 - rng.Below(span);
  }
  TxHandle& h = Handles[static_cast<size_t>(index)];
  const CommitEnd outcome = commit && index == OpenHandle && h.State == HandleState::Open && State == Tx::Open
                                ? CommitOutcome()
                                : CommitEnd::Ok;
  const DBXResult rc = commit ? api.DBXConnection_Commit(Conn->conn.Handle(), h.Handle)
                              : api.DBXConnection_Rollback(Conn->conn.Handle(), h.Handle);
  const std::string message = ConnMessage();
  static const char* const kStates[] = {"open", "begin failed", "ended", "ended by Disconnect", "freed"};
  Log(std::string(commit ? "Commit" : "Rollback") + " through #" + std::to_string(h.Serial) + " (" +
      kStates[static_cast<int>(h.State)] +
      (index == OpenHandle ? ", the transaction's " + std::string(TxName(State)) : "") + ") -> " + std::to_string(rc));
  if (rc == DBXErrInvalidHandle && Old(h) && h.State != HandleState::Open) {
    h.State = HandleState::Freed;
    return;
  }
  switch (h.State) {
    case HandleState::Freed: ExpectRc(rc, DBXErrInvalidHandle, message); return;
    case HandleState::NotBegun:
      ExpectRc(rc, DBXErrDriverException, message);
      ExpectSays(message, "BeginTransaction failed");
      break;
    case HandleState::Ended:
      ExpectRc(rc, DBXErrDriverException, message);
      ExpectSays(message, "already ended");
      break;
    case HandleState::EndedByDisconnect:
      ExpectRc(rc, commit ? DBXErrDriverException : DBXErrNone, message);
      if (commit) ExpectSays(message, "ended with Disconnect");
      break;
    case HandleState::Open:
      if (index != OpenHandle) Fail("model: an open handle that is not the open one");
      switch (State) {
        case Tx::None: Fail("model: an open handle without a transaction");
        case Tx::Open:
          if (outcome != CommitEnd::Ok) {
            ExpectRc(rc, DBXErrDriverException, message);
            CommitFailed(
                outcome == CommitEnd::RaiseOrKill ? (SaysLoss(message) ? CommitEnd::Kill : CommitEnd::Raise) : outcome,
                HandleState::Ended);
            break;
          }
          ExpectRc(rc, DBXErrNone, message);
          EndTx(commit, false, HandleState::Freed);
          break;
        case Tx::Aborted:
          ExpectRc(rc, commit ? DBXErrDriverException : DBXErrNone, message);
          EndTx(false, false, commit ? HandleState::Ended : HandleState::Freed);
          break;
        case Tx::Lost:
          if (commit) {
            ExpectRc(rc, DBXErrDriverException, message);
            LostCall(message);
            return;  // still open: only a rollback ends it
          }
          ExpectRc(rc, DBXErrNone, message);
          EndTx(false, false, HandleState::Freed);
          break;
      }
      return;
  }
  h.State = HandleState::Freed;
}

void Sequence::SqlStep(SqlKind kind) {
  const char* sql = kSqlTexts[kind];
  // (Prepared, it needs its session: in a lost transaction that fails.)
  const bool prepare = Prepared && State != Tx::Lost && rng.Percent(35);
  const bool fails = State == Tx::None && MainFails();
  const bool commits = kind == kCommit || kind == kEnd || kind == kCommitChain;
  const CommitEnd outcome = commits && State == Tx::Open ? CommitOutcome() : CommitEnd::Ok;
  const DBXResult rc = Exec(Text->Handle(), sql, prepare);
  const std::string message = CmdMessage(Text->Handle());
  Log(std::string(prepare ? "prepared " : "") + sql + " -> " + std::to_string(rc));
  if (State == Tx::None) Connected = true;
  if (fails) return ExpectRc(rc, DBXErrDriverException, message);
  switch (State) {
    case Tx::None:
      switch (kind) {
        case kBegin:
          ExpectRc(rc, DBXErrNone, message);
          StartTx(-1);
          return;
        case kCommit:
        case kEnd:
        case kRollback:
        case kAbort: ExpectRc(rc, DBXErrNone, message); return;  // the server only warns
        default: ExpectRc(rc, DBXErrDriverException, message); return;
      }
    case Tx::Open:
      switch (kind) {
        case kBegin: ExpectRc(rc, DBXErrNone, message); return;
        case kCommit:
        case kEnd:
        case kCommitChain:
          if (outcome != CommitEnd::Ok) {
            // The server rolls back (or the session ends); no transaction
            // follows, chained or not.
            ExpectRc(rc, DBXErrDriverException, message);
            CommitFailed(
                outcome == CommitEnd::RaiseOrKill ? (SaysLoss(message) ? CommitEnd::Kill : CommitEnd::Raise) : outcome,
                HandleState::Ended);
            return;
          }
          ExpectRc(rc, DBXErrNone, message);
          EndTx(true, kind == kCommitChain, HandleState::Ended);
          return;
        case kRollback:
        case kAbort:
        case kRollbackChain:
          ExpectRc(rc, DBXErrNone, message);
          EndTx(false, kind == kRollbackChain, HandleState::Ended);
          return;
        case kSavepoint:
          ExpectRc(rc, DBXErrNone, message);
          Savepoints.push_back({Pending, Writes.size(), StepNo, Cur});
          return;
        case kRollbackTo:
        case kRelease:
          if (Savepoints.empty()) {
            ExpectRc(rc, DBXErrDriverException, message);
            StatementFailedInTx();
            return;
          }
          ExpectRc(rc, DBXErrNone, message);
          if (kind == kRelease)
            Savepoints.pop_back();
          else
            RollbackToSavepoint();
          return;
      }
      return;
    case Tx::Aborted:
      switch (kind) {
        case kCommit:
        case kEnd:
        case kCommitChain:
          // The server ends it with ROLLBACK: the commit fails saying so.
          ExpectRc(rc, DBXErrDriverException, message);
          ExpectSays(message, "nothing of it was committed");
          EndTx(false, kind == kCommitChain, HandleState::Ended);
          return;
        case kRollback:
        case kAbort:
        case kRollbackChain:
          ExpectRc(rc, DBXErrNone, message);
          EndTx(false, kind == kRollbackChain, HandleState::Ended);
          return;
        case kRollbackTo:
          if (Savepoints.empty()) {
            ExpectRc(rc, DBXErrDriverException, message);
            return;
          }
          ExpectRc(rc, DBXErrNone, message);
          State = Tx::Open;
          RollbackToSavepoint();
          return;
        default: ExpectRc(rc, DBXErrDriverException, message); return;
      }
    case Tx::Lost:
      if (kind == kRollback || kind == kAbort) {
        ExpectRc(rc, DBXErrNone, message);
        EndTx(false, false, HandleState::Ended);
        MainPid = 0;
        return;
      }
      ExpectRc(rc, DBXErrDriverException, message);
      LostCall(message);
      return;
  }
}

// A text of several statements that ends transactions: COMMIT, END or
// COMMIT AND CHAIN among BEGIN, ROLLBACK and INSERTs, in any order. The
// server runs them in turn: statements outside a transaction block share
// an implicit transaction, which a BEGIN makes the block's, a COMMIT
// commits and a ROLLBACK undoes; the COMMIT of a failed transaction is
// answered ROLLBACK; a statement refused (COMMIT AND CHAIN outside a block,
// anything but an end in a failed transaction) stops the text, and undoes
// the implicit transaction. The call fails when a statement failed or a
// COMMIT was answered ROLLBACK, never for a COMMIT answered COMMIT. A
// session that stayed in a transaction across an end looks to the driver
// as if the end were chained: the caller's handle goes on with it.
void Sequence::TextStep() {
  enum Kind { kInsert, kCommitted, kEnded, kChained, kBegun, kRolledBack };
  static const char* const kWords[] = {"", "COMMIT", "END", "COMMIT AND CHAIN", "BEGIN", "ROLLBACK"};
  std::vector<std::pair<Kind, int>> stmts;
  const int n = 2 + rng.Below(4);
  for (int i = 0; i < n; ++i) {
    const int d = rng.Below(100);
    const Kind k = d < 24   ? kInsert
                   : d < 44 ? kCommitted
                   : d < 50 ? kEnded
                   : d < 58 ? kChained
                   : d < 80 ? kBegun
                            : kRolledBack;
    stmts.push_back({k, k == kInsert ? NextValue++ : 0});
  }
  if (std::none_of(stmts.begin(), stmts.end(),
                   [](const auto& st) { return st.first >= kCommitted && st.first <= kChained; }))
    stmts[static_cast<size_t>(rng.Below(n))] = {kCommitted, 0};
  std::string sql;
  for (const auto& [k, v] : stmts)
    sql += (sql.empty() ? "" : "; ") +
           (k == kInsert ? "INSERT INTO " + N.T + " VALUES (" + std::to_string(v) + ")" : std::string(kWords[k]));
  const bool fails = State == Tx::None && MainFails();
  const Tx origin = State;
  const int handle = OpenHandle, serial = TxSerial;
  const std::vector<ReaderModel> before = Readers;
  const DBXResult rc = Exec(Text->Handle(), sql);
  const std::string message = CmdMessage(Text->Handle());
  Log(sql + " -> " + std::to_string(rc));
  if (State == Tx::None) Connected = true;
  if (fails) return ExpectRc(rc, DBXErrDriverException, message);
  if (State == Tx::Lost) {
    ExpectRc(rc, DBXErrDriverException, message);
    return LostCall(message);
  }
  bool refused = false, rolledBack = false;
  CommitEnd failed = CommitEnd::Ok;
  std::vector<int> loose;  // the implicit transaction's rows
  for (const auto& [k, v] : stmts) {
    if (State == Tx::Aborted) {
      if (k == kInsert || k == kBegun) {
        refused = true;
        break;
      }
      rolledBack |= k != kRolledBack;
      EndTx(false, k == kChained, HandleState::Ended);
    } else if (State == Tx::Open) {
      if (k == kInsert) {
        Pending.insert(v);
      } else if (k == kRolledBack) {
        EndTx(false, false, HandleState::Ended);
      } else if (k != kBegun) {
        if ((failed = CommitOutcome()) != CommitEnd::Ok) break;
        EndTx(true, k == kChained, HandleState::Ended);
      }
    } else if (k == kInsert) {
      loose.push_back(v);
    } else if (k == kBegun) {
      StartTx(-1);
      Pending.insert(loose.begin(), loose.end());
      loose.clear();
    } else if (k == kChained) {
      refused = true;
      break;
    } else {
      if (k != kRolledBack) Committed.insert(loose.begin(), loose.end());
      loose.clear();
    }
  }
  if (failed != CommitEnd::Ok) {
    ExpectRc(rc, DBXErrDriverException, message);
    return CommitFailed(
        failed == CommitEnd::RaiseOrKill ? (SaysLoss(message) ? CommitEnd::Kill : CommitEnd::Raise) : failed,
        HandleState::Ended);
  }
  if (State == Tx::None && !refused) Committed.insert(loose.begin(), loose.end());
  ExpectRc(rc, refused || rolledBack ? DBXErrDriverException : DBXErrNone, message);
  if (rolledBack && !refused) ExpectSays(message, "nothing of it was committed");
  // Still in a transaction after an end: to the driver the ends were
  // chained. Its cursors cut by them, or closed unseen, it asks after.
  if (origin != Tx::None && State != Tx::None && TxSerial != serial) {
    OpenHandle = handle;
    if (handle >= 0) Handles[static_cast<size_t>(handle)].State = HandleState::Open;
    for (size_t i = 0; i < Readers.size(); ++i) {
      const ReaderModel& was = before[i];
      Readers[i].Probes = was.Gone || (Readers[i].Cut && !was.Cut) || (was.Cut && was.Probes);
    }
  }
}

void Sequence::DivZeroStep() {
  // A SELECT without FROM is no plain query: it runs on the main session.
  if (State == Tx::None) MainFails();
  const DBXResult rc = Exec(Text->Handle(), "SELECT 1/0");
  const std::string message = CmdMessage(Text->Handle());
  Log("SELECT 1/0 -> " + std::to_string(rc));
  ExpectRc(rc, DBXErrDriverException, message);
  if (State == Tx::None) Connected = true;
  if (State == Tx::Lost) {
    LostCall(message);
  }
  StatementFailedInTx();
}

void Sequence::DisconnectStep() {
  const DBXResult rc = api.DBXConnection_Disconnect(Conn->conn.Handle());
  Log("Disconnect -> " + std::to_string(rc));
  // Disconnect commits the transaction of the reader that holds the cursor
  // session: that fails when the session is gone, the statement failed or
  // the commit fails. A failed commit owed to a reader not told yet fails
  // it too.
  ReaderModel* h = Holder();
  const bool holderFails = h && (h->Cut || (h->Complete && h->FailsAfter) || (Flagged(*h) && h->Computed >= h->At));
  bool owed = false;
  for (auto& r : Readers) {
    if (!r.OnCursorSession || r.Holds || !r.Complete || !r.FailsAfter || r.Sticky || !Flagged(r)) continue;
    owed |= !r.OwedTold;
    r.OwedTold = true;  // the reader still tells it
  }
  ExpectRc(rc, holderFails || owed ? DBXErrDriverException : DBXErrNone, ConnMessage());
  if (h) LetGo(*h, !holderFails);
  if (State != Tx::None) EndTx(false, false, HandleState::EndedByDisconnect);
  for (auto& r : Readers)
    if (!r.Complete) r.Cut = true;
  Connected = false;
  DeadMain = DeadCursor = false;
  CursorUp = false;
  MainPid = 0;
  Cur = Start;
  InsertGone = false;
  for (auto& r : Readers) r.Probes = r.Gone = false;
}

void Sequence::ConnectStep() {
  const DBXResult rc = Conn->conn.Connect(ConnOptions());
  Log(std::string("Connect") + (Connected ? " (connected)" : "") + " -> " + std::to_string(rc));
  ExpectRc(rc, DBXErrNone, ConnMessage());
  Connected = true;
}

std::vector<int> Sequence::AppBackends() {
  std::vector<int> pids;
  for (const auto& row :
       pq.Rows("SELECT pid FROM pg_stat_activity WHERE application_name = '" + N.App + "' ORDER BY pid"))
    pids.push_back(std::stoi(row[0]));
  return pids;
}

void Sequence::Terminate(int pid) {
  pq.Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  for (int i = 0; i < 1000; ++i) {
    if (pq.Value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) == "0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Fail("backend " + std::to_string(pid) + " stayed after pg_terminate_backend");
}

void Sequence::ExpectUtf8(bool fails) {
  DBXHandle out = nullptr;
  const std::u16string sql = U16("VALUES ('\u00e9\u20ac')");
  const DBXResult rc = api.DBXCommand_ExecuteImmediate(PidCmd->Handle(), sql.c_str(), &out);
  Log(" [VALUES ('\u00e9\u20ac') -> " + std::to_string(rc) + "]");
  if (fails) return ExpectRc(rc, DBXErrDriverException, CmdMessage(PidCmd->Handle()));
  ExpectRc(rc, DBXErrNone, CmdMessage(PidCmd->Handle()));
  if (!out || api.DBXReader_Next(out) != DBXErrNone) Fail("VALUES gave no row");
  const std::string text = Reader(DbxLib(), out).Get(0).Text;
  api.DBXBase_Close(out);
  if (text != "\u00e9\u20ac") Fail("a text written and read back as " + text);
}

// The main session's backend, asked of the connection itself (a VALUES runs
// there whatever FetchAll says); 0 when it is not alive or cannot be told.
int Sequence::LearnMainPid() {
  if (!Connected || State == Tx::Lost || DeadMain) return MainPid = 0;
  if (MainPid) {
    const auto pids = AppBackends();
    if (std::find(pids.begin(), pids.end(), MainPid) != pids.end()) return MainPid;
  }
  if (State == Tx::Aborted) {
    // The cursor session's transaction may have failed too.
    const auto rows = pq.Rows("SELECT pid FROM pg_stat_activity WHERE application_name = '" + N.App +
                              "' AND state = 'idle in transaction (aborted)'");
    if (rows.empty()) Fail("no session idle in an aborted transaction");
    return MainPid = rows.size() == 1 ? std::stoi(rows[0][0]) : 0;
  }
  const bool fails = State == Tx::None && MainFails();
  DBXHandle out = nullptr;
  const std::u16string sql = U16("VALUES (pg_backend_pid())");
  const DBXResult rc = api.DBXCommand_ExecuteImmediate(PidCmd->Handle(), sql.c_str(), &out);
  Log("[VALUES (pg_backend_pid()) -> " + std::to_string(rc) + "] ");
  if (fails) {
    // The driver found the session gone and connected again: ask that one.
    ExpectRc(rc, DBXErrDriverException, CmdMessage(PidCmd->Handle()));
    return LearnMainPid();
  }
  ExpectRc(rc, DBXErrNone, CmdMessage(PidCmd->Handle()));
  if (!out) Fail("VALUES gave no reader");
  int32_t pid = 0, isNull = 0;
  if (api.DBXReader_Next(out) != DBXErrNone || api.DBXRow_GetInt32(out, 0, &pid, &isNull) != DBXErrNone)
    Fail("VALUES (pg_backend_pid()) read no row");
  api.DBXBase_Close(out);
  return MainPid = pid;
}

void Sequence::KillStep() {
  const int role = rng.Below(3);  // 0 the main session, 1 the cursor session, 2 all
  const char* names[] = {"main session", "cursor session", "all sessions"};
  Log(std::string("kill ") + names[role] + " ");
  if (role == 2) {
    const int main = LearnMainPid();
    const auto pids = AppBackends();
    for (int pid : pids) Terminate(pid);
    Log(std::to_string(pids.size()) + " backend(s) " + Join(pids) + " main " + std::to_string(main));
    if (main) MainKilled(false);
    if (pids.size() > (main ? 1u : 0u)) CursorSessionKilled();
    return;
  }
  if (role == 0) {
    const int main = LearnMainPid();
    if (!main) {
      Log("(none alive)");
      return;
    }
    Terminate(main);
    Log(std::to_string(main));
    MainKilled(false);
    return;
  }
  if (!LearnMainPid() && Connected && State != Tx::Lost && !DeadMain) {
    Log("(the main session cannot be told)");
    return;
  }
  const std::vector<int> others = CursorPids();
  for (int pid : others) Terminate(pid);
  Log(others.empty() ? "(none alive)" : Join(others));
  if (!others.empty()) CursorSessionKilled();
}

// A text that changes the main session's settings or what it holds, run
// there: false when it fails for the session's state (found gone, in a
// failed or lost transaction; DISCARD ALL, which a transaction block
// refuses). A client_encoding it sets the driver sets back (in the
// transaction, which goes on), failing the call saying so.
bool Sequence::RunSetting(const std::string& sql, bool blockRefuses, bool setsEncoding) {
  const bool fails = State == Tx::None && MainFails();
  const DBXResult rc = Exec(Text->Handle(), sql);
  const std::string message = CmdMessage(Text->Handle());
  Log(sql + " -> " + std::to_string(rc));
  if (State == Tx::None) Connected = true;
  if (fails || State == Tx::Aborted || State == Tx::Lost || (State == Tx::Open && blockRefuses)) {
    ExpectRc(rc, DBXErrDriverException, message);
    if (State == Tx::Lost && !fails) LostCall(message);
    if (blockRefuses && !fails) StatementFailedInTx();
    return false;
  }
  if (!setsEncoding) {
    ExpectRc(rc, DBXErrNone, message);
    return true;
  }
  ExpectRc(rc, DBXErrDriverException, message);
  ExpectSays(message, "client_encoding");
  SavepointUndone();
  ExpectUtf8();
  return true;
}

// A setting changed in SQL text on the main session, or in a DO body: a
// DateStyle, a TimeZone (of one fixed offset or with summer time), or the
// role's defaults back (RESET ALL; DISCARD ALL, which also closes the
// session's cursors and drops its prepared statements, and runs neither in
// a transaction nor in a DO body). Inside a transaction a change lasts as
// long as the transaction (or savepoint). CLOSE ALL and DEALLOCATE ALL the
// driver sees at the top level; in a DO body it does not.
void Sequence::SettingStep() {
  enum Effect { kSets, kResets, kDiscards, kClosesCursors, kSetsEncoding, kDeallocates };
  static const struct {
    const char* Sql;
    Effect What;
    Change To;
  } kSettings[] = {
      {"SET DateStyle = 'ISO, DMY'", kSets, {"DateStyle", "ISO, DMY"}},
      {"SET DateStyle = 'SQL, MDY'", kSets, {"DateStyle", "SQL, MDY"}},
      {"SET DateStyle = 'Postgres, DMY'", kSets, {"DateStyle", "Postgres, DMY"}},
      {"SET DateStyle = 'German'", kSets, {"DateStyle", "German, DMY"}},
      {"SET TimeZone = 'UTC'", kSets, {"TimeZone", "UTC"}},
      {"SET TimeZone = 'Etc/GMT-2'", kSets, {"TimeZone", "Etc/GMT-2"}},
      {"SET TimeZone = 'UTC+3'", kSets, {"TimeZone", "UTC+3"}},
      {"SET TimeZone = 'Europe/Berlin'", kSets, {"TimeZone", "Europe/Berlin"}},
      {"SET TimeZone = 'America/New_York'", kSets, {"TimeZone", "America/New_York"}},
      {"RESET ALL", kResets, {}},
      {"DISCARD ALL", kDiscards, {}},
      {"CLOSE ALL", kClosesCursors, {}},
      {"SET client_encoding = 'LATIN1'", kSetsEncoding, {}},
      {"DEALLOCATE ALL", kDeallocates, {}},
  };
  const auto kind = [&](Effect e) {
    return std::find_if(std::begin(kSettings), std::end(kSettings), [&](const auto& k) { return k.What == e; });
  };
  // A reader whose cursor or portal on the main session is still open
  // draws a statement that closes it more often; with Prepared on the
  // INSERT's statement is dropped more often.
  const auto cuttable = [](const ReaderModel& r) {
    return !r.OnCursorSession && r.Way == Road::Blocks && !r.Complete && !r.Cut;
  };
  const auto* chosen = &kSettings[rng.Below(static_cast<int>(std::size(kSettings)))];
  bool inDo = rng.Percent(30);
  if (std::any_of(Readers.begin(), Readers.end(), cuttable) && rng.Percent(40)) {
    chosen = kind(State == Tx::None && rng.Percent(40) ? kDiscards : kClosesCursors);
    inDo = rng.Percent(60);
  } else if (Prepared && rng.Percent(25)) {
    chosen = kind(kDeallocates);
    inDo = rng.Percent(80);
  }
  const auto& s = *chosen;
  inDo &= s.What != kDiscards;
  if (!RunSetting(inDo ? InDo(s.Sql) : s.Sql, s.What == kDiscards, s.What == kSetsEncoding) || s.What == kSetsEncoding)
    return;
  if (s.What == kResets || s.What == kDiscards) Cur = Reset;
  if (s.What == kSets) Cur = Applied(Cur, s.To);
  // Statements dropped: seen, the driver prepares again; unseen, the
  // prepared INSERT's next run meets it (its statement is the server's only
  // with Prepared on).
  if (s.What == kDeallocates || s.What == kDiscards) InsertGone = inDo && Prepared;
  // The session's cursors and portals went (those of the transaction, and
  // held ones). Seen, their readers ask the server before they fetch again;
  // unseen, their next FETCH goes.
  if (s.What == kDiscards || s.What == kClosesCursors)
    for (auto& r : Readers) {
      if (inDo && cuttable(r)) r.Cut = r.Gone = true;
      if (!inDo && (cuttable(r) || r.Gone)) r.Cut = r.Probes = true, r.Gone = false;
    }
}

// The backends of the connection but its main session's (that of the
// cursor session, and any that are still on their way out).
std::vector<int> Sequence::CursorPids() {
  const int main = LearnMainPid();
  std::vector<int> others;
  for (int pid : AppBackends())
    if (pid != main) others.push_back(pid);
  return others;
}

void Sequence::OpenReaderStep() {
  int slot = 0;
  for (; slot < kReaderSlots; ++slot)
    if (std::none_of(Readers.begin(), Readers.end(), [&](const ReaderModel& r) { return r.Slot == slot; })) break;
  ReaderModel r;
  r.Slot = slot;
  r.Inside = State != Tx::None;
  r.TxSerial = TxSerial;
  r.OpenedStep = StepNo;
  // Prepared and executed, a text runs through a portal; executed at once,
  // through a cursor (WITH HOLD always through a cursor).
  bool prepare = Prepared && rng.Percent(50);
  if (FetchAll) {
    r.Way = Road::Whole;
  } else if (Hold || r.Inside || !Holder()) {
    r.Way = Road::Blocks;
    r.Hold = Hold;
    r.ByFetch = Hold || !prepare;
    r.OnCursorSession = UsesCursorSession();
  } else {
    r.Way = Road::Stream;
  }
  const int kind = rng.Below(100);
  const bool writes = kind < 34;
  r.Dates = !writes && kind < 68;
  r.Texts = kind >= 68 && kind < 76;
  // Its statement changes DateStyle or TimeZone (a date reader), or
  // client_encoding (a reader of texts), at one of its rows; or in its text
  // before it, as one of several statements, which are read whole on the
  // main session (so too where its cursor would be another session's, or
  // held past the transaction, which runs it again).
  const bool changes = r.Texts || (r.Dates && kind >= 48);
  const bool before = changes && (r.OnCursorSession || (r.Hold && r.Inside) || rng.Percent(35));
  if (before) {
    r.Way = Road::Whole;
    r.Hold = r.OnCursorSession = r.ByFetch = prepare = false;
  }
  r.Binary = prepare && !Hold;
  const int e = rng.Below(100);
  if (writes)
    r.Ev = e < 50   ? Event::None
           : e < 62 ? Event::Fail
           : e < 74 ? Event::Kill
           : e < 78 ? Event::KillPlanned
           : e < 85 ? Event::CommitKill
           : e < 92 ? Event::CommitRaise
                    : Event::KillIdle;
  else
    r.Ev = e < 86 ? Event::None : e < 93 ? Event::KillPlanned : Event::KillIdle;
  if ((r.Ev == Event::KillIdle && !r.OnCursorSession) || changes) r.Ev = Event::None;
  const std::string where = r.Ev == Event::KillPlanned ? " WHERE " + N.Planned + "()" : "";
  std::string sql;
  size_t rows;
  if (writes) {
    Writer wr;
    wr.N = 5 + rng.Below(116);
    wr.Lo = NextWriterBase;
    NextWriterBase += 1000;
    if (r.Ev == Event::Fail || r.Ev == Event::Kill || Flagged(r)) r.At = 1 + rng.Below(wr.N);
    if (Flagged(r)) wr.FlagKind = r.Ev, wr.FlagAt = r.At;
    const auto row = [&](Event ev) { return std::to_string(r.Ev == ev ? wr.Lo + r.At - 1 : 0); };
    sql = "SELECT " + N.F + "(g, " + row(Event::Fail) + ", " + row(Event::Kill) + ", " +
          std::to_string(Flagged(r) ? wr.Lo + r.At - 1 : 0) + ", " + (r.Ev == Event::CommitKill ? "1" : "2") +
          ") FROM generate_series(" + std::to_string(wr.Lo) + ", " + std::to_string(wr.Lo + wr.N - 1) + ") g" + where;
    rows = static_cast<size_t>(wr.N);
    for (int i = 0; i < wr.N; ++i) r.Expected.push_back(wr.Lo + i);
    Writers.push_back(wr);
    r.WriterIndex = static_cast<int>(Writers.size()) - 1;
  } else if (changes) {
    // Most often under settings the driver reads the values with (outside
    // ISO, in a zone of one offset): there the change decides.
    if (r.Dates && (Cur.Iso() || !Cur.FixedZone()) && (State == Tx::None || State == Tx::Open) && rng.Percent(60)) {
      Log("[");
      if (RunSetting("SET DateStyle = 'SQL, MDY'; SET TimeZone = 'UTC'")) Cur = {"SQL, MDY", "UTC"};
      Log("] ");
    }
    const int n = r.Dates ? kDateRows : 5 + rng.Below(56);
    for (int g = 1; g <= n; ++g) r.Expected.push_back(g);
    rows = r.Expected.size();
    r.ChangeAt = before ? 1 : 1 + rng.Below(n);
    r.ChangeInText = before;
    r.Changes = r.Texts ? Change{"client_encoding", "LATIN1"} : DrawChange();
    const std::string values = r.Dates ? std::string(kDateValues) : "('caf\u00e9' || g)::varchar(20)";
    const std::string from = " FROM generate_series(1, " + std::to_string(n) + ") g";
    const std::string name = "'" + r.Changes.Name + "'", value = "'" + r.Changes.Value + "'";
    if (before)
      sql = "SET " + r.Changes.Name + " = " + value + "; SELECT g, " + values + from;
    else
      sql = "SELECT g, " + values + ", CASE WHEN g = " + std::to_string(r.ChangeAt) + " THEN " +
            (rng.Percent(50) ? "set_config(" + name + ", " + value + ", false)"
                             : N.Set + "(" + name + ", " + value + ")") +
            " END" + from;
  } else if (r.Dates) {
    sql = "SELECT id, d, ts, tz, t FROM " + N.D + where + " ORDER BY id";
    for (int id = 1; id <= kDateRows; ++id) r.Expected.push_back(id);
    rows = r.Expected.size();
  } else {
    sql = "SELECT v FROM " + N.T + where + " ORDER BY v";
    r.Expected = Visible();
    rows = r.Expected.size();
  }
  // Its rows before its stop: a FETCH gives the complete blocks before the
  // one that fails, anything else every row. A flagged row fails the commit
  // at the statement's end outside a transaction (its own on the cursor
  // session), the caller's commit inside one.
  if (const int stop = StopRow(r)) {
    rows =
        r.Way == Road::Blocks && r.ByFetch ? static_cast<size_t>((stop - 1) / 25 * 25) : static_cast<size_t>(stop - 1);
    r.FailsAfter = true;
    r.Kills = r.Ev != Event::Fail;
  } else if (Flagged(r) && !r.Inside) {
    r.FailsAfter = true;
    r.Kills = r.Ev == Event::CommitKill;
  }
  r.Expected.resize(rows);
  Log(std::string("open ") +
      (writes    ? "writing "
       : r.Texts ? "text "
       : r.Dates ? "date "
                 : "") +
      "reader " + std::to_string(slot) + " (" +
      (writes ? std::to_string(Writers.back().N) : std::to_string(r.Expected.size())) + " rows" +
      (r.Ev != Event::None
           ? std::string(", ") + kEventNames[static_cast<int>(r.Ev)] + (r.At ? " at " + std::to_string(r.At) : "")
           : "") +
      ")");
  // Right before it opens, its cursor session is ended from outside.
  bool idleKilled = false;
  if (r.Ev == Event::KillIdle && CursorUp && (LearnMainPid() || !Connected)) {
    const std::vector<int> others = CursorPids();
    if (others.size() == 1) {
      Terminate(others[0]);
      idleKilled = true;
      Log(" [ended " + std::to_string(others[0]) + "]");
    }
  }
  static const char* const kRoads[] = {"whole", "stream", "blocks"};
  Log(std::string(" [") + kRoads[static_cast<int>(r.Way)] + (r.OnCursorSession ? ", cursor session" : "") +
      (prepare ? ", prepared" : "") + "]");
  const bool onMain = !r.OnCursorSession;
  const bool doomed = onMain && State == Tx::None && MainFails();
  const bool deadCursor = r.OnCursorSession && std::exchange(DeadCursor, false);
  const DBXHandle cmd = ReaderCmds[slot]->Handle();
  DBXHandle out = nullptr;
  const DBXResult rc = Run(cmd, sql, prepare, out);
  const std::string message = CmdMessage(cmd);
  Log(" -> " + std::to_string(rc));
  Writer* wr = WriterOf(r);
  if (State != Tx::Lost) Connected = true;
  if (idleKilled) CursorUp = false;
  if (doomed || deadCursor || idleKilled) return ExpectRc(rc, DBXErrDriverException, message);
  if (State == Tx::Aborted || State == Tx::Lost) {
    ExpectRc(rc, DBXErrDriverException, message);
    if (State == Tx::Lost) {
      LostCall(message);
    }
    return;
  }
  // Its BEGIN went through: the cursor session is open.
  if (r.OnCursorSession) CursorUp = true;
  const int stop = StopRow(r);
  // A statement that fails before its first row fails the opening; so does
  // any failure read whole, or run whole by a WITH HOLD cursor's own commit.
  if (r.FailsAfter && (r.Expected.empty() || r.Way == Road::Whole || (r.Hold && !r.Inside))) {
    ExpectRc(rc, DBXErrDriverException, message);
    if (wr) Ran(r, stop ? RanAtStop(r) : wr->N);
    if (r.Kills) {
      if (r.OnCursorSession)
        CursorSessionLost();
      else
        MainKilled(true);
    } else if (stop && onMain) {
      StatementFailedInTx();
    }
    return;
  }
  // Its statement changed a setting in the exchange that opened it (a held
  // cursor's ran whole there, before its first FETCH): the opening may be
  // refused. A savepoint the driver took under SkipTransError takes the
  // change back then.
  if (r.ChangeAt && (r.Way != Road::Blocks || (r.Hold && !r.Inside) || r.ChangeAt <= static_cast<int>(kBlock))) {
    const Settings was = Cur;
    RunChange(r, 0,
              r.Way != Road::Blocks ? r.Expected.size()
              : r.Hold && !r.Inside ? 0
                                    : std::min(kBlock, r.Expected.size()));
    if (rc != DBXErrNone && r.Unsure()) {
      if (Skip && State == Tx::Open) Cur = was;
      return SavepointUndone();
    }
  }
  // Its first rows come as text under settings that refuse a timestamptz:
  // the opening fails (nothing changes on the server's side).
  if (Refused(r) && !r.Unsure()) {
    ExpectRc(rc, DBXErrDriverException, message);
    return SavepointUndone();
  }
  ExpectRc(rc, DBXErrNone, message);
  if (!out) Fail("no reader");
  r.Handle = out;
  switch (r.Way) {
    case Road::Whole:
      r.Received = r.Expected.size();
      r.Complete = true;
      if (wr) {
        Ran(r, wr->N);
        if (r.Inside)
          for (int i = 0; i < wr->N; ++i) Writes.push_back({r.WriterIndex, wr->Lo + i});
        else
          wr->AddRun(wr->Done, 0, wr->N);
      }
      break;
    case Road::Stream:
      // The server runs it to its end at once; the driver reads 25 rows.
      if (wr) {
        wr->RanMax = stop ? RanAtStop(r) : wr->N;
        if (!r.FailsAfter) wr->AddRun(wr->Either, 0, wr->N);
      }
      StreamRead(r);
      break;
    case Road::Blocks:
      r.Holds = r.OnCursorSession;
      // Outside a transaction a held cursor's statement ran whole, in a
      // transaction of its own.
      if (r.Hold && !r.Inside) {
        r.Stored = true;
        if (wr) {
          Ran(r, wr->N);
          wr->AddRun(wr->Done, 0, wr->N);
        }
      }
      FetchBlock(r, true);
      break;
  }
  Readers.push_back(std::move(r));
}

void Sequence::Advance(ReaderModel& r, int k) {
  // Again: a failure that leaves the reader where it is; Either: its next
  // block, or a failure.
  enum class Want { Row, End, Failure, Again, Either };
  for (int i = 0; i < k && !r.Ended; ++i) {
    // What this Next must answer.
    Want want;
    if (r.Sticky) {
      want = Want::Failure;
    } else if (r.Pos < r.Received) {
      want = Want::Row;
    } else if (r.Complete) {
      want = r.FailsAfter ? Want::Failure : Want::End;
    } else if (r.Cut && (r.Probes || r.Gone) && !r.OnCursorSession && State == Tx::Aborted) {
      // A failed transaction answers no question: the FETCH goes, refused;
      // a portal's Execute finds first that its portal went, which is the
      // reader's failure for good.
      if (r.ByFetch) {
        want = Want::Again;
      } else {
        want = Want::Failure;
        r.Probes = r.Gone = false;
      }
    } else if (r.Cut && r.Gone) {
      // Closed unseen: the FETCH goes and fails, and fails the transaction
      // (a held cursor past its transaction, or one a rollback to a
      // savepoint came after, the driver asks after first).
      want = Want::Failure;
      r.Gone = false;
      const bool asks = std::exchange(r.EndSince, false);
      if (!std::exchange(r.Unconfirmed, false) && !asks) StatementFailedInTx(false);
    } else if (r.Cut) {
      want = r.MayOutlive ? Want::Either : Want::Failure;
      if (std::exchange(r.Probes, false)) {
        if (r.OnCursorSession)
          DeadCursor = false;
        else if (DeadMain || (State == Tx::Lost && !LostNoticed))
          MainSeen();
      }
    } else if (r.Way == Road::Stream) {
      StreamRead(r);
      want = r.Pos < r.Received ? Want::Row : r.FailsAfter ? Want::Failure : Want::End;
    } else if (!r.OnCursorSession && State == Tx::Aborted) {
      want = Want::Again;
    } else if (r.OnCursorSession && DeadCursor) {
      want = Want::Failure;
      DeadCursor = false;
    } else {
      r.Unconfirmed = r.EndSince = false;
      FetchBlock(r);
      want = r.Pos < r.Received ? Want::Row : r.FailsAfter ? Want::Failure : Want::End;
    }
    // A text in another encoding: the reader fails before its end.
    if (want == Want::End && r.MustRefuse) want = Want::Failure;
    const DBXResult rc = api.DBXReader_Next(r.Handle);
    if (rc == DBXErrNone) {
      int32_t v = 0, isNull = 0;
      const DBXResult got = api.DBXRow_GetInt32(r.Handle, 0, &v, &isNull);
      if (got != DBXErrNone) Fail("GetInt32 answered " + std::to_string(got) + ": " + CmdMessage(r.Handle));
      if (want == Want::Either) {
        // It outlived its transaction: a held cursor now, its rows stored.
        r.Cut = r.MayOutlive = r.Inside = false;
        r.Stored = true;
        FetchBlock(r);
        want = r.Pos < r.Received ? Want::Row : Want::End;
      }
      if (want != Want::Row && !r.MayFail)
        Fail("reader " + std::to_string(r.Slot) + ": row " + std::to_string(r.Pos) + " is " + std::to_string(v) +
             ", the model wants " + (want == Want::End ? "the end" : "a failure"));
      if (r.Pos >= r.Expected.size() || isNull || v != r.Expected[r.Pos])
        Fail("reader " + std::to_string(r.Slot) + ": row " + std::to_string(r.Pos) + " is " +
             (isNull ? "null" : std::to_string(v)) + ", the model wants " +
             (r.Pos < r.Expected.size() ? std::to_string(r.Expected[r.Pos]) : std::string("none")) + " (rows " +
             Join(r.Expected, 200) + ")");
      if (const std::string text = "caf\u00e9" + std::to_string(v);
          r.Texts && Reader(DbxLib(), r.Handle).Get(1).Text != text)
        Fail("reader " + std::to_string(r.Slot) + ": row " + std::to_string(v) + " reads " +
             Reader(DbxLib(), r.Handle).Get(1).Text + ", not " + text);
      // Each value as libpq reads it under ISO in the client's zone,
      // whatever the session's style and zone; but a row a stream handed on
      // before the server reported the change its statement made may have
      // been read under the setting before it (the README says so).
      if (r.Dates && !(r.Way == Road::Stream && r.Unsure())) {
        const Reader row(DbxLib(), r.Handle);
        const std::vector<std::string>& want = DateRows[static_cast<size_t>(v - 1)];
        for (size_t c = 0; c < want.size(); ++c)
          if (const std::string got = row.Get(static_cast<int32_t>(c + 1)).Text; got != want[c])
            Fail("reader " + std::to_string(r.Slot) + ": row " + std::to_string(v) + " column " +
                 std::to_string(c + 1) + " reads " + got + ", libpq " + want[c]);
      }
      ++r.Pos;
      continue;
    }
    if (!r.Failed)
      Log(" [reader " + std::to_string(r.Slot) + ": " + std::to_string(r.Pos) + " rows, then " + std::to_string(rc));
    if (rc == DBXErrEOF) {
      Log("]");
      if (want != Want::End && !(r.MayFail && r.Pos == r.Expected.size() && !r.FailsAfter))
        Fail("reader " + std::to_string(r.Slot) + ": the end after " + std::to_string(r.Pos) +
             " rows, the model wants " +
             (want == Want::Row ? "row " + std::to_string(r.Expected[r.Pos]) : std::string("a failure")));
      r.Ended = true;
      return;
    }
    if (rc != DBXErrDriverException) Fail("Next answered " + std::to_string(rc));
    const std::string message = CmdMessage(r.Handle);
    if (!r.Failed) Log(" (" + message.substr(0, 80) + ")]");
    if ((want == Want::Row || want == Want::End) && r.Unsure()) {
      // Refused: the rows came in the exchange that changed their setting.
      r.Sticky = true;
    } else if (want == Want::Row || want == Want::End) {
      if (!r.MayFail) Fail("reader " + std::to_string(r.Slot) + ": a reader that must deliver failed: " + message);
      // The rest of its stream did not come: the session's end did.
      MainSeen();
      r.Sticky = true;
    }
    if (want == Want::Again) ExpectSays(message, "current transaction is aborted");
    if (want == Want::Failure || want == Want::Either) r.Sticky = true;
    r.MayOutlive = false;
    r.Failed = true;
    // The statement failed there: its transaction on the cursor session is
    // rolled back, and the session is free.
    LetGo(r, false);
  }
}

void Sequence::ReadStep() {
  std::vector<size_t> open;
  for (size_t i = 0; i < Readers.size(); ++i)
    if (!Readers[i].Ended) open.push_back(i);
  ReaderModel& r = Readers[open[static_cast<size_t>(rng.Below(static_cast<int>(open.size())))]];
  const int k = 1 + rng.Below(30);
  Log("Next x" + std::to_string(k) + " on reader " + std::to_string(r.Slot) + " at row " + std::to_string(r.Pos) +
      (r.Cut ? " (cut)" : "") + (r.MayFail ? " (may fail)" : "") + (r.Failed ? " (failed)" : "") + ":");
  Advance(r, k);
}

void Sequence::CloseReaderStep() {
  const size_t i = static_cast<size_t>(rng.Below(static_cast<int>(Readers.size())));
  ReaderModel r = Readers[i];
  Readers.erase(Readers.begin() + static_cast<std::ptrdiff_t>(i));
  const CloseAnswer want = CloseOutcome(r);
  const DBXResult rc = api.DBXBase_Close(r.Handle);
  const std::string message = rc ? DbxLib().ErrorMessage(r.Handle, rc) : "";
  static const char* const kAnswers[] = {"", ", must fail", ", may fail"};
  Log("Close reader " + std::to_string(r.Slot) + " after " + std::to_string(r.Pos) + " rows" +
      (r.Ended ? " (ended)" : "") + kAnswers[static_cast<int>(want)] + " -> " + std::to_string(rc) +
      (rc ? " (" + message.substr(0, 80) + ")" : ""));
  if (want != CloseAnswer::Either) ExpectRc(rc, want == CloseAnswer::Ok ? DBXErrNone : DBXErrDriverException, message);
  if (rc != DBXErrNone && rc != DBXErrDriverException) Fail("Close answered " + std::to_string(rc));
  // The rest of a stream was read: its end is known.
  if (r.Way == Road::Stream && !r.Complete && !r.Cut && !r.MayFail) {
    r.Received = r.Expected.size();
    r.Complete = true;
    StreamRead(r);
  }
  // On the cursor session its transaction ends with it: what ran of its
  // statement is committed, or its commit failed.
  if (r.Holds) {
    const bool lost = r.Cut || (r.Complete && r.Kills) || (r.Ev == Event::CommitKill && r.Computed >= r.At);
    LetGo(r, want == CloseAnswer::Ok);
    if (lost) DeadCursor = false;
  }
}

// ---- the server's view ----

void Sequence::Check() {
  std::vector<int> t, w;
  int64_t ran = -1;
  for (const auto& row : pq.Rows("SELECT 't', v FROM " + N.T + " UNION ALL SELECT 'w', v FROM " + N.W +
                                 " UNION ALL SELECT 's', last_value - 1 + is_called::int FROM " + N.S)) {
    if (row[0] == "t") t.push_back(std::stoi(row[1]));
    if (row[0] == "w") w.push_back(std::stoi(row[1]));
    if (row[0] == "s") ran = std::stoll(row[1]);
  }
  std::sort(t.begin(), t.end());
  std::sort(w.begin(), w.end());
  const std::vector<int> want(Committed.begin(), Committed.end());
  if (t != want) Fail("committed rows differ: " + Diff(t, want));
  // Each writing statement's rows, as a multiset.
  size_t at = 0;
  int64_t ranMin = 0, ranMax = 0;
  for (size_t i = 0; i < Writers.size(); ++i) {
    Writer& wr = Writers[i];
    ranMin += wr.RanMin;
    ranMax += wr.RanMax;
    if (at < w.size() && w[at] < wr.Lo) Fail("a written row of no statement: " + std::to_string(w[at]));
    std::vector<int> mine;
    while (at < w.size() && w[at] < wr.Lo + wr.N) mine.push_back(w[at++]);
    std::vector<int> done = wr.Done;
    std::sort(done.begin(), done.end());
    std::vector<int> all = done;
    all.insert(all.end(), wr.Either.begin(), wr.Either.end());
    std::sort(all.begin(), all.end());
    if (!wr.Either.empty() && mine == all) {
      wr.SeenEither = true;
      continue;
    }
    if (mine != done || wr.SeenEither)
      Fail("writing statement " + std::to_string(i) + " (rows from " + std::to_string(wr.Lo) +
           "): " + std::to_string(mine.size()) + " rows committed, the model wants " + std::to_string(done.size()) +
           (wr.Either.empty() ? "" : " or " + std::to_string(all.size()) + (wr.SeenEither ? " (seen)" : "")) + ": " +
           Diff(mine, done));
  }
  if (at < w.size()) Fail("a written row of no statement: " + std::to_string(w[at]));
  if (ran < ranMin || ran > ranMax)
    Fail("the server ran " + std::to_string(ran) + " rows of the writing statements, the model wants " +
         std::to_string(ranMin) + (ranMax != ranMin ? ".." + std::to_string(ranMax) : ""));
}

// ---- the run ----

void Sequence::Step() {
  struct Choice {
    int Weight;
    std::function<void()> Run;
  };
  const bool readers = !Readers.empty();
  const bool unended = std::any_of(Readers.begin(), Readers.end(), [](const ReaderModel& r) { return !r.Ended; });
  std::vector<Choice> choices = {
      {12, [&] { InsertStep(false); }},
      {Prepared ? 12 : 8, [&] { InsertStep(true); }},
      {8, [&] { BeginStep(); }},
      {Handles.empty() ? 0 : 10, [&] { EndByHandleStep(); }},
      {22, [&] { SqlStep(static_cast<SqlKind>(rng.Below(10))); }},
      {8, [&] { TextStep(); }},
      {3, [&] { DivZeroStep(); }},
      {2, [&] { DisconnectStep(); }},
      {State == Tx::Lost ? 0
       : Connected       ? 1
                         : 8,
       [&] { ConnectStep(); }},
      {3, [&] { KillStep(); }},
      {6, [&] { SettingStep(); }},
      {Readers.size() < kReaderSlots ? 9 : 0, [&] { OpenReaderStep(); }},
      {unended ? 10 : 0, [&] { ReadStep(); }},
      {readers ? 5 : 0, [&] { CloseReaderStep(); }},
  };
  int total = 0;
  for (const auto& c : choices) total += c.Weight;
  int pick = rng.Below(total);
  for (const auto& c : choices) {
    if (pick < c.Weight) {
      c.Run();
      break;
    }
    pick -= c.Weight;
  }
  // Every open reader is moved on a little: one that died unseen, or would
  // end early, shows at the step that did it.
  for (auto& r : Readers) {
    const int k = r.Ended ? 0 : rng.Below(3);
    if (k && Verbose) Log(" +" + std::to_string(k) + "@" + std::to_string(r.Slot) + ":" + std::to_string(r.Pos));
    if (k) Advance(r, k);
  }
  Utf8Check();
}

std::string Sequence::Run() {
  // The tables and sequence of this process, as the seed starts.
  for (int i = 0; i < 1000 && !AppBackends().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pq.Exec("DELETE FROM " + N.T + "; DELETE FROM " + N.W + "; INSERT INTO " + N.T + " SELECT generate_series(1, " +
          std::to_string(kInitialRows) + "); SELECT setval('" + N.S + "', 1, false)");
  for (int v = 1; v <= kInitialRows; ++v) Committed.insert(v);
  // The client shows a value as libpq reads it under ISO, the session in
  // the client's zone.
  {
    PqOracle iso;
    iso.Exec("SET DateStyle = 'ISO, MDY'; SET TimeZone = '" + std::string(kClientZone) + "'");
    for (const auto& row : iso.Rows("SELECT d::text, ts::text, tz::text, t::text FROM " + N.D + " ORDER BY id"))
      DateRows.push_back({ShownDateTime("date", row[0]), ShownDateTime("timestamp", row[1]),
                          ShownDateTime("timestamptz", row[2]), ShownDateTime("time", row[3])});
  }
  const std::set<int> leftOut = EnvSteps("KW_SEQ_SKIP");
  std::string failure;
  try {
    Open();
    for (StepNo = 1; StepNo <= Steps; ++StepNo) {
      if (leftOut.count(StepNo)) continue;
      rng = Rng(Seed * 0x100000001B3ull + static_cast<uint64_t>(StepNo));
      StepLog.push_back("#" + std::to_string(StepNo) + " [" + TxName(State) + "] ");
      if (StepLog.size() > static_cast<size_t>(EnvInt("KW_SEQ_LOG", 40))) StepLog.pop_front();
      Step();
      Check();
    }
  } catch (const Mismatch& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = std::string("unexpected: ") + e.what();
  }
  Close();
  if (failure.empty()) return failure;
  std::ostringstream out;
  out << "seed " << Seed << ", option set " << Set.Name << ", step " << StepNo << ": " << failure
      << "\nreplay: KW_SEQ_SEED=" << Seed << " KW_SEQ_STEPS=" << StepNo
      << (leftOut.empty() ? "" : " KW_SEQ_SKIP=" + std::string(std::getenv("KW_SEQ_SKIP")))
      << " --gtest_filter='*DbxSequences*/" << Set.Name << "'\nthe last steps:";
  for (const auto& s : StepLog) out << "\n  " << s;
  return out.str();
}

class DbxSequences : public ::testing::TestWithParam<OptionSet> {};

TEST_P(DbxSequences, EveryStepAgreesWithTheModel) {
  REQUIRE_PG_CLUSTER();
  const OptionSet& set = GetParam();
  PqOracle pq;
  Names n;
  n.T = ProcessName("kw_seq_t");
  n.W = ProcessName("kw_seq_w");
  n.S = ProcessName("kw_seq_s");
  n.F = ProcessName("kw_seq_f");
  n.Planned = ProcessName("kw_seq_p");
  n.App = ProcessName("kwseq");
  n.D = ProcessName("kw_seq_d");
  n.Role = ProcessName("kw_seq_role");
  n.Set = ProcessName("kw_seq_set");
  const LocalZone local(kClientZone);
  const std::string trigger = ProcessName("kw_seq_tr");
  pq.Exec("DROP TABLE IF EXISTS " + n.T + "; DROP TABLE IF EXISTS " + n.W + "; DROP TABLE IF EXISTS " + n.D +
          "; DROP SEQUENCE IF EXISTS " + n.S + "; DROP ROLE IF EXISTS " + n.Role + "; CREATE TABLE " + n.T +
          " (v int); CREATE TABLE " + n.W + " (v int, k int); CREATE SEQUENCE " + n.S);
  pq.Exec("CREATE TABLE " + n.D + " (id int, d date, ts timestamp, tz timestamptz, t time); INSERT INTO " + n.D +
          " SELECT g, " + kDateValues + " FROM generate_series(1, " + std::to_string(kDateRows) + ") g");
  // The connection's role, whose defaults RESET ALL brings back.
  pq.Exec("CREATE ROLE " + n.Role + " LOGIN; ALTER ROLE " + n.Role + " SET DateStyle = '" + kRoleDateStyle +
          "'; ALTER ROLE " + n.Role + " SET TimeZone = '" + kRoleTimeZone + "'; GRANT ALL ON " + n.T + ", " + n.W +
          ", " + n.D + " TO " + n.Role + "; GRANT ALL ON SEQUENCE " + n.S + " TO " + n.Role);
  // One row of the second table per row the statement runs, after a move
  // of the sequence; the row whose value is failat divides by zero, the one
  // whose value is killat ends its own backend (the sleep lets the
  // interrupt land inside the call), the one whose value is flagat is
  // flagged k for the trigger below.
  pq.Exec("CREATE OR REPLACE FUNCTION " + n.F +
          "(v int, failat int, killat int, flagat int, k int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN PERFORM "
          "nextval('" +
          n.S + "'); INSERT INTO " + n.W +
          " VALUES (v, CASE WHEN v = flagat THEN k ELSE 0 END); IF v = killat THEN PERFORM "
          "pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(10); END IF; RETURN v / CASE WHEN v = failat "
          "THEN 0 ELSE 1 END; END $$");
  // At the commit that holds a flagged row: 1 ends the backend, 2 refuses.
  pq.Exec("CREATE OR REPLACE FUNCTION " + trigger +
          "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.k = 1 THEN PERFORM "
          "pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(10); END IF; RAISE EXCEPTION 'kw commit "
          "refused for %', NEW.v; END $$");
  pq.Exec("CREATE CONSTRAINT TRIGGER " + trigger + " AFTER INSERT ON " + n.W +
          " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.k <> 0) EXECUTE FUNCTION " + trigger + "()");
  // A setting changed from inside a statement, not by its own text.
  pq.Exec("CREATE OR REPLACE FUNCTION " + n.Set +
          "(name text, value text) RETURNS text LANGUAGE plpgsql AS $$ BEGIN EXECUTE format('SET %s = %L', name, "
          "value); RETURN value; END $$");
  // Folded into a constant while a statement is planned.
  pq.Exec("CREATE OR REPLACE FUNCTION " + n.Planned +
          "() RETURNS boolean IMMUTABLE LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); "
          "PERFORM pg_sleep(10); RETURN true; END $$");
  const int first = EnvInt("KW_SEQ_SEED", 1);
  const int seeds = EnvInt("KW_SEQ_SEEDS", std::getenv("KW_SEQ_SEED") ? 1 : 3);
  const int steps = EnvInt("KW_SEQ_STEPS", 400);
  for (int seed = first; seed < first + seeds; ++seed) {
    Sequence run(pq, set, static_cast<uint64_t>(seed), steps, n);
    const std::string failure = run.Run();
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
  pq.Exec("DROP TABLE " + n.T + "; DROP TABLE " + n.W + "; DROP TABLE " + n.D + "; DROP FUNCTION " + n.F +
          "; DROP FUNCTION " + trigger + "; DROP FUNCTION " + n.Planned + "; DROP FUNCTION " + n.Set +
          "; DROP SEQUENCE " + n.S + "; DROP ROLE " + n.Role);
}

INSTANTIATE_TEST_SUITE_P(OptionSets, DbxSequences, ::testing::ValuesIn(kOptionSets),
                         [](const ::testing::TestParamInfo<OptionSet>& info) { return info.param.Name; });

}  // namespace
