/*
 * Checks the precedence of startup_game_root against a real settings file in a temporary
 * directory. Each row writes or removes the document before its call, so no row depends on the
 * file an earlier row left.
 */
#include "core/launcher_main.h"

#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

TEST(StartupGameRoot, RootOptionThenSettingsThenExecutableDirectory) {
  test::TempDir t;
  const std::string settings = t.sub(SETTINGS_FILE_NAME);
  const std::string exe_dir = "/opt/kex";
  // This row expects the executable directory, so a value this long is not taken from the
  // settings.
  const std::string over_long = "{\"gameRoot\":\"" + std::string(1024, 'g') + "\"}";
  struct Row {
    const char* name;
    std::string root_arg;
    const char* doc;  // null: no settings document
    std::string want;
  };
  const Row rows[] = {
      {"root option wins over settings", "/from/option", R"({"gameRoot":"/from/settings"})", "/from/option"},
      {"settings when no root option", "", R"({"gameRoot":"/from/settings"})", "/from/settings"},
      {"empty settings value is kept", "", R"({"gameRoot":""})", ""},
      {"over-long settings value", "", over_long.c_str(), exe_dir},
      {"malformed settings", "", "{", exe_dir},
      {"no settings", "", nullptr, exe_dir},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.doc) {
      test::write_text(settings, r.doc);
    } else {
      // Removing the file keeps the no-settings row from seeing what earlier rows wrote.
      std::remove(settings.c_str());
    }
    EXPECT_EQ(startup_game_root(r.root_arg, settings, exe_dir), r.want);
  }
}

}  // namespace
}  // namespace kex
