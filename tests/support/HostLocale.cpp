/*
 * Compiles the de_DE UTF-8 locale into a fresh temporary directory, points LOCPATH there and makes
 * it the process locale. The temporary directory is then removed, and the result is true only when
 * printf writes 1.5 with a comma.
 */
#include "support/HostLocale.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kwtest {

bool UseCommaDecimalLocale() {
  char dir[] = "/tmp/kwlocale.XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  const std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  bool built = std::system(cmd.c_str()) == 0;
  if (built) {
    setenv("LOCPATH", dir, 1);
    built = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  std::system((std::string("rm -rf ") + dir).c_str());
  if (!built) return false;
  // The locale must really use the comma, or the test proves nothing.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  return std::string(probe) == "1,5";
}

}  // namespace kwtest
