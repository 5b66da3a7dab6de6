// Random sequences of transactions, statements and FetchAll-off readers on
// one connection, driven through the exported interface against the real
// server. A model of what must be committed (checked through libpq after
// every step) and of what each open reader may still give judges every
// answer; a mismatch names the seed, the option set, the step and the steps
// before it.
//
// The readers the model knows: with FetchAll on, every row is read as the
// reader opens. With it off, a plain SELECT outside a transaction (without
// CursorWithHold) runs on the cursor session when no other reader holds it,
// in a transaction of its own: that commits what ran of the statement once
// the server has sent its last row, or the reader is closed, or the
// connection disconnects, and rolls back when the statement fails. Beside a
// holder the rows come whole on the main session, where the server commits
// all of the statement's work or none. Inside a transaction, and with
// CursorWithHold, a cursor (a portal when the command was prepared) of the
// main session gives 25 rows a fetch. A reader hands out what it holds, then
// fails once its cursor or session is gone; a FETCH refused in a failed
// transaction leaves it where it was.
//
// CI runs a few seeds per option set. By hand, any seed and length:
//   KW_SEQ_SEED=<first seed> KW_SEQ_SEEDS=<how many seeds> KW_SEQ_STEPS=<steps per seed>
//   build/release/tests/Dbx_PostgreSql_pgtest --gtest_filter='*DbxSequences*'
// (one option set: --gtest_filter='*DbxSequences*/FetchAllOffPrepared';
// KW_SEQ_LOG=<n>: how many of the last steps a failure lists, 40 unless
// set; KW_SEQ_SKIP=3,10-20: steps left out, the others drawing as before,
// to cut a failing sequence down). A seed replays the same steps as long as
// the server answers the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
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
  Lost      // its session was killed: every call fails until a rollback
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

struct Savepoint {
  std::set<int> Pending;  // the transaction's rows when it was set
  int Step = 0;
};

// What a writing reader's statement may leave committed in the second table.
enum class Fate {
  Pending,    // nothing yet: its transaction (the caller's or its own on the cursor session) is open
  AllOrNone,  // sent whole outside a transaction: the server commits all of it or none
  Range,      // a first part of its rows, Min..Max of them (fixed once seen)
  Loose       // any of its rows, some twice (savepoints; a held cursor runs again at its commit)
};

struct Writer {
  int Lo = 0, N = 0;  // it inserts Lo, Lo+1, ... one per row it returns
  int FailAt = 0;     // the row (from 1) whose value the function divides by 0; 0: none
  bool Inside = false;
  int TxSerial = 0;
  int OpenedStep = 0;
  Fate Kind = Fate::Pending;
  int Min = 0, Max = 0;
  int Computed = 0;  // rows the server ran of it so far
  bool SeenAll = false;
  std::optional<int> Fixed;  // the committed count once seen
  void Settle(int n) { Kind = Fate::Range, Min = Max = n; }
};

// Where a reader's rows come from.
enum class Road {
  Whole,   // FetchAll on: every row read when it opens
  Stream,  // sent whole on the main session, read as they arrive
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
  bool Holds = false;   // it holds the cursor session (its statement is running there)
  bool Hold = false;    // a WITH HOLD cursor
  bool Inside = false;  // a cursor of transaction TxSerial (a held one leaves it at its commit)
  int TxSerial = 0;
  int OpenedStep = 0;
  std::vector<int> Expected;  // its rows up to its end or its failure
  bool FailsAfter = false;    // its statement fails after them
  size_t Pos = 0;
  size_t Received = 0;    // rows the driver holds from the server (Blocks)
  bool Complete = false;  // the server has sent its last row, or the failure after it
  bool Cut = false;       // its cursor or session is gone: it fails after the rows it holds
  bool MayFail = false;   // a stream whose session went: it may fail at any row
  bool Failed = false;
  bool Sticky = false;      // every later Next fails too
  bool MayOutlive = false;  // a held cursor whose transaction's commit failed: the server may have kept it
  bool Ended = false;
};

std::string Join(const std::vector<int>& v, size_t max = 12) {
  std::string s;
  for (size_t i = 0; i < v.size() && i < max; ++i) s += (i ? "," : "") + std::to_string(v[i]);
  if (v.size() > max) s += ",... (" + std::to_string(v.size()) + ")";
  return s;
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

constexpr int kReaderSlots = 3;
constexpr int kInitialRows = 40;  // more than a block of 25
constexpr int kKeptHandles = 16;  // transaction handles a connection keeps

// One seed's run on one option set.
class Sequence {
public:
  Sequence(PqOracle& oracle, const OptionSet& set, uint64_t seed, int steps, const std::string& t, const std::string& w,
           const std::string& f, const std::string& app)
      : pq(oracle),
        Set(set),
        Seed(seed),
        Steps(steps),
        T(t),
        W(w),
        F(f),
        App(app),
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
  void Open();
  void Close();
  DBXResult Exec(DBXHandle cmd, const std::string& sql);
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
  void OpenReaderStep();
  void ReadStep();
  void CloseReaderStep();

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
  // A failure the model accepts on a session killed outside a transaction
  // (the driver reconnects after it); either answer uses it up.
  bool Graced(bool& grace, DBXResult rc) {
    const bool was = grace;
    grace = false;
    if (was && rc == DBXErrDriverException) {
      Log(" (the killed session's failure)");
      return true;
    }
    return false;
  }
  std::vector<int> Visible() const;  // committed plus the open transaction's rows
  Writer* WriterOf(const ReaderModel& r) {
    return r.WriterIndex >= 0 ? &Writers[static_cast<size_t>(r.WriterIndex)] : nullptr;
  }
  ReaderModel* Holder();  // the reader that holds the cursor session
  bool UsesCursorSession() { return !FetchAll && !Hold && State == Tx::None && !Holder(); }
  void FetchBlock(ReaderModel& r, bool opening = false);
  void LetGo(ReaderModel& r, bool commit);
  bool CommitFails() const;
  void CommitFailed(HandleState handleAfter);
  void StartTx(int handle);
  void EndTx(bool commit, bool chain, HandleState handleAfter);
  void RollbackToSavepoint();
  void StatementFailedInTx();
  void Abort();
  void MainKilled();
  void CursorSessionKilled();
  void Check();
  bool Old(const TxHandle& h) const { return Begins - h.Serial >= kKeptHandles; }
  int LearnMainPid();
  std::vector<int> AppBackends();
  void Terminate(int pid);

  PqOracle& pq;
  const OptionSet& Set;
  const uint64_t Seed;
  const int Steps;
  const std::string T, W, F, App;
  Rng rng;  // each step's own, so that leaving steps out leaves the others' draws alone
  const bool FetchAll, Skip, Hold, Prepared;

  std::unique_ptr<DbxSession> Conn;
  std::unique_ptr<Command> Text, Insert, PidCmd;
  std::unique_ptr<Command> ReaderCmds[kReaderSlots];
  const DbxApi& api = DbxLib().Api();

  int StepNo = 0;
  std::deque<std::string> StepLog;
  int NextValue = 1000;
  int NextWriterBase = 100000;

  std::set<int> Committed, Pending;
  Tx State = Tx::None;
  int TxSerial = 0;
  int OpenHandle = -1;  // index into Handles
  bool LostNoticed = false;
  std::vector<Savepoint> Savepoints;
  std::vector<TxHandle> Handles;
  int Begins = 0;
  bool Connected = true;
  bool GraceMain = false, GraceCursor = false;
  int MainPid = 0;
  std::vector<ReaderModel> Readers;
  std::vector<Writer> Writers;
};

void Sequence::Open() {
  Options o = DbxConnOptions("kw_trust", Set.Extra);
  o.emplace_back("ApplicationName", App);
  Conn = std::make_unique<DbxSession>(o);
  Text = std::make_unique<Command>(Conn->conn);
  PidCmd = std::make_unique<Command>(Conn->conn);
  Insert = std::make_unique<Command>(Conn->conn);
  Insert->Prepare("INSERT INTO " + T + " VALUES (?)", 1);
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

DBXResult Sequence::Exec(DBXHandle cmd, const std::string& sql) {
  const std::u16string s = U16(sql);
  DBXHandle out = nullptr;
  const DBXResult rc = api.DBXCommand_ExecuteImmediate(cmd, s.c_str(), &out);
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

// The driver fetches a reader's next block: 25 rows, fewer at the end of its
// result or before its failure. On the cursor session the statement's own
// transaction commits as soon as the server has sent its last row (which
// may come with the opening), and the session is free again.
void Sequence::FetchBlock(ReaderModel& r, bool opening) {
  r.Received = r.Pos + std::min(kBlock, r.Expected.size() - r.Pos);
  r.Complete = r.Received - r.Pos < kBlock;
  Writer* wr = WriterOf(r);
  if (wr) wr->Computed = static_cast<int>(r.Received);
  if (!r.Complete) return;
  if (!r.FailsAfter) {
    if (r.Holds) LetGo(r, true);
    return;
  }
  // The server met the failure: the main session's transaction fails. Under
  // SkipTransError an opening undoes its statement alone (a later fetch
  // takes no savepoint).
  if (r.OnCursorSession || !r.Inside || State != Tx::Open) return;
  if (opening && Skip) {
    if (wr) wr->Settle(0);
    return;
  }
  Abort();
}

// A reader's statement on the cursor session ends: its transaction commits
// what ran of it, or rolls back.
void Sequence::LetGo(ReaderModel& r, bool commit) {
  r.Holds = false;
  if (Writer* wr = WriterOf(r)) wr->Settle(commit ? static_cast<int>(r.Received) : 0);
}

// The server runs an open WITH HOLD cursor to its end when its transaction
// commits: a writing reader that fails in rows not read yet fails the commit.
bool Sequence::CommitFails() const {
  return State == Tx::Open && std::any_of(Readers.begin(), Readers.end(), [&](const ReaderModel& r) {
           return r.Hold && r.Inside && r.TxSerial == TxSerial && r.FailsAfter && !r.Failed;
         });
}

// The server makes each held cursor hold as the commit goes, in an order of
// its own: those it made hold before the one that failed outlive the
// rollback that follows.
void Sequence::CommitFailed(HandleState handleAfter) {
  for (auto& r : Readers)
    if (r.Hold && r.Inside && r.TxSerial == TxSerial && !r.FailsAfter) r.MayOutlive = true;
  EndTx(false, false, handleAfter);
}

void Sequence::StartTx(int handle) {
  State = Tx::Open;
  ++TxSerial;
  OpenHandle = handle;
  Pending.clear();
  Savepoints.clear();
}

// The open transaction ends: its rows are committed or undone, its cursors
// end with it (a held one outlives a commit), its writers' work is decided.
// A chained end opens the next transaction at once, under the same handle.
void Sequence::EndTx(bool commit, bool chain, HandleState handleAfter) {
  if (commit) Committed.insert(Pending.begin(), Pending.end());
  Pending.clear();
  Savepoints.clear();
  for (size_t i = 0; i < Writers.size(); ++i) {
    Writer& wr = Writers[i];
    if (!wr.Inside || wr.TxSerial != TxSerial || wr.Kind != Fate::Pending) continue;
    const auto r = std::find_if(Readers.begin(), Readers.end(),
                                [&](const ReaderModel& m) { return m.WriterIndex == static_cast<int>(i); });
    if (!commit)
      wr.Settle(0);
    else if (r != Readers.end() && r->Hold)
      wr.Kind = Fate::Loose;  // run again from its start
    else
      wr.Settle(wr.Computed);
  }
  for (auto& r : Readers) {
    if (!r.Inside || r.TxSerial != TxSerial) continue;
    if (commit && r.Hold)
      r.Inside = false;
    else
      r.Cut = true;
  }
  if (chain) {
    const int h = OpenHandle;
    StartTx(h);
    return;
  }
  if (OpenHandle >= 0) {
    TxHandle& h = Handles[static_cast<size_t>(OpenHandle)];
    h.State = handleAfter;
  }
  OpenHandle = -1;
  State = Tx::None;
}

// Back to the newest savepoint: the rows and cursors since are undone, what
// ran of earlier writers since then too.
void Sequence::RollbackToSavepoint() {
  const Savepoint& s = Savepoints.back();
  Pending = s.Pending;
  for (auto& r : Readers)
    if (r.Inside && r.TxSerial == TxSerial && r.OpenedStep > s.Step) r.Cut = true;
  for (auto& wr : Writers) {
    if (!wr.Inside || wr.TxSerial != TxSerial || wr.Kind != Fate::Pending) continue;
    if (wr.OpenedStep > s.Step)
      wr.Settle(0);
    else
      wr.Kind = Fate::Loose;
  }
}

void Sequence::Abort() { State = Tx::Aborted; }

void Sequence::StatementFailedInTx() {
  if (State == Tx::Open && !Skip) Abort();
}

// The main session died inside a transaction (it is lost) or outside one
// (its next statement may fail once). Its readers fail after the rows they
// hold; a stream may have had all of its rows.
void Sequence::MainKilled() {
  MainPid = 0;
  for (auto& r : Readers) {
    if (r.OnCursorSession) continue;
    r.Cut = true;
    if (r.Way == Road::Stream) r.MayFail = true;
  }
  if (State == Tx::Open || State == Tx::Aborted) {
    for (auto& wr : Writers)
      if (wr.Inside && wr.TxSerial == TxSerial && wr.Kind == Fate::Pending) wr.Settle(0);
    State = Tx::Lost;
    LostNoticed = false;
  } else if (State == Tx::None) {
    GraceMain = true;
  }
}

// The reader that held the cursor session fails after the rows it holds;
// its transaction there is gone.
void Sequence::CursorSessionKilled() {
  GraceCursor = true;
  if (ReaderModel* h = Holder()) {
    h->Cut = true;
    if (Writer* wr = WriterOf(*h)) wr->Settle(0);
  }
}

// ---- steps ----

void Sequence::InsertStep(bool prepared) {
  const int v = NextValue++;
  DBXResult rc;
  std::string message;
  if (prepared) {
    Log("prepared INSERT " + std::to_string(v));
    const DBXResult set = api.DBXWritableRow_SetInt32(Insert->Handle(), 0, v);
    if (set != DBXErrNone) Fail("SetInt32 answered " + std::to_string(set) + ": " + CmdMessage(Insert->Handle()));
    DBXHandle out = nullptr;
    rc = api.DBXCommand_Execute(Insert->Handle(), &out);
    if (rc == DBXErrNone && out) Fail("the INSERT gave a reader");
    message = CmdMessage(Insert->Handle());
  } else {
    Log("INSERT " + std::to_string(v));
    rc = Exec(Text->Handle(), "INSERT INTO " + T + " VALUES (" + std::to_string(v) + ")");
    message = CmdMessage(Text->Handle());
  }
  Log(" -> " + std::to_string(rc));
  if (State == Tx::None && Graced(GraceMain, rc)) return;
  Connected = true;
  switch (State) {
    case Tx::None:
      ExpectRc(rc, DBXErrNone, message);
      Committed.insert(v);
      break;
    case Tx::Open:
      ExpectRc(rc, DBXErrNone, message);
      Pending.insert(v);
      break;
    case Tx::Aborted: ExpectRc(rc, DBXErrDriverException, message); break;
    case Tx::Lost:
      ExpectRc(rc, DBXErrDriverException, message);
      if (LostNoticed) ExpectSays(message, "lost");
      LostNoticed = true;
      break;
  }
}

void Sequence::BeginStep() {
  DBXHandle h = nullptr;
  const DBXResult rc = api.DBXConnection_BeginTransaction(Conn->conn.Handle(), &h, 0);
  const std::string message = ConnMessage();
  Handles.push_back({h, HandleState::NotBegun, ++Begins});
  const int index = static_cast<int>(Handles.size()) - 1;
  Log("BeginTransaction #" + std::to_string(Begins) + " -> " + std::to_string(rc));
  if (!h) Fail("BeginTransaction gave no handle");
  if (State == Tx::None && Graced(GraceMain, rc)) return;
  if (State == Tx::None) {
    ExpectRc(rc, DBXErrNone, message);
    Connected = true;
    Handles.back().State = HandleState::Open;
    StartTx(index);
  } else {
    ExpectRc(rc, DBXErrDriverException, message);  // refused before the server is asked
  }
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
          if (commit && CommitFails()) {
            ExpectRc(rc, DBXErrDriverException, message);
            CommitFailed(HandleState::Ended);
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
            if (LostNoticed) ExpectSays(message, "lost");
            LostNoticed = true;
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
  const DBXResult rc = Exec(Text->Handle(), sql);
  const std::string message = CmdMessage(Text->Handle());
  Log(std::string(sql) + " -> " + std::to_string(rc));
  if (State == Tx::None && Graced(GraceMain, rc)) return;
  const bool ok = rc == DBXErrNone;
  switch (State) {
    case Tx::None:
      Connected = true;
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
          if (CommitFails()) {
            // The server rolls back; the driver may pass its answer on as
            // success or as a failure. No transaction follows.
            if (!ok) ExpectRc(rc, DBXErrDriverException, message);
            CommitFailed(HandleState::Ended);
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
          Savepoints.push_back({Pending, StepNo});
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
          // The server ends it with ROLLBACK; the driver may pass that on
          // as success or as a failure.
          if (!ok) ExpectRc(rc, DBXErrDriverException, message);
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
      if (LostNoticed) ExpectSays(message, "lost");
      LostNoticed = true;
      return;
  }
}

void Sequence::DivZeroStep() {
  // A SELECT without FROM is no plain query: it runs on the main session.
  const DBXResult rc = Exec(Text->Handle(), "SELECT 1/0");
  const std::string message = CmdMessage(Text->Handle());
  Log("SELECT 1/0 -> " + std::to_string(rc));
  ExpectRc(rc, DBXErrDriverException, message);
  if (State == Tx::None) GraceMain = false, Connected = true;
  if (State == Tx::Lost) {
    if (LostNoticed) ExpectSays(message, "lost");
    LostNoticed = true;
  }
  StatementFailedInTx();
}

void Sequence::DisconnectStep() {
  const DBXResult rc = api.DBXConnection_Disconnect(Conn->conn.Handle());
  Log("Disconnect -> " + std::to_string(rc));
  // Disconnect commits the transaction of the reader that holds the cursor
  // session: that fails when the session was killed (or the statement
  // failed there already).
  ReaderModel* h = Holder();
  const bool gone = h && h->Cut;
  const bool failed = h && h->FailsAfter && h->Complete;
  if (gone || !(failed && rc == DBXErrDriverException))
    ExpectRc(rc, gone ? DBXErrDriverException : DBXErrNone, ConnMessage());
  if (h) LetGo(*h, !gone && !failed);
  if (State != Tx::None) {
    EndTx(false, false, HandleState::EndedByDisconnect);
  }
  for (auto& r : Readers) {
    r.Cut = true;
    if (r.Way == Road::Stream) r.MayFail = true;
  }
  Connected = false;
  GraceMain = GraceCursor = false;
  MainPid = 0;
}

void Sequence::ConnectStep() {
  Options o = DbxConnOptions("kw_trust", Set.Extra);
  o.emplace_back("ApplicationName", App);
  const DBXResult rc = Conn->conn.Connect(o);
  Log(std::string("Connect") + (Connected ? " (connected)" : "") + " -> " + std::to_string(rc));
  ExpectRc(rc, DBXErrNone, ConnMessage());
  if (!Connected) Connected = true;
}

std::vector<int> Sequence::AppBackends() {
  std::vector<int> pids;
  for (const auto& row :
       pq.Rows("SELECT pid FROM pg_stat_activity WHERE application_name = '" + App + "' ORDER BY pid"))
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

// The main session's backend, asked of the connection itself (a VALUES runs
// there whatever FetchAll says); 0 when it is not alive or cannot be told.
int Sequence::LearnMainPid() {
  if (!Connected || State == Tx::Lost || GraceMain) return MainPid = 0;
  if (MainPid) {
    const auto pids = AppBackends();
    if (std::find(pids.begin(), pids.end(), MainPid) != pids.end()) return MainPid;
  }
  if (State == Tx::Aborted) {
    // The cursor session's transaction may have failed too.
    const auto rows = pq.Rows("SELECT pid FROM pg_stat_activity WHERE application_name = '" + App +
                              "' AND state = 'idle in transaction (aborted)'");
    if (rows.empty()) Fail("no session idle in an aborted transaction");
    return MainPid = rows.size() == 1 ? std::stoi(rows[0][0]) : 0;
  }
  DBXHandle out = nullptr;
  const std::u16string sql = U16("VALUES (pg_backend_pid())");
  const DBXResult rc = api.DBXCommand_ExecuteImmediate(PidCmd->Handle(), sql.c_str(), &out);
  Log("[VALUES (pg_backend_pid()) -> " + std::to_string(rc) + "] ");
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
    const bool mainAlive = Connected && State != Tx::Lost && !GraceMain;
    const auto pids = AppBackends();
    for (int pid : pids) Terminate(pid);
    Log(std::to_string(pids.size()) + " backend(s)");
    // Disconnected, the main session may have come back with a reader's
    // cursor session.
    if (mainAlive || (!Connected && !pids.empty())) MainKilled();
    CursorSessionKilled();
    return;
  }
  const int main = LearnMainPid();
  if (role == 0) {
    if (!main) {
      Log("(none alive)");
      return;
    }
    Terminate(main);
    Log(std::to_string(main));
    MainKilled();
    return;
  }
  if (!main && Connected && State != Tx::Lost && !GraceMain) {
    Log("(the main session cannot be told)");
    return;
  }
  std::vector<int> others;
  for (int pid : AppBackends())
    if (pid != main) others.push_back(pid);
  for (int pid : others) Terminate(pid);
  Log(others.empty() ? "(none alive)" : Join(others));
  if (others.empty()) return;
  CursorSessionKilled();
  if (!Connected) MainKilled();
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
  const bool prepare = Prepared && rng.Percent(50);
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
  std::string sql;
  if (rng.Percent(35)) {
    Writer wr;
    wr.N = 5 + rng.Below(56);
    wr.Lo = NextWriterBase;
    NextWriterBase += 1000;
    wr.FailAt = rng.Percent(35) ? 1 + rng.Below(wr.N) : 0;
    wr.Inside = r.Inside;
    wr.TxSerial = TxSerial;
    wr.OpenedStep = StepNo;
    sql = "SELECT " + F + "(g, " + std::to_string(wr.FailAt ? wr.Lo + wr.FailAt - 1 : 0) + ") FROM generate_series(" +
          std::to_string(wr.Lo) + ", " + std::to_string(wr.Lo + wr.N - 1) + ") g";
    // Before its failure, a FETCH gives the complete blocks, anything else
    // every row.
    int rows = wr.N;
    if (wr.FailAt) rows = r.Way == Road::Blocks && r.ByFetch ? (wr.FailAt - 1) / 25 * 25 : wr.FailAt - 1;
    for (int i = 0; i < rows; ++i) r.Expected.push_back(wr.Lo + i);
    r.FailsAfter = wr.FailAt != 0;
    Writers.push_back(wr);
    r.WriterIndex = static_cast<int>(Writers.size()) - 1;
    Log("open writing reader " + std::to_string(slot) + " (" + std::to_string(wr.N) + " rows" +
        (wr.FailAt ? ", fails at " + std::to_string(wr.FailAt) : "") + ")");
  } else {
    sql = "SELECT v FROM " + T + " ORDER BY v";
    r.Expected = Visible();
    Log("open reader " + std::to_string(slot) + " (" + std::to_string(r.Expected.size()) + " rows)");
  }
  static const char* const kRoads[] = {"whole", "stream", "blocks"};
  Log(std::string(" [") + kRoads[static_cast<int>(r.Way)] + (r.OnCursorSession ? ", cursor session" : "") +
      (prepare ? ", prepared" : "") + "]");
  const DBXHandle cmd = ReaderCmds[slot]->Handle();
  const std::u16string text = U16(sql);
  DBXHandle out = nullptr;
  DBXResult rc;
  if (prepare) {
    rc = api.DBXCommand_Prepare(cmd, text.c_str(), 0);
    if (rc == DBXErrNone) rc = api.DBXCommand_Execute(cmd, &out);
  } else {
    rc = api.DBXCommand_ExecuteImmediate(cmd, text.c_str(), &out);
  }
  const std::string message = CmdMessage(cmd);
  Log(" -> " + std::to_string(rc));
  Writer* wr = WriterOf(r);
  const auto failed = [&] {
    if (wr) wr->Settle(0);
  };
  if (State == Tx::None && Graced(r.OnCursorSession ? GraceCursor : GraceMain, rc)) return failed();
  if (State == Tx::None && !r.OnCursorSession) Connected = true;
  if (State == Tx::Aborted || State == Tx::Lost) {
    ExpectRc(rc, DBXErrDriverException, message);
    if (State == Tx::Lost) LostNoticed = true;
    return failed();
  }
  // A statement that fails before its first row fails the opening; so does
  // any failure read whole, or run whole by a WITH HOLD cursor's own commit.
  const bool failsAtOpen = r.FailsAfter && (r.Expected.empty() || r.Way == Road::Whole || (r.Hold && !r.Inside));
  if (failsAtOpen) {
    ExpectRc(rc, DBXErrDriverException, message);
    failed();
    StatementFailedInTx();
    return;
  }
  ExpectRc(rc, DBXErrNone, message);
  if (!out) Fail("no reader");
  r.Handle = out;
  switch (r.Way) {
    case Road::Whole:
      r.Received = r.Expected.size();
      r.Complete = true;
      if (wr) {
        wr->Computed = wr->N;
        if (!wr->Inside) wr->Settle(wr->N);
      }
      break;
    case Road::Stream:
      if (wr) {
        if (wr->FailAt)
          wr->Settle(0);
        else
          wr->Kind = Fate::AllOrNone;
      }
      break;
    case Road::Blocks:
      r.Holds = r.OnCursorSession;
      FetchBlock(r, true);
      // Outside a transaction a held cursor's statement ran whole, in a
      // transaction of its own.
      if (wr && r.Hold && !r.Inside) wr->Settle(wr->N);
      break;
  }
  Readers.push_back(std::move(r));
}

void Sequence::ReadStep() {
  std::vector<size_t> open;
  for (size_t i = 0; i < Readers.size(); ++i)
    if (!Readers[i].Ended) open.push_back(i);
  ReaderModel& r = Readers[open[static_cast<size_t>(rng.Below(static_cast<int>(open.size())))]];
  const int k = 1 + rng.Below(30);
  Log("Next x" + std::to_string(k) + " on reader " + std::to_string(r.Slot) + " at row " + std::to_string(r.Pos) +
      (r.Cut ? " (cut)" : "") + (r.MayFail ? " (may fail)" : "") + (r.Failed ? " (failed)" : "") + ":");
  // Again: a failure that leaves the reader where it is; Either: its next
  // block, or a failure.
  enum class Want { Row, End, Failure, Again, Either };
  for (int i = 0; i < k; ++i) {
    // What this Next must answer.
    Want want;
    if (r.Sticky) {
      want = Want::Failure;
    } else if (r.Pos < (r.Way == Road::Stream ? r.Expected.size() : r.Received)) {
      want = Want::Row;
    } else if (r.Way == Road::Blocks && !r.Complete && r.Cut) {
      want = r.MayOutlive ? Want::Either : Want::Failure;
    } else if (r.Way == Road::Blocks && !r.Complete && !r.OnCursorSession && State == Tx::Aborted) {
      want = Want::Again;
    } else {
      if (r.Way == Road::Blocks && !r.Complete) FetchBlock(r);
      want = r.Pos < r.Received ? Want::Row : r.FailsAfter ? Want::Failure : Want::End;
    }
    const DBXResult rc = api.DBXReader_Next(r.Handle);
    if (rc == DBXErrNone) {
      int32_t v = 0, isNull = 0;
      const DBXResult got = api.DBXRow_GetInt32(r.Handle, 0, &v, &isNull);
      if (got != DBXErrNone) Fail("GetInt32 answered " + std::to_string(got) + ": " + CmdMessage(r.Handle));
      if (want == Want::Either) {
        // It outlived its transaction: a held cursor now.
        r.Cut = r.MayOutlive = r.Inside = false;
        FetchBlock(r);
        want = r.Pos < r.Received ? Want::Row : Want::End;
      }
      if (want != Want::Row)
        Fail("row " + std::to_string(r.Pos) + " is " + std::to_string(v) + ", the model wants " +
             (want == Want::End ? "the end" : "a failure"));
      if (isNull || v != r.Expected[r.Pos])
        Fail("row " + std::to_string(r.Pos) + " is " + (isNull ? "null" : std::to_string(v)) + ", the model wants " +
             std::to_string(r.Expected[r.Pos]) + " (rows " + Join(r.Expected, 200) + ")");
      ++r.Pos;
      continue;
    }
    Log(" " + std::to_string(r.Pos) + " rows, then " + std::to_string(rc));
    if (rc == DBXErrEOF) {
      if (want != Want::End)
        Fail("the end after " + std::to_string(r.Pos) + " rows, the model wants " +
             (want == Want::Row ? "row " + std::to_string(r.Expected[r.Pos]) : std::string("a failure")));
      r.Ended = true;
      if (Writer* wr = WriterOf(r); wr && wr->Kind == Fate::AllOrNone) wr->Settle(wr->N);
      return;
    }
    if (rc != DBXErrDriverException) Fail("Next answered " + std::to_string(rc));
    const std::string message = CmdMessage(r.Handle);
    if (!r.Failed) Log(" (" + message.substr(0, 80) + ")");
    if (want == Want::Row || want == Want::End) {
      if (!r.MayFail) Fail("a reader that must deliver failed: " + message);
      r.Sticky = true;
    }
    if (want == Want::Again) ExpectSays(message, "current transaction is aborted");
    if (want == Want::Failure || want == Want::Either) r.Sticky = true;
    r.MayOutlive = false;
    r.Failed = true;
    // The statement failed there: its transaction on the cursor session is
    // rolled back, and the session is free.
    if (r.Holds) LetGo(r, false);
  }
}

void Sequence::CloseReaderStep() {
  const size_t i = static_cast<size_t>(rng.Below(static_cast<int>(Readers.size())));
  ReaderModel r = Readers[i];
  Readers.erase(Readers.begin() + static_cast<std::ptrdiff_t>(i));
  const DBXResult rc = api.DBXBase_Close(r.Handle);
  const std::string message = rc ? DbxLib().ErrorMessage(r.Handle, rc) : "";
  Log("Close reader " + std::to_string(r.Slot) + " after " + std::to_string(r.Pos) + " rows" +
      (r.Ended ? " (ended)" : "") + " -> " + std::to_string(rc));
  // Its cursor's close may be refused in a failed transaction; its
  // statement's failure not handed out yet (the close reads the rest of a
  // stream), or a commit on a killed session, fails it.
  const bool pendingFailure = r.FailsAfter && !r.Failed && (r.Complete || r.Way == Road::Stream);
  const bool mayFail = r.Cut || r.MayFail || r.Failed || pendingFailure ||
                       (r.Way == Road::Blocks && !r.OnCursorSession && State == Tx::Aborted);
  if (rc != DBXErrNone && !(rc == DBXErrDriverException && mayFail))
    Fail("Close answered " + std::to_string(rc) + ": " + message);
  // On the cursor session its transaction ends with it: what ran of its
  // statement is committed.
  if (r.Holds) LetGo(r, rc == DBXErrNone && !r.Cut && !pendingFailure);
}

// ---- the server's view ----

void Sequence::Check() {
  std::vector<int> t;
  for (const auto& row : pq.Rows("SELECT v FROM " + T + " ORDER BY v")) t.push_back(std::stoi(row[0]));
  const std::vector<int> want(Committed.begin(), Committed.end());
  if (t != want) {
    std::vector<int> extra, missing;
    std::set_difference(t.begin(), t.end(), want.begin(), want.end(), std::back_inserter(extra));
    std::set_difference(want.begin(), want.end(), t.begin(), t.end(), std::back_inserter(missing));
    Fail("committed rows differ: not in the model " + Join(extra) + "; missing " + Join(missing));
  }
  std::vector<int> w;
  for (const auto& row : pq.Rows("SELECT v FROM " + W + " ORDER BY v")) w.push_back(std::stoi(row[0]));
  size_t at = 0;
  for (size_t i = 0; i < Writers.size(); ++i) {
    Writer& wr = Writers[i];
    std::vector<int> mine;
    while (at < w.size() && w[at] < wr.Lo) Fail("a written row of no statement: " + std::to_string(w[at]));
    while (at < w.size() && w[at] < wr.Lo + wr.N) mine.push_back(w[at++]);
    const int c = static_cast<int>(mine.size());
    const bool prefix = mine.empty() || (mine.front() == wr.Lo && mine.back() == wr.Lo + c - 1);
    const std::string who = "writing statement " + std::to_string(i) + " (rows from " + std::to_string(wr.Lo) + "): ";
    switch (wr.Kind) {
      case Fate::Loose: break;
      case Fate::Pending:
        if (c) Fail(who + std::to_string(c) + " rows committed while its transaction is open");
        break;
      case Fate::AllOrNone:
        if (c == wr.N && !wr.FailAt && prefix) {
          wr.SeenAll = true;
        } else if (c || wr.SeenAll) {
          Fail(who + std::to_string(c) + " of its " + std::to_string(wr.N) + " rows committed, the model wants " +
               (wr.SeenAll ? "all" : "all or none"));
        }
        break;
      case Fate::Range:
        if (wr.Fixed) {
          if (c != *wr.Fixed)
            Fail(who + std::to_string(c) + " rows committed, " + std::to_string(*wr.Fixed) + " before");
        } else if (!prefix || c < wr.Min || c > wr.Max) {
          Fail(who + std::to_string(c) + " rows committed (" + Join(mine) + "), the model allows a first " +
               std::to_string(wr.Min) + ".." + std::to_string(wr.Max));
        }
        wr.Fixed = c;
        break;
    }
  }
  if (at < w.size()) Fail("a written row of no statement: " + std::to_string(w[at]));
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
      {8, [&] { InsertStep(true); }},
      {8, [&] { BeginStep(); }},
      {Handles.empty() ? 0 : 10, [&] { EndByHandleStep(); }},
      {22, [&] { SqlStep(static_cast<SqlKind>(rng.Below(10))); }},
      {3, [&] { DivZeroStep(); }},
      {2, [&] { DisconnectStep(); }},
      {State == Tx::Lost ? 0
       : Connected       ? 1
                         : 8,
       [&] { ConnectStep(); }},
      {3, [&] { KillStep(); }},
      {Readers.size() < kReaderSlots ? 9 : 0, [&] { OpenReaderStep(); }},
      {unended ? 14 : 0, [&] { ReadStep(); }},
      {readers ? 5 : 0, [&] { CloseReaderStep(); }},
  };
  int total = 0;
  for (const auto& c : choices) total += c.Weight;
  int pick = rng.Below(total);
  for (const auto& c : choices) {
    if (pick < c.Weight) {
      c.Run();
      return;
    }
    pick -= c.Weight;
  }
}

std::string Sequence::Run() {
  // The tables and function of this process, as the seed starts.
  for (int i = 0; i < 1000 && !AppBackends().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pq.Exec("DELETE FROM " + T + "; DELETE FROM " + W + "; INSERT INTO " + T + " SELECT generate_series(1, " +
          std::to_string(kInitialRows) + ")");
  for (int v = 1; v <= kInitialRows; ++v) Committed.insert(v);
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
  const std::string t = ProcessName("kw_seq_t"), w = ProcessName("kw_seq_w"), f = ProcessName("kw_seq_f"),
                    app = ProcessName("kwseq");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; DROP TABLE IF EXISTS " + w + "; CREATE TABLE " + t +
          " (v int); CREATE TABLE " + w + " (v int)");
  // One row of the second table per row returned; the row whose value is
  // failAt divides by zero.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(v int, failat int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN INSERT INTO " + w +
          " VALUES (v); RETURN v / CASE WHEN v = failat THEN 0 ELSE 1 END; END $$");
  const int first = EnvInt("KW_SEQ_SEED", 1);
  const int seeds = EnvInt("KW_SEQ_SEEDS", std::getenv("KW_SEQ_SEED") ? 1 : 2);
  const int steps = EnvInt("KW_SEQ_STEPS", 250);
  for (int seed = first; seed < first + seeds; ++seed) {
    Sequence run(pq, set, static_cast<uint64_t>(seed), steps, t, w, f, app);
    const std::string failure = run.Run();
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
  pq.Exec("DROP FUNCTION " + f + "; DROP TABLE " + t + "; DROP TABLE " + w);
}

INSTANTIATE_TEST_SUITE_P(OptionSets, DbxSequences, ::testing::ValuesIn(kOptionSets),
                         [](const ::testing::TestParamInfo<OptionSet>& info) { return info.param.Name; });

}  // namespace
