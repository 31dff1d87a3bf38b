// Signed channels, driven through the real programs: the Linux launcher and the Windows
// launcher under Wine read the same channels from nginx and must refuse the same way.
// Refusals happen before anything is downloaded: the game directory stays as it was.
//
// The Windows rows are skipped without a Windows build, unless KEX_REQUIRE_WINDOWS_TESTS=1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/channel_signature.h"
#include "kexchannel/lib/publish.h"
#include "kexchannel/lib/signing.h"
#include "sample_client/sample_client.h"
#include "support/launcher_run.h"
#include "support/nginx_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace kex {
namespace {

using namespace test::launcher_run;
using publisher::SignOptions;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string windows_bin(const char* name) { return std::string(KEX_WINDOWS_BIN_DIR) + "/" + name; }

std::string unix_lines(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  }
  return out;
}

// Names and sizes of a tree's files: what a failure prints, where the contents would flood it.
std::vector<std::string> listing(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [name, data] : files) out.push_back(name + " " + std::to_string(data.size()));
  return out;
}

enum class Program { kLinux, kWindows };
void PrintTo(Program p, std::ostream* os) { *os << (p == Program::kLinux ? "Linux" : "Windows under Wine"); }

// The rows of the refusal table reach into the fixture, so its helpers are public.
class SignedChannel : public testing::TestWithParam<Program> {
 public:
  void SetUp() override {
    if (windows()) {
      if (!exists(windows_bin("KexLauncher.exe"))) {
        const char* require = std::getenv("KEX_REQUIRE_WINDOWS_TESTS");
        if (require != nullptr && std::string(require) == "1") FAIL() << "no Windows build at " << KEX_WINDOWS_BIN_DIR;
        GTEST_SKIP() << "no Windows build at " << KEX_WINDOWS_BIN_DIR;
      }
    }
    client_ = work_.sub("client");
    sample::SampleOptions o;
    o.totalBytes = 256 << 10;
    o.fileCount = 6;
    std::string err;
    if (!sample::write_sample_client(client_, o, &err)) throw std::runtime_error("sample client: " + err);
    o.release = 2;
    o.changeFraction = 0.5;
    client2_ = work_.sub("client2");
    if (!sample::write_sample_client(client2_, o, &err)) throw std::runtime_error("sample client: " + err);
    key_ = new_key("trusted.pem");
    server_ = std::make_unique<test::NginxServer>(channel_.path());
  }

  bool windows() const { return GetParam() == Program::kWindows; }

  // A new key file beside the channel, never in it; its public line.
  std::string new_key(const std::string& name) {
    std::string line, err;
    if (!publisher::generate_signing_key(keys_.sub(name), &line, &err)) throw std::runtime_error(err);
    return line;
  }

  void publish(const std::string& client, const std::string& version) {
    publisher::PublishOptions o;
    o.clientDir = client;
    o.channelDir = channel_.path();
    o.version = version;
    o.schema = 2;
    o.chunkSize = 65536;
    publisher::PublishStats stats;
    std::string err;
    if (!publisher::publish_client(o, &stats, &err)) throw std::runtime_error("publish: " + err);
  }

  ChannelSignature sign(const std::string& key_name = "trusted.pem", int64_t now = 0, int64_t lifetime = 86400,
                        const std::string& next_key = "") {
    SignOptions o;
    o.channelDir = channel_.path();
    o.keyFile = keys_.sub(key_name);
    o.now = now;
    o.lifetime = lifetime;
    o.nextKey = next_key;
    ChannelSignature s;
    std::string err;
    if (!publisher::sign_channel(o, &s, &err)) throw std::runtime_error("sign: " + err);
    return s;
  }

  std::string pointer_file() const { return channel_.sub("simple/latest.json"); }
  std::string sig_file() const { return channel_.sub("simple/latest.json.sig"); }

  // The launcher in a folder of its own with settings that trust keys (none: no signature
  // asked for), its per-user state in this test's folder.
  test::ProgramResult run(const std::vector<std::string>& keys, const std::vector<std::string>& extra = {}) {
    test::TempDir bin;
    const std::string exe = bin.sub(windows() ? "KexLauncher.exe" : "KexLauncher");
    std::filesystem::copy_file(windows() ? windows_bin("KexLauncher.exe") : std::string(KEX_LAUNCHER_BIN), exe);
    std::string list;
    for (const std::string& k : keys) list += (list.empty() ? "\"" : ",\"") + k + "\"";
    test::write_text(bin.sub("KexLauncher.settings.json"),
                     "{\"primaryBaseUrl\":\"https://127.0.0.1:1\",\"fallbackBaseUrl\":\"https://127.0.0.1:1\","
                     "\"channelKeys\":[" + list + "]}");
    std::vector<std::string> argv;
    if (windows()) argv.push_back(KEX_WINE_RUN);
    for (const std::string& a : {windows() ? windows_path(exe) : exe, std::string("--headless"), std::string("--root"),
                                 windows() ? windows_path(game_.path()) : game_.path(), std::string("--source"),
                                 server_->base_url_http(), std::string("--no-self-update")}) {
      argv.push_back(a);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string out = work_.sub("run" + std::to_string(++runs_) + ".out");
    const std::string err = work_.sub("run" + std::to_string(runs_) + ".err");
    test::ProgramResult r;
    {
      LauncherProcess p(argv, {"XDG_CACHE_HOME=" + state_.path()}, out, err);
      r.exit_code = p.wait();
    }
    r.out = unix_lines(test::read_text(out));
    r.err = unix_lines(test::read_text(err));
    return r;
  }

  test::TempDir work_, keys_, channel_, game_, state_;
  std::string client_, client2_, key_;
  std::unique_ptr<test::NginxServer> server_;
  int runs_ = 0;
};

// Each case leaves the channel in a state the launcher must refuse; some first let the
// launcher accept an earlier state. The game directory is compared before and after.
TEST_P(SignedChannel, RefusesWhatThePublisherDidNotSign) {
  struct Row {
    const char* name;
    std::function<void(SignedChannel&)> make;
    const char* message;  // the start of the refusal text
  };
  const Row rows[] = {
      {"unsigned", [](SignedChannel& t) { std::filesystem::remove(t.sig_file()); }, "简化更新通道缺少发布者签名"},
      {"other key",
       [](SignedChannel& t) {
         t.new_key("other.pem");
         t.sign("other.pem");
       },
       "简化更新通道的签名密钥不受信任"},
      {"pointer changed after signing", [](SignedChannel& t) { t.publish(t.client2_, "1.0.2"); },
       "简化更新通道内容与签名不符"},
      {"signature document edited after signing",
       [](SignedChannel& t) {
         std::string doc = test::read_text(t.sig_file());
         doc.replace(doc.find("\"expiresAt\":\"") + 13, 4, "2999");
         test::write_text(t.sig_file(), doc);
       },
       "简化更新通道签名无效"},
      {"older pointer replayed",
       [](SignedChannel& t) {
         const std::string old_pointer = test::read_text(t.pointer_file()), old_sig = test::read_text(t.sig_file());
         t.publish(t.client2_, "1.0.2");
         t.sign();
         test::ProgramResult r = t.run({t.key_}, {"--check-only"});
         ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
         test::write_text(t.pointer_file(), old_pointer);
         test::write_text(t.sig_file(), old_sig);
       },
       "简化更新通道被回退到旧版本"},
      {"same sequence, other pointer",
       [](SignedChannel& t) {
         const int64_t at = now_seconds() - 60;
         std::filesystem::remove(t.sig_file());
         t.sign("trusted.pem", at);
         test::ProgramResult r = t.run({t.key_}, {"--check-only"});
         ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
         t.publish(t.client2_, "1.0.2");
         std::filesystem::remove(t.sig_file());
         t.sign("trusted.pem", at);
       },
       "简化更新通道内容被替换"},
      {"expired",
       [](SignedChannel& t) {
         std::filesystem::remove(t.sig_file());
         t.sign("trusted.pem", now_seconds() - 2 * 86400, 86400);
       },
       "简化更新通道签名已于"},
      {"malformed", [](SignedChannel& t) { test::write_text(t.sig_file(), "{\"format\":"); }, "简化更新通道签名格式不合法"},
      {"over 64 KiB",
       [](SignedChannel& t) {
         test::write_text(t.sig_file(), test::read_text(t.sig_file()) + std::string(CHANNEL_SIGNATURE_MAX_BYTES, ' '));
       },
       "简化更新通道签名格式不合法"},
      {"unknown algorithm",
       [](SignedChannel& t) {
         std::string doc = test::read_text(t.sig_file());
         doc.replace(doc.find("ecdsa-p256-sha256"), 17, "ecdsa-p384-sha384");
         test::write_text(t.sig_file(), doc);
       },
       "简化更新通道签名算法不受支持"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row from a fresh channel, state and game directory, with a key of its own.
    std::filesystem::remove_all(channel_.path());
    std::filesystem::create_directories(channel_.path());
    std::filesystem::remove_all(state_.path());
    std::filesystem::create_directories(state_.path());
    std::filesystem::remove_all(game_.path());
    std::filesystem::create_directories(game_.path());
    std::filesystem::remove(keys_.sub("trusted.pem"));
    std::filesystem::remove(keys_.sub("other.pem"));
    key_ = new_key("trusted.pem");
    publish(client_, "1.0.1");
    sign();
    row.make(*this);
    if (HasFatalFailure()) return;
    test::write_text(game_.sub("UserData/save.dat"), "save");
    const auto before = files_under(game_.path());

    test::ProgramResult r = run({key_});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("FAILED\n") + row.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("UPDATING"), std::string::npos) << r.out;
    const auto after = files_under(game_.path());
    EXPECT_TRUE(after == before) << testing::PrintToString(listing(after));
  }
}

// The accepted path, and what does not need keys: a signed channel installs with the key and
// without any, and a channel without a signature still installs for a launcher without keys.
TEST_P(SignedChannel, ASignedChannelInstallsWithTheKeyAndWithout) {
  publish(client_, "1.0.1");
  sign();
  test::ProgramResult r = run({key_});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(ends_with(r.out, "SUCCESS\n")) << r.out;
  EXPECT_EQ(read_bytes(game_.sub("Client.exe")), read_bytes(client_ + "/Client.exe"));

  publish(client2_, "1.0.2");
  sign();
  r = run({});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(ends_with(r.out, "SUCCESS\n")) << r.out;
  EXPECT_EQ(read_bytes(game_.sub("Client.exe")), read_bytes(client2_ + "/Client.exe"));

  std::filesystem::remove(sig_file());
  r = run({}, {"--check-only"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("UPDATE_AVAILABLE=0"), std::string::npos) << r.out;
}

// Rotation: a document signed by the current key names the next one; a launcher that saw it
// trusts the next key, one that did not refuses it, and the old key's last pointer cannot be
// replayed once the next key has signed. The copy in the game directory keeps the floor when
// the per-user state is lost.
TEST_P(SignedChannel, RotationHandsTrustToTheNextKey) {
  const std::string next = new_key("next.pem");
  publish(client_, "1.0.1");
  sign("trusted.pem", 0, 86400, next);
  test::ProgramResult r = run({key_});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string old_pointer = test::read_text(pointer_file()), old_sig = test::read_text(sig_file());

  publish(client2_, "1.0.2");
  sign("next.pem");
  r = run({key_});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_bytes(game_.sub("Client.exe")), read_bytes(client2_ + "/Client.exe"));

  test::write_text(pointer_file(), old_pointer);
  test::write_text(sig_file(), old_sig);
  r = run({key_}, {"--check-only"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("简化更新通道被回退到旧版本"), std::string::npos) << r.out;

  // Without the per-user state the key handed over is unknown again, but the game
  // directory's copy still refuses the replay of what it once accepted.
  std::filesystem::remove_all(state_.path());
  std::filesystem::create_directories(state_.path());
  if (windows()) return;  // its per-user state lives in the Wine prefix, not in state_
  r = run({key_}, {"--check-only"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("简化更新通道被回退到旧版本"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, SignedChannel, testing::Values(Program::kLinux, Program::kWindows),
                         [](const testing::TestParamInfo<Program>& p) {
                           return p.param == Program::kLinux ? std::string("Linux") : std::string("WindowsUnderWine");
                         });

}  // namespace
}  // namespace kex
