// Text helpers of the row store: case folding, trimming, decimal text.
#pragma once

#include <string>

#include "Platform/SysUtils.h"

namespace kw {

// Simple Unicode case folding of every code unit (for case-insensitive
// matching; both sides are folded).
UString FoldText(UStringView s);
AnsiString FoldAnsi(std::string_view s);  // UTF-8 in, UTF-8 out
// Blanks removed from both ends (anything up to U+0020).
UString TrimText(UStringView s);
// The same text as a view into s.
UStringView TrimTextView(UStringView s) noexcept;
// Trailing blanks (0x20) removed.
std::string_view TrimRightBlanks(std::string_view s) noexcept;
UStringView TrimRightBlanks(UStringView s) noexcept;
// Three-way code-unit order (-1, 0, 1), optionally folding case.
int CompareTextOrdinal(UStringView a, UStringView b, bool caseInsensitive) noexcept;
bool SameText(UStringView a, UStringView b) noexcept;

}  // namespace kw
