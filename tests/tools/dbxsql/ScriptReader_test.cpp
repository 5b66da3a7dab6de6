// dbxsql reads a script as psql 15 reads one (the oracle for each case was
// psql -f on the same text): where statements end and on which line,
// meta-commands and what they do to the statement around them, COPY data,
// text that cannot be passed on, and reading only as far as a step needs.
#include "ScriptReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DbxClient.h"

using dbxsql::ScriptReader;
using dbxsql::ScriptStep;

namespace {

// A script's bytes, at most chunk at a time.
dbxsql::ReadBytes Bytes(const std::string& text, size_t chunk) {
  // Each call copies min(n, chunk, bytes left) bytes and advances its own captured position; 0 is
  // returned once the text is used up, which ends the input. With chunk 1, every token and line
  // break arrives in a separate read.
  return [text, chunk, pos = size_t(0)](char* buf, size_t n) mutable {
    n = std::min({n, chunk, text.size() - pos});
    std::copy_n(text.data() + pos, n, buf);
    pos += n;
    return n;
  };
}

// Each step as "line: what", what being the statement's text, "copy:" and
// the statement, the command and what became of the statement before it,
// "quit", or the fault.
std::vector<std::string> Steps(
    const std::string& script, size_t chunk, const dbxsql::StandardStrings& standard = [] { return true; }) {
  // The reader pulls bytes from this source only when Next needs more of them.
  ScriptReader reader(Bytes(script, chunk));
  std::vector<std::string> steps;
  // Next fills the same ScriptStep on every call and returns false once the script has no more
  // steps.
  for (ScriptStep s; reader.Next(s, standard);) {
    // Step text is UTF-16, so it is converted back to UTF-8 to compare it with the expected
    // strings.
    std::string what = dbxclient::U8(s.Text);
    switch (s.What) {
      case ScriptStep::Kind::Statement: break;
      case ScriptStep::Kind::CopyFromStdin: what = "copy: " + what; break;
      case ScriptStep::Kind::MetaCommand:
        // Effect says what became of the statement pending before a meta-command. Any other value
        // adds nothing, so "\\g" with nothing before it shows as just "2: \\g".
        if (s.Effect == ScriptStep::Before::Ran) what += " (ran)";
        if (s.Effect == ScriptStep::Before::Dropped) what += " (dropped)";
        break;
      case ScriptStep::Kind::Quit: what = "quit"; break;
      case ScriptStep::Kind::Fault: what = std::string("fault: ") + s.Fault; break;
    }
    steps.push_back(std::to_string(s.Line) + ": " + what);
  }
  return steps;
}

// Name only labels failures; Want is the expected output of Steps, in order.
struct Case {
  const char* Name;
  std::string Script;
  std::vector<std::string> Want;
};

// Every case must give the same steps however its bytes are split, so any state carried between
// reads is exercised.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Whole, and a byte at a time: the same steps.
    for (const size_t chunk : {size_t(1) << 16, size_t(1)}) {
      EXPECT_EQ(Steps(c.Script, chunk), c.Want) << c.Name << " (read " << chunk << " at a time)";
    }
  }
}

}  // namespace

TEST(ScriptReader, AStatementEndsAtItsSemicolonOnItsLineOrAtTheEndOnTheLastLine) {
  Check({
      {"lines", "SELECT 1\n/0\n;\nSELECT 2; SELECT 3;\n", {"3: SELECT 1\n/0", "4: SELECT 2", "4: SELECT 3"}},
      {"at the end", "SELECT 1/0, \n2\n\n\n", {"4: SELECT 1/0, \n2"}},
      {"at the end, no line break", "SELECT 1;\nSELECT 2", {"1: SELECT 1", "2: SELECT 2"}},
      {"comment lines", "SELECT 1 -- c\n\n-- d\n", {"3: SELECT 1 -- c\n\n-- d"}},
      {"strings and comments span lines", "SELECT 'a\n\nb' || 1 /* x;\n*/;", {"4: SELECT 'a\n\nb' || 1 /* x;\n*/"}},
      {"carriage returns are no lines", "SELECT 1\r;\rSELECT 2\r\n;", {"1: SELECT 1", "2: SELECT 2"}},
      {"empty", "", {}},
      {"blanks", "\n\n  \n", {}},
      {"a comment", "-- only\n;;\n", {}},
  });
}

// A meta-command inside a statement runs at once. Its text becomes spaces in the statement:
// "\\echo x" is 7 characters, so "SELECT 1 AS e " gains 7 spaces. The same happens for "\\:x": the
// backslash becomes a space, giving "SELECT 6  :x".
TEST(ScriptReader, AMetaCommandIsNoSqlAndTheStatementGoesOnAfterIt) {
  Check({
      {"between statements",
       "INSERT INTO t VALUES (1);\n\\set x 1\nINSERT INTO t VALUES (2);\n\\echo hi\nINSERT INTO t VALUES (3);\n",
       {"1: INSERT INTO t VALUES (1)", "2: \\set", "3: INSERT INTO t VALUES (2)", "4: \\echo",
        "5: INSERT INTO t VALUES (3)"}},
      {"inside a statement",
       "SELECT 1 AS e \\echo x\n, 2 AS f;\n",
       {"1: \\echo", "2: SELECT 1 AS e        \n, 2 AS f"}},
      {"after a statement on its line",
       "SELECT 8; \\echo after\nSELECT 9;",
       {"1: SELECT 8", "1: \\echo", "2: SELECT 9"}},
      {"several on a line", "\\set a 1 \\set b 2\\echo x\n", {"1: \\set", "1: \\set", "1: \\echo"}},
      {"\\\\ goes back to SQL",
       "\\echo x \\\\ SELECT 3;\n\\echo a\\\\SELECT 5;",
       {"1: \\echo", "1: SELECT 3", "2: \\echo", "2: SELECT 5"}},
      {"quoted arguments hold backslashes",
       "\\echo 'a \\quit' \"b \\quit\" `c \\quit`\nSELECT 1;",
       {"1: \\echo", "2: SELECT 1"}},
      {"a quote left open runs to the line's end", "\\echo 'a \\quit\nSELECT 1;", {"1: \\echo", "2: SELECT 1"}},
      {"the name ends at a quote's backslash", "\\echo'x' \\quit\nSELECT 1;", {"1: \\echo'x'", "2: SELECT 1"}},
      {"whole-line commands",
       "\\! echo \\quit\n\\copy t from x \\quit\nSELECT 1;",
       {"1: \\!", "2: \\copy", "3: SELECT 1"}},
      {"an unknown command takes its line", "\\foo bar \\quit\nSELECT 1;", {"1: \\foo", "2: SELECT 1"}},
      {"a backslash alone", "\\\nSELECT 1 \\\\ , 2;\n", {"1: \\", "2: \\\\", "2: SELECT 1"}},
      {"\\; and \\: are characters",
       "SELECT 4 \\; SELECT 5;\nSELECT 6 \\:x;",
       {"1: SELECT 4", "1: SELECT 5", "2: SELECT 6  :x"}},
      {"not in strings, names, comments or dollar quotes",
       "SELECT 'x\\echo', E'\\\\q', \"a\\q\", $$ \\q $$, $t$\\q$t$ -- \\q\n/* \\q */;",
       {"2: SELECT 'x\\echo', E'\\\\q', \"a\\q\", $$ \\q $$, $t$\\q$t$ -- \\q\n/* \\q */"}},
  });
}

// Once quit is reached, nothing after it is returned, not even the rest of its line.
TEST(ScriptReader, QuitEndsTheScriptAfterTheStatementBeforeIt) {
  Check({
      {"a contrib script",
       "\\echo Use \"CREATE EXTENSION x\" to load this file. \\quit\nCREATE FUNCTION f();\n",
       {"1: \\echo", "1: quit"}},
      {"\\q", "SELECT 1;\n\\q\nSELECT 2;", {"1: SELECT 1", "2: quit"}},
      {"no space before it", "\\echo a\\quit\nSELECT 2;", {"1: \\echo", "1: quit"}},
      {"with arguments", "\\quit now\nSELECT 2;", {"1: quit"}},
      {"the statement before it runs", "SELECT 1 AS a \\q\nSELECT 2;", {"1: SELECT 1 AS a", "1: quit"}},
      {"\\q1 is another command", "\\q1\nSELECT 2;", {"1: \\q1", "2: SELECT 2"}},
  });
}

// "\\r" keeps the pending statement with its 2 characters turned to spaces, giving "SELECT 1 AS a
// \n". "\\gdesc" drops the statement instead of running it.
TEST(ScriptReader, SendingCommandsEndTheStatementBeforeThem) {
  Check({
      {"\\gset",
       "SELECT 1\n/0 \\gset\nINSERT INTO t VALUES (3);\n",
       {"2: SELECT 1\n/0", "2: \\gset (ran)", "3: INSERT INTO t VALUES (3)"}},
      {"\\g, then SQL", "SELECT 1 \\g \\\\ SELECT 2;", {"1: SELECT 1", "1: \\g (ran)", "1: SELECT 2"}},
      {"\\gx and \\gexec",
       "SELECT 1 \\gx\nSELECT 2\\gexec\n",
       {"1: SELECT 1", "1: \\gx (ran)", "2: SELECT 2", "2: \\gexec (ran)"}},
      {"\\gdesc only describes", "SELECT 1 AS a \\gdesc\nSELECT 2 AS b;", {"1: \\gdesc (dropped)", "2: SELECT 2 AS b"}},
      {"with nothing before them", "SELECT 1;\n\\g\n", {"1: SELECT 1", "2: \\g"}},
      {"other commands keep it", "SELECT 1 AS a \\r\nSELECT 2 AS b;", {"1: \\r", "2: SELECT 1 AS a   \nSELECT 2 AS b"}},
  });
}

TEST(ScriptReader, TheDataOfCopyFromStdinIsSkippedUpToItsEnd) {
  Check({
      {"the rest of its line runs after it",
       "COPY t FROM stdin; SELECT 2;\nx\n\\.\nSELECT 3;\n",
       {"1: copy: COPY t FROM stdin", "1: SELECT 2", "4: SELECT 3"}},
      {"only a line that is \\. ends it",
       "COPY t (a, b) FROM STDIN WITH (FORMAT csv)\n;\n\"a\n\\.abc\n \\.\n\\.  \nb;\"\n\\.\r\nSELECT 3;\n",
       {"2: copy: COPY t (a, b) FROM STDIN WITH (FORMAT csv)", "9: SELECT 3"}},
      {"to the end", "COPY t FROM stdin;\nx;\n\\echo\n", {"1: copy: COPY t FROM stdin"}},
      {"ended by \\g",
       "COPY t FROM stdin \\g\nx\n\\.\nSELECT 3;",
       {"1: copy: COPY t FROM stdin", "1: \\g (ran)", "4: SELECT 3"}},
      {"other COPYs",
       "COPY t TO STDOUT;\nCOPY (SELECT 1 FROM stdin) TO stdout;\nCOPY t FROM 'stdin';\n",
       {"1: COPY t TO STDOUT", "2: COPY (SELECT 1 FROM stdin) TO stdout", "3: COPY t FROM 'stdin'"}},
  });
}

// A fault covers only its own statement; reading goes on with the next one. Bytes in
// meta-commands, comments between statements and COPY data are not checked.
TEST(ScriptReader, AStatementThatCannotBePassedOnIsAFault) {
  Check({
      {"a NUL byte",
       "SELECT 1;\nSELECT 'a" + std::string(1, '\0') + "';\nSELECT 3;",
       {"1: SELECT 1", "2: fault: holds a NUL byte", "3: SELECT 3"}},
      {"a byte that is no UTF-8", "SELECT 1\n, '\xE9';", {"2: fault: is not UTF-8"}},
      {"in a meta-command",
       "\\echo \xE9\nSELECT '\xC3\xA9\xF0\x9F\x98\x80';",
       {"1: \\echo", "2: SELECT '\xC3\xA9\xF0\x9F\x98\x80'"}},
      {"in a comment between statements", "SELECT 1; -- caf\xE9\nSELECT 2;", {"1: SELECT 1", "2: SELECT 2"}},
      {"in COPY data",
       "COPY t FROM stdin;\n\xE9" + std::string(1, '\0') + "\n\\.\nSELECT 3;",
       {"1: copy: COPY t FROM stdin", "4: SELECT 3"}},
  });
}

// A backslash in '...' reads as standard_conforming_strings says: the
// session is asked only where the two readings part.
TEST(ScriptReader, TheSessionIsAskedOnlyWhereTheSettingMatters) {
  // With the setting on, 'a\\' closes at its second quote, giving three statements. With it off,
  // \\' escapes the quote, and the string runs to the quote before " AS t", making one statement.
  const std::string script = "SELECT 'a\\' AS s; SELECT 2 AS n; ' AS t;\n";
  for (const bool on : {true, false}) {
    int asked = 0;
    const auto standard = [&] {
      ++asked;
      return on;
    };
    const std::vector<std::string> want =
        on ? std::vector<std::string>{"1: SELECT 'a\\' AS s", "1: SELECT 2 AS n", "1: ' AS t;"}
           : std::vector<std::string>{"1: SELECT 'a\\' AS s; SELECT 2 AS n; ' AS t"};
    EXPECT_EQ(Steps(script, 1 << 16, standard), want) << on;
    // Only a lower bound is checked: how often the reader asks is left open.
    EXPECT_GE(asked, 1) << on;
  }
  int asked = 0;
  // E'' strings and meta-command arguments read the same either way, so the setting is never asked
  // for here.
  EXPECT_EQ(Steps("SELECT E'\\''; \\echo '\\'\nSELECT 'x';", 1 << 16,
                  [&] {
                    ++asked;
                    return true;
                  }),
            (std::vector<std::string>{"1: SELECT E'\\''", "1: \\echo", "2: SELECT 'x'"}));
  // The callback was never invoked, because the setting made no difference anywhere in this
  // script.
  EXPECT_EQ(asked, 0);
}

// A step is returned as soon as its line is read: the input is read as the
// script runs, never ahead of a statement that can run.
TEST(ScriptReader, ReadsOnlyAsFarAsTheNextStep) {
  // The source hands out exactly one of these lines per read, so "given" counts the lines consumed
  // so far.
  const std::string lines[] = {"SELECT 1;\n", "\\echo a\n", "SELECT\n", "2; SELECT 3;\n", "\\q\n", "SELECT 4;\n"};
  size_t given = 0;
  ScriptReader reader([&](char* buf, size_t n) -> size_t {
    if (given == std::size(lines)) return 0;
    const std::string& l = lines[given++];
    // The reader must offer room for a whole line; otherwise this source would overrun its buffer.
    EXPECT_LE(l.size(), n);
    std::copy(l.begin(), l.end(), buf);
    return l.size();
  });
  const size_t wantLinesRead[] = {1, 2, 4, 4, 5};
  ScriptStep step;
  for (const size_t read : wantLinesRead) {
    ASSERT_TRUE(reader.Next(step, [] { return true; }));
    EXPECT_EQ(given, read) << dbxclient::U8(step.Text);
  }
  EXPECT_EQ(step.What, ScriptStep::Kind::Quit);
  // After quit, Next returns false without reading "SELECT 4;".
  EXPECT_FALSE(reader.Next(step, [] { return true; }));
  EXPECT_EQ(given, 5u);
}
