// Simple Unicode case folding of one code point (no locale, no expansion).
#pragma once

#include <cstdint>

namespace kw {

char32_t FoldCase(char32_t cp) noexcept;

}  // namespace kw
