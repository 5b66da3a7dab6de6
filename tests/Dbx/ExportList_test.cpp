// The built library exports exactly the names of the public header's list:
// the 66 DBX* functions and getSQLDriverPostgreSQL, nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "support/DbxTestKit.h"
#include "kelpwire/dbx.h"

namespace {

std::set<std::string> HeaderList() {
  std::set<std::string> names;
#define KW_NAME(name) names.insert(#name);
  KELPWIRE_DBX_EXPORTS(KW_NAME)
#undef KW_NAME
  return names;
}

}  // namespace

TEST(ExportList, HeaderListsSixtySevenNames) {
  EXPECT_EQ(HeaderList().size(), 67u);
  EXPECT_EQ(HeaderList().size(), static_cast<size_t>(KELPWIRE_DBX_EXPORT_COUNT));
}

TEST(ExportList, DynamicSymbolsAreExactlyTheHeadersList) {
  const std::string cmd = std::string("nm -D --defined-only ") + KW_LIBRARY_PATH;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> exported;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string address, type, name;
    in >> address >> type >> name;
    if (name.empty()) continue;
    // Version nodes of the linker script are not symbols of the interface.
    if (type == "A") continue;
    exported.insert(name.substr(0, name.find('@')));
  }
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(exported, HeaderList());
}

TEST(ExportList, DlopenBindsEveryExport) {
  // The client binds each name with dlsym and fails on the first missing one.
  const auto& api = kwtest::DbxLib().Api();
  EXPECT_NE(api.getSQLDriverPostgreSQL, nullptr);
  EXPECT_NE(api.DBXBase_Close, nullptr);
}
