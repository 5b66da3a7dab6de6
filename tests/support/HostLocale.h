// Switches the test process to a real locale whose decimal separator is a
// comma, as a host application may do with setlocale(LC_ALL, "").
#pragma once

namespace kwtest {

// Builds de_DE.UTF-8 with localedef into a private directory and makes it the
// process locale; false when the system cannot build it (the test skips).
bool UseCommaDecimalLocale();

}  // namespace kwtest
