// Keeps secrets out of what the monitor receives: SQL texts travel in clear
// to another process, possibly on another host.
#pragma once

#include "Platform/SysUtils.h"

namespace kw {

// Replaces the literal after each PASSWORD keyword ('...', E'...' or a
// dollar-quoted string) with '********'. Quoted identifiers, comments and
// other literals are skipped, so text inside them is never taken for the
// keyword. Everything else is returned unchanged.
UString MaskPasswordLiterals(UStringView sql);

}  // namespace kw
