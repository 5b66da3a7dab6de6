/*
 * Wraps identifiers and literals in quote characters, doubling every embedded closing quote so the
 * server reads the value back unchanged.
 */
#include "Common/Runtime/CRSQLText.h"

namespace kw {

UString QuoteIdentifier(UStringView value, char16_t leftQuote, char16_t rightQuote) {
  UString r;
  r.reserve(value.size() + 2);
  r += leftQuote;
  for (char16_t c : value) {
    r += c;
    if (c == rightQuote) r += c;
  }
  r += rightQuote;
  return r;
}

UString QuoteLiteral(UStringView value, bool standardConformingStrings) {
  // Example: a\b with non-standard strings becomes E'a\\b'; with standard strings it stays 'a\b'.
  bool escapeForm = !standardConformingStrings && value.find(u'\\') != UStringView::npos;
  UString r;
  r.reserve(value.size() + 3);
  if (escapeForm) r += u'E';
  r += u'\'';
  for (char16_t c : value) {
    r += c;
    if (c == u'\'' || (escapeForm && c == u'\\')) r += c;
  }
  r += u'\'';
  return r;
}

}  // namespace kw
