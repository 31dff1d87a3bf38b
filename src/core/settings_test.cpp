#include "core/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/launcher_platform.h"
#include "core/channel_keys.h"
#include "fs/path_rules.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

TEST(Settings, GameRootMustBeAStringShorterThanTheBuffer) {
  test::TempDir t;
  const std::string file = t.sub(SETTINGS_FILE_NAME);
  struct Row {
    std::string doc;
    bool ok;
    std::string root;
  };
  const Row rows[] = {
      {R"({"gameRoot":"D:\\Games"})", true, "D:\\Games"},
      {R"({"gameRoot":""})", true, ""},
      {"{\"gameRoot\":\"" + std::string(1023, 'a') + "\"}", true, std::string(1023, 'a')},
      {"{\"gameRoot\":\"" + std::string(1024, 'a') + "\"}", false, ""},
      {R"({"GameRoot":"/x"})", false, ""},
      {R"({"gameRoot":7})", false, ""},
      {R"(["gameRoot"])", false, ""},
      {R"({"gameRoot":"/x")", false, ""},
      // Valid JSON padded past 64 KiB is not read at all.
      {R"({"gameRoot":"/x"})" + std::string(65537 - 17, ' '), false, ""},
      {R"({"gameRoot":"/x"})" + std::string(65536 - 17, ' '), true, "/x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.doc.substr(0, 40) + " size " + std::to_string(r.doc.size()));
    test::write_text(file, r.doc);
    char out[1024] = "untouched";
    EXPECT_EQ(settings_read_game_root_at(file.c_str(), out, sizeof out), r.ok);
    EXPECT_EQ(std::string(out), r.ok ? r.root : "untouched");
  }
  char out[1024];
  EXPECT_FALSE(settings_read_game_root_at(t.sub("missing.json").c_str(), out, sizeof out));
}

TEST(Settings, WritingTheGameRootKeepsEveryOtherMember) {
  test::TempDir t;
  const std::string file = t.sub(SETTINGS_FILE_NAME);
  test::write_text(file, R"({"caFile":"/etc/kex/ca.pem","gameRoot":"/old","gameRunner":"wine64","extra":[1,2]})");
  settings_write_game_root_at(file.c_str(), "/new\\with \"quotes\"");
  EXPECT_EQ(test::read_text(file),
            R"({"caFile":"/etc/kex/ca.pem","gameRoot":"/new\\with \"quotes\"","gameRunner":"wine64","extra":[1,2]})");
  char out[1024];
  ASSERT_TRUE(settings_read_game_root_at(file.c_str(), out, sizeof out));
  EXPECT_STREQ(out, "/new\\with \"quotes\"");

  // No document yet, or one that is unusable: a fresh one with just the game root.
  const std::string fresh = t.sub("dir/" + std::string(SETTINGS_FILE_NAME));
  settings_write_game_root_at(fresh.c_str(), "/games");
  EXPECT_EQ(test::read_text(fresh), R"({"gameRoot":"/games"})");
  EXPECT_EQ(test::read_text(fresh + ".pending"), "<missing>");

  // A member named like the game root in another case is just another member.
  const std::string other_case = t.sub("case/" + std::string(SETTINGS_FILE_NAME));
  test::write_text(other_case, R"({"GameRoot":"/elsewhere"})");
  settings_write_game_root_at(other_case.c_str(), "/games");
  EXPECT_EQ(test::read_text(other_case), R"({"GameRoot":"/elsewhere","gameRoot":"/games"})");
}

TEST(Settings, OptionalMembersOfTheWrongTypeAreIgnored) {
  test::TempDir t;
  const std::string file = t.sub(SETTINGS_FILE_NAME);
  test::write_text(file,
                   R"({"primaryBaseUrl":"https://cdn.example","fallbackBaseUrl":42,"caFile":"/ca.pem",)"
                   R"("gameRunner":["wine"],"gameServerHost":"play.example","authBaseUrl":null})");
  LauncherSettings s;
  ASSERT_TRUE(settings_read_options_at(file.c_str(), &s));
  EXPECT_EQ(s.primaryBaseUrl, "https://cdn.example");
  EXPECT_EQ(s.fallbackBaseUrl, "");
  EXPECT_EQ(s.caFile, "/ca.pem");
  EXPECT_EQ(s.gameRunner, "");
  EXPECT_EQ(s.gameServerHost, "play.example");
  EXPECT_EQ(s.authBaseUrl, "");

  test::write_text(file, "not json");
  EXPECT_FALSE(settings_read_options_at(file.c_str(), &s));
  EXPECT_EQ(s.primaryBaseUrl, "");
}

TEST(Settings, MaxDownloadRateIsANumberOfBytesPerSecond) {
  struct Row {
    const char* member;
    int64_t rate;
  };
  const Row rows[] = {
      {"", 0},
      {R"("maxDownloadRate":524288)", 524288},
      {R"("maxDownloadRate":0)", 0},
      {R"("maxDownloadRate":1500.9)", 1500},
      {R"("maxDownloadRate":9007199254740992)", 9007199254740992},
      {R"("maxDownloadRate":1e300)", 0},
      {R"("maxDownloadRate":-1)", 0},
      {R"("maxDownloadRate":"512K")", 0},
      {R"("maxDownloadRate":true)", 0},
  };
  test::TempDir t;
  const std::string file = t.sub(SETTINGS_FILE_NAME);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.member);
    test::write_text(file, std::string(R"({"gameRunner":"wine")") + (*r.member ? "," : "") + r.member + "}");
    LauncherSettings s;
    ASSERT_TRUE(settings_read_options_at(file.c_str(), &s));
    EXPECT_EQ(s.maxDownloadRate, r.rate);
  }
}

// A key list that is not a list is ignored like any mistyped member, but a line inside it
// is kept as written: a mistyped key must refuse channels, not switch the check off.
TEST(Settings, ChannelKeysAreKeptAsWritten) {
  test::TempDir t;
  const std::string file = t.sub(SETTINGS_FILE_NAME);
  LauncherSettings s;
  test::write_text(file, R"({"channelKeys":"kex-p256:AAAA"})");
  ASSERT_TRUE(settings_read_options_at(file.c_str(), &s));
  EXPECT_TRUE(s.channelKeys.empty());
  test::write_text(file, R"({"channelKeys":["kex-p256:AAAA",7,"kex-p256:typo"]})");
  ASSERT_TRUE(settings_read_options_at(file.c_str(), &s));
  EXPECT_EQ(s.channelKeys, (std::vector<std::string>{"kex-p256:AAAA", "kex-p256:typo"}));

  EXPECT_EQ(channel_key_lines(" kex-p256:A;kex-p256:B,\tkex-p256:C "),
            (std::vector<std::string>{"kex-p256:A", "kex-p256:B", "kex-p256:C"}));
  EXPECT_TRUE(channel_key_lines("").empty());
}

TEST(Settings, PlainHttpAndControlCharactersAreRefused) {
  test::TempDir t;
  const std::string file = t.sub(SETTINGS_FILE_NAME);
  struct Row {
    const char* name;
    std::string doc;
    const char* primary;  // what is read back
    const char* fallback;
    const char* host;
    const char* auth;
  };
  const Row rows[] = {
      {"https kept, scheme in any case", R"({"primaryBaseUrl":"https://a.example","fallbackBaseUrl":"HTTPS://b.example"})",
       "https://a.example", "HTTPS://b.example", "", ""},
      {"http without the flag", R"({"primaryBaseUrl":"http://a.example","fallbackBaseUrl":"https://b.example"})", "",
       "https://b.example", "", ""},
      {"http with the flag", R"({"primaryBaseUrl":"http://a.example","allowInsecureHttp":true})", "http://a.example",
       "", "", ""},
      {"the flag must be true itself", R"({"primaryBaseUrl":"http://a.example","allowInsecureHttp":"true"})", "", "",
       "", ""},
      {"other schemes even with the flag",
       R"({"primaryBaseUrl":"ftp://a.example","fallbackBaseUrl":"file:///srv/channel","allowInsecureHttp":true})", "",
       "", "", ""},
      {"line break in the host", R"({"gameServerHost":"play.example
Port=1","authBaseUrl":"https://auth.example"})",
       "", "", "", "https://auth.example"},
      {"tab and DEL", R"({"gameServerHost":"play	.example","authBaseUrl":"https://auth.example"})", "", "", "",
       ""},
      {"plain values", R"({"gameServerHost":"play.example","authBaseUrl":"https://auth.example/é"})", "", "",
       "play.example", "https://auth.example/é"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::write_text(file, r.doc);
    LauncherSettings s;
    ASSERT_TRUE(settings_read_options_at(file.c_str(), &s));
    EXPECT_EQ(s.primaryBaseUrl, r.primary);
    EXPECT_EQ(s.fallbackBaseUrl, r.fallback);
    EXPECT_EQ(s.gameServerHost, r.host);
    EXPECT_EQ(s.authBaseUrl, r.auth);
  }
}

// The path rules keep their own list of the launcher's files (they sit below every
// subsystem); it must name the files this build really has beside its executable.
TEST(Settings, TheLaunchersOwnFilesAreNeverAPackagesToReplace) {
  for (const std::string& name : {std::string(SETTINGS_FILE_NAME), std::string(launcher_entry_point())}) {
    for (const char* suffix : {"", ".old", ".new", ".pending"}) {
      EXPECT_FALSE(path_is_replaceable((name + suffix).c_str())) << name << suffix;
    }
  }
}

}  // namespace
}  // namespace kex
