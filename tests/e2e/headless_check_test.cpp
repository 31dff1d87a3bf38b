// The headless check report, driven through the built launcher against nginx over HTTPS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/fs.h"
#include "support/nginx_server.h"
#include "support/pe_builder.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

// Builds the text of simple/latest.json: a fixed product and version 1.0.0, the given revision and
// one win-x64 package. schema_part is spliced in raw between two commas, so it must be bare
// members with no comma at either end. An empty launcher_version leaves out the launchers block,
// which is how the "no launcher release" row loses its LAUNCHER_TARGET_VERSION line.
std::string pointer(const std::string& schema_part, const std::string& revision, const std::string& launcher_version) {
  std::string launcher;
  if (!launcher_version.empty()) {
    launcher = R"(,"launchers":{"version":")" + launcher_version +
               R"(","flavors":{"zu":{"platforms":{"linux-x64":{"entryPoint":"KexLauncher","bytes":5,"installBytes":5,)"
               R"("chunks":[{"file":"simple/releases/l1","bytes":5}]}}}}})";
  }
  return R"({"product":"kex-tessary-simple-update",)" + schema_part + R"(,"version":"1.0.0","revision":")" + revision +
         R"(","platforms":{"win-x64":{"entryPoint":"Client.exe","bytes":10,"installBytes":20,)"
         R"("chunks":[{"file":"simple/releases/p1","bytes":10}]}})" +
         launcher + "}";
}

// Schema 2 comes with a shared package. The rows show how the launcher treats schema 9: with
// --check-only it still reports the launcher lines and exits 0, while without that flag it fails
// with the bad-format message.
const std::string kSchema2 = R"("schema":2,"shared":{"bytes":30,"installBytes":40,"chunks":[{"file":"simple/releases/s1","bytes":30}]})";
const std::string kSchema9 = R"("schema":9)";
// Every report starts with these lines. Launcher version 2.4.2 is why a published 2.4.2 counts as
// current and 2.4.3 as an update.
const std::string kHead = "LAUNCHER_VERSION=2.4.2\nLAUNCHER_FLAVOR=zu\nCHECKING\n";

class HeadlessCheck : public testing::Test {
 protected:
  // Copies the built launcher into its own bin directory and writes settings beside it that trust
  // the test server's CA. The primary URL points at port 1, so a run reaches the channel only
  // through --source or a fallback.
  void SetUp() override {
    exe_ = bin_.sub("KexLauncher");
    ASSERT_TRUE(fs_copy_file(KEX_LAUNCHER_BIN, exe_.c_str()));
    test::write_text(bin_.sub("KexLauncher.settings.json"),
                     "{\"caFile\":\"" + server_.ca_file() + "\",\"primaryBaseUrl\":\"https://127.0.0.1:1\"}");
  }
  void publish(const std::string& text) { test::write_text(channel_.sub("simple/latest.json"), text); }
  test::ProgramResult run(std::vector<std::string> args) {
    // The channel always comes from --source, so the settings' primary URL is never contacted
    // here.
    std::vector<std::string> argv = {exe_, "--headless", "--root", game_.path(), "--source", server_.base_url()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(argv);
  }

  // Members are built in declaration order, so channel_ must come before server_, which is
  // constructed from channel_.path().
  test::TempDir channel_, game_, bin_;
  test::NginxServer server_{channel_.path()};
  std::string exe_;
};

TEST_F(HeadlessCheck, ReportLinesAndExitCodes) {
  struct Row {
    const char* name;
    std::string pointer;
    std::vector<std::string> args;
    const char* install_result;  // written into the game directory when not null
    std::string out;
    int code;
  };
  // These are the client lines of every row that offers an update. LOCAL_REVISION is empty because
  // no .update-result.json exists in those rows.
  const std::string report_update = "POINTER_VERSION=1.0.0-r7\nPOINTER_REVISION=r7\nUPDATE_AVAILABLE=1\n"
                                    "CHANNEL=simple-full\nLOCAL_EXE_VERSION=3.1.4.1\nLOCAL_REVISION=\n";
  // POINTER_VERSION joins version and revision: 1.0.0 with r7 gives 1.0.0-r7, while an empty
  // revision gives plain 1.0.0. --no-self-update keeps the target line but reports
  // LAUNCHER_UPDATE_AVAILABLE=0.
  const Row rows[] = {
      {"check only, client update offered", pointer(kSchema2, "r7", "2.4.2"), {"--check-only"}, nullptr,
       kHead + "LAUNCHER_UPDATE_AVAILABLE=0\nLAUNCHER_TARGET_VERSION=2.4.2\n" + report_update, 0},
      {"check only with both updates", pointer(kSchema2, "r7", "2.4.3"), {"--check-only"}, nullptr,
       kHead + "LAUNCHER_UPDATE_AVAILABLE=1\nLAUNCHER_TARGET_VERSION=2.4.3\n" + report_update, 0},
      {"no self-update hides the launcher update", pointer(kSchema2, "r7", "2.4.3"),
       {"--check-only", "--no-self-update"}, nullptr,
       kHead + "LAUNCHER_UPDATE_AVAILABLE=0\nLAUNCHER_TARGET_VERSION=2.4.3\n" + report_update, 0},
      {"no launcher release", pointer(kSchema2, "r7", ""), {"--check-only"}, nullptr,
       kHead + "LAUNCHER_UPDATE_AVAILABLE=0\n" + report_update, 0},
      {"empty revision", pointer(kSchema2, "", ""), {"--check-only"}, nullptr,
       kHead + "LAUNCHER_UPDATE_AVAILABLE=0\nPOINTER_VERSION=1.0.0\nPOINTER_REVISION=\nUPDATE_AVAILABLE=1\n"
               "CHANNEL=simple-full\nLOCAL_EXE_VERSION=3.1.4.1\nLOCAL_REVISION=\n",
       0},
      {"client current", pointer(kSchema2, "r7", "2.4.2"), {}, R"({"state":"installed","version":"1.0.0","revision":"r7"})",
       kHead + "LAUNCHER_UPDATE_AVAILABLE=0\nLAUNCHER_TARGET_VERSION=2.4.2\nPOINTER_VERSION=1.0.0-r7\nPOINTER_REVISION=r7\n"
               "UPDATE_AVAILABLE=0\nCHANNEL=simple-full\nLOCAL_EXE_VERSION=3.1.4.1\nLOCAL_REVISION=r7\nUP_TO_DATE\n",
       0},
      {"self-update only, launcher current", pointer(kSchema2, "r7", "2.4.2"), {"--self-update-only"}, nullptr,
       kHead + "LAUNCHER_UPDATE_AVAILABLE=0\nLAUNCHER_TARGET_VERSION=2.4.2\n" + report_update + "LAUNCHER_UP_TO_DATE\n", 0},
      {"launcher-only success on a newer layout", pointer(kSchema9, "r7", "3.0.0"), {"--check-only"}, nullptr,
       kHead + "LAUNCHER_UPDATE_AVAILABLE=1\nLAUNCHER_TARGET_VERSION=3.0.0\n", 0},
      {"newer layout without self-update", pointer(kSchema9, "r7", "3.0.0"), {"--no-self-update"}, nullptr,
       kHead + "FAILED\n简化更新通道格式不合法\n", 1},
      {"broken document", "{\"product\":", {"--check-only"}, nullptr, kHead + "FAILED\n简化更新通道格式不合法\n", 1},
  };
  test::PeImageOptions image;
  image.file_version = {3, 1, 4, 1};
  test::write_pe_image(game_.sub("Client.exe"), image);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    publish(r.pointer);
    // Clears the install result left by an earlier row. Only "client current" writes one, which
    // turns UPDATE_AVAILABLE to 0 and LOCAL_REVISION to r7.
    fs_remove_file(game_.sub(".update-result.json").c_str());
    if (r.install_result) test::write_text(game_.sub(".update-result.json"), r.install_result);
    test::ProgramResult p = run(r.args);
    // stderr is shown when the report differs, since the expected text covers stdout only.
    EXPECT_EQ(p.out, r.out) << p.err;
    EXPECT_EQ(p.exit_code, r.code);
  }
}

TEST_F(HeadlessCheck, UnreachableChannelFailsWithTheConnectMessage) {
  // Points --source at the dead port directly, so the connect message is all the run can produce.
  test::ProgramResult p = test::run_program(
      {exe_, "--headless", "--check-only", "--root", game_.path(), "--source", "https://127.0.0.1:1"});
  EXPECT_EQ(p.out, kHead + "FAILED\n无法连接简化更新服务器\n");
  EXPECT_EQ(p.exit_code, 1);
}

TEST_F(HeadlessCheck, DefaultHostsFallBackToTheSecond) {
  // The settings name a dead primary and the live server as fallback; no --source.
  test::write_text(bin_.sub("KexLauncher.settings.json"),
                   "{\"caFile\":\"" + server_.ca_file() + "\",\"primaryBaseUrl\":\"https://127.0.0.1:1\"," +
                       "\"fallbackBaseUrl\":\"" + server_.base_url() + "\"}");
  publish(pointer(kSchema2, "r7", "2.4.2"));
  // Without --source the hosts come from settings; reaching the pointer proves the fallback was
  // used after the primary failed.
  test::ProgramResult p = test::run_program({exe_, "--headless", "--check-only", "--root", game_.path()});
  EXPECT_EQ(p.exit_code, 0) << p.out << p.err;
  EXPECT_NE(p.out.find("POINTER_VERSION=1.0.0-r7\n"), std::string::npos) << p.out;
}

}  // namespace
}  // namespace kex

namespace kex {
namespace {

TEST_F(HeadlessCheck, AServerOutsideTheTrustedCertificatesIsRefused) {
  // No extra CA: the test server's throwaway certificate must not verify.
  test::write_text(bin_.sub("KexLauncher.settings.json"), "{}");
  publish(pointer(kSchema2, "r7", "2.4.2"));
  test::ProgramResult p = run({"--check-only"});
  EXPECT_EQ(p.out, kHead + "FAILED\n无法连接简化更新服务器\n");
  EXPECT_EQ(p.exit_code, 1);
}

}  // namespace
}  // namespace kex
