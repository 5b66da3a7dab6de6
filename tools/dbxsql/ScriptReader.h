// dbxsql's reading of a script as psql 15 reads one (psql -f), line by line
// as the input arrives, one step at a time:
// - A statement ends at its ";" as the server reads the text
//   (Platform/SqlStatements.h), or at the end of the input.
// - A backslash outside strings, quoted names, comments and dollar quotes
//   starts one of psql's meta-commands, which runs to the end of its line,
//   or to an unquoted backslash that starts the next one ("\\" goes back to
//   SQL). The text of the statement before it stays, and the statement goes
//   on after it. "\;" and "\:" are the characters ";" and ":".
// - \q and \quit end the script; the statement before them runs first.
// - \g, \gx, \gset, \gexec, \crosstabview and \watch end the statement
//   before them, which runs; \gdesc drops it. Meta-commands are not run.
// - The lines after a COPY ... FROM STDIN, up to one that is "\.", are its
//   data, not SQL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/SqlStatements.h"

namespace dbxsql {

// Up to n bytes of the script into buf; 0 at its end.
using ReadBytes = std::function<size_t(char* buf, size_t n)>;
// Whether the session reads '...' with standard_conforming_strings on:
// asked only where the two readings of the text differ.
using StandardStrings = std::function<bool()>;

struct ScriptStep {
  enum class Kind : uint8_t {
    Statement,      // a statement to run
    CopyFromStdin,  // COPY ... FROM STDIN; the data lines after it were skipped
    MetaCommand,    // a psql meta-command
    Quit,           // \q or \quit: the script ends here
    Fault,          // a statement that holds a NUL byte or bytes that are not UTF-8
  };
  // What a meta-command did to the statement before it.
  enum class Before : uint8_t { Kept, Ran, Dropped };

  Kind What = Kind::Statement;
  // Statement, CopyFromStdin: its text (without its ";"); MetaCommand and
  // Quit: the command ("\echo").
  std::u16string Text;
  kw::TSqlStatement Words;  // Statement: its words
  size_t Line = 0;          // where a statement ends, a command stands, a fault is
  Before Effect = Before::Kept;
  const char* Fault = "";  // Fault: what the text holds
};

class ScriptReader {
public:
  explicit ScriptReader(ReadBytes read) : FRead(std::move(read)) {}
  // The next step; false at the end of the script. Reads only as far as the
  // step needs.
  bool Next(ScriptStep& step, const StandardStrings& standardStrings);
  // A backslash was read so far.
  bool SawBackslash() const { return FSawBackslash; }

private:
  struct Event;
  // One line more into the text (data lines are skipped); false at the
  // input's end.
  bool ReadLine();
  // Queues what the text read so far holds, or changes it for the next
  // look; false when it needs more input (or, at the input's end, holds no
  // more statements).
  bool Scan(const StandardStrings& standardStrings);
  Event FindEvent(std::u16string_view text, bool standardStrings) const;
  bool MetaCommand(std::u16string_view text, const Event& event, bool standardStrings);
  // Queues the statement [start, end) of the unread text, which ends on line.
  void Statement(size_t start, size_t end, const kw::TSqlStatement& words, size_t line, bool standardStrings);
  void SkipDataAfter(size_t line);
  size_t LineOf(size_t pos) const;
  void Consume(size_t count);

  ReadBytes FRead;
  std::string FBytes;  // read, not yet taken as lines
  size_t FBytesPos = 0, FBytesSearched = 0;
  bool FBytesEnded = false;  // the bytes have all been read
  bool FInputEnded = false;  // and taken as lines
  std::u16string FText;      // the lines not read as steps yet, from FPos on
  size_t FPos = 0;
  std::vector<std::pair<size_t, size_t>> FLines;  // offset in FText and number of each line held
  size_t FLastLine = 0;                           // the number of the last line read
  bool FSkipping = false;                         // reading the data of a COPY FROM STDIN
  bool FMayHold = false;                          // a line read since the last look holds ";" or a backslash
  size_t FLookedAt = 0;                           // the text's length at the last look that found nothing
  bool FSawBackslash = false;
  bool FEnded = false;
  std::deque<ScriptStep> FSteps;
};

}  // namespace dbxsql
