// What the server reads from a lexeme of SQL text (Platform/SqlStatements.h
// finds where lexemes end): a string's characters with its escapes decoded
// and its continuations joined, a quoted name's characters, a dollar-quoted
// body. Whoever asks what a text says, not how it is written, asks here.
#pragma once

#include "Platform/SqlStatements.h"

namespace kw {

// The characters the lexeme stands for:
// - '...' (also N'...'): doubled quotes as one; with standard_conforming_
//   strings off, backslash escapes as in E'...';
// - E'...': \b \f \n \r \t, octal \ooo and hex \xhh bytes (read as UTF-8),
//   \uXXXX and \UXXXXXXXX, any other character after a backslash as itself;
// - U&'...' and U&"...": \XXXX and \+XXXXXX with the escape character given
//   (its UESCAPE clause; see UnicodeEscapeAfter), the escape doubled as
//   itself; decoded after the pieces are joined, as the server does;
// - B'...' and X'...': their digits;
// - "...": doubled quotes as one; $tag$...$tag$: the body;
// - any other lexeme as written.
// A string's pieces continued across line breaks are joined. A lexeme left
// open reads to its end; an escape the server would refuse is read as
// written.
UString SqlLexemeValue(UStringView lexeme, TSqlLexemeKind kind, bool standardConformingStrings,
                       char16_t unicodeEscape = u'\\');

// The escape character of the U&'...' or U&"..." lexeme the scanner has
// just read: the one its UESCAPE clause names (in any simple string literal
// the server takes there: '!', E'\041', $$!$$, pieces continued), else a
// backslash. The scanner is a copy: the clause stays to be read.
char16_t UnicodeEscapeAfter(TSqlScanner scanner);

}  // namespace kw
