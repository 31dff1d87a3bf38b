// The window of the Windows program, KexLauncher.exe started without arguments under Wine on
// the run's virtual X display, against a channel served by nginx over HTTPS: the check, the
// install after the confirmation (from the keyboard), the game started from the play button,
// Escape, and closing the window during a download.
//
// A driver running beside it in the same prefix (kex_window_driver.exe) reads the window's
// controls, clicks them and presses keys through their messages, answers its message boxes, and saves
// screenshots (window-win-*.bmp and .png beside this test in the build tree). The game is a
// stand-in (kex_fake_client.exe, published as Client.exe) that records how it was started.
//
// Needs the Windows build and a display for Wine (KEX_WINE_DISPLAY, which scripts/test sets
// up); skipped without them unless KEX_REQUIRE_WINDOWS_TESTS=1 says that they must run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kexchannel/lib/publish.h"
#include "sample_client/sample_client.h"
#include "support/launcher_run.h"
#include "support/nginx_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "ui/progress_bar.h"
#include "ui/ui_messages.h"

namespace kex {
namespace {

namespace stdfs = std::filesystem;
using namespace test::launcher_run;

// The window's control ids.
constexpr int kPlayButton = 111, kCheckButton = 112, kExitButton = 114, kVersionLabel = 118, kGameDirLabel = 119,
              kStatusLabel = 120;
// Buttons of a message box.
constexpr int kIdYes = 6;
// Keys.
constexpr int kKeyTab = 0x09, kKeyReturn = 0x0D, kKeyEscape = 0x1B;

std::string id(int control) { return std::to_string(control); }

std::string windows_bin(const char* name) { return std::string(KEX_WINDOWS_BIN_DIR) + "/" + name; }

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The driver's escapes for texts in an answer, undone.
std::string unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

bool starts_with(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// A screenshot as the driver saves it: a bottom-up 24-bit BMP, read into rows of RGB from
// the top.
struct Picture {
  uint32_t width = 0, height = 0;
  std::string rgb;  // width * 3 bytes a row
  bool ok() const { return width > 0; }
  // One channel (0 red, 1 green, 2 blue) of a pixel.
  int at(int x, int y, int channel) const {
    return static_cast<uint8_t>(rgb[(static_cast<size_t>(y) * width + static_cast<size_t>(x)) * 3 + channel]);
  }
};

Picture read_bmp(const std::string& path) {
  const std::string d = test::read_text(path);
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) | static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3])) << 24;
  };
  Picture p;
  if (d.size() < 54 || d.compare(0, 2, "BM") != 0 || (u32(28) & 0xFFFF) != 24) return p;
  const uint32_t offset = u32(10), width = u32(18);
  const int32_t height = static_cast<int32_t>(u32(22));
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  if (width == 0 || height <= 0 || offset + stride * static_cast<size_t>(height) > d.size()) return p;
  for (int32_t y = height - 1; y >= 0; --y) {
    const char* row = d.data() + offset + stride * static_cast<size_t>(y);
    for (uint32_t x = 0; x < width; ++x) p.rgb += {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
  }
  p.width = width;
  p.height = static_cast<uint32_t>(height);
  return p;
}

// The picture as a PNG, so the screenshots open anywhere.
bool write_png(const Picture& p, const std::string& path) {
  std::string raw;
  for (uint32_t y = 0; y < p.height; ++y) {
    raw += '\0';  // no filter
    raw.append(p.rgb, static_cast<size_t>(y) * p.width * 3, static_cast<size_t>(p.width) * 3);
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
               raw.size()) != Z_OK) {
    return false;
  }
  packed.resize(packed_size);
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& body) {
    const std::string typed = type + body;
    return be32(static_cast<uint32_t>(body.size())) + typed +
           be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
  };
  const std::string header = be32(p.width) + be32(p.height) + std::string{8, 2, 0, 0, 0};  // 8-bit RGB
  test::write_text(path, "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", ""));
  return true;
}

// Columns of the progress bar's middle row that show the green fill.
int filled_bar_columns(const Picture& p) {
  int filled = 0;
  if (p.width < static_cast<uint32_t>(ui::kBarX + ui::kBarWidth) || p.height < static_cast<uint32_t>(ui::kBarY + ui::kBarHeight)) {
    return -1;
  }
  for (int x = ui::kBarX; x < ui::kBarX + ui::kBarWidth; ++x) {
    const int y = ui::kBarY + ui::kBarHeight / 2, r = p.at(x, y, 0), g = p.at(x, y, 1);
    if (g > 90 && g > r + 40) ++filled;
  }
  return filled;
}

// The play button's plate away from its label: bronze when enabled, a dim grey when not.
bool play_plate_looks_enabled(const Picture& p) {
  double r = 0, b = 0;
  if (p.width < 712 || p.height < 552) return false;
  for (int y = 508; y < 552; ++y) {
    for (int x = 682; x < 712; ++x) r += p.at(x, y, 0), b += p.at(x, y, 2);
  }
  return (r - b) / (30 * 44) > 60;
}

// Columns of the status line's row, right of x, that show its light text.
int status_text_columns(const Picture& p, int x) {
  int n = 0;
  if (p.width < 888 || p.height < 462) return -1;
  for (int cx = x; cx < 888; ++cx) {
    for (int y = 440; y < 462; ++y) {
      if (p.at(cx, y, 0) > 180 && p.at(cx, y, 1) > 170) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// The window driver, one process for a test: a command line in, an answer line out.
class Driver {
 public:
  // Under load Wine now and then fails to start a program at all: it ends at once having
  // printed nothing, where the driver's first line is "ready". Such a start is tried again,
  // once.
  explicit Driver(const std::string& err_path) {
    if (!start(err_path)) {
      stop();
      if (!start(err_path)) throw std::runtime_error("the window driver did not start: " + test::read_text(err_path));
    }
  }
  ~Driver() { stop(); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The answer to one command; "no answer..." when the driver ended or said nothing within
  // wait_ms (the command's own wait) and a minute more.
  std::string ask(const std::string& command, int wait_ms = 0) {
    const std::string line = command + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "no answer: cannot write";
    std::string answer;
    return read_line(wait_ms + 60000, &answer) ? answer : "no answer to " + command + ": " + answer;
  }

 private:
  bool start(const std::string& err_path) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    const std::string exe = windows_bin("kex_window_driver.exe");
    std::vector<char*> argv = {const_cast<char*>(KEX_WINE_RUN), const_cast<char*>(exe.c_str()), nullptr};
    const int rc = ::posix_spawn(&pid_, KEX_WINE_RUN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (rc != 0) throw std::runtime_error("cannot start " + std::string(KEX_WINE_RUN));
    std::string ready;
    return read_line(120000, &ready) && ready == "ready";
  }

  // One line without its "\n"; false at the end of the output or after ms.
  bool read_line(int ms, std::string* line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        *line = "timed out";
        return false;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
      if (p.revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        *line = "the driver ended";
        return false;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The driver ends when its input does; one that does not is killed by its process id.
  void stop() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (i == 199) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
        }
      }
    }
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    buffer_.clear();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

class WindowsWindowE2E : public testing::Test {
 protected:
  void SetUp() override {
    const char* require = std::getenv("KEX_REQUIRE_WINDOWS_TESTS");
    const bool required = require != nullptr && std::string(require) == "1";
    for (const char* program : {"KexLauncher.exe", "kex_window_driver.exe", "kex_fake_client.exe", "kex_trust_ca.exe"}) {
      if (!exists(windows_bin(program))) {
        if (required) FAIL() << "no " << program << " in the Windows build at " << KEX_WINDOWS_BIN_DIR;
        GTEST_SKIP() << "no Windows build at " << KEX_WINDOWS_BIN_DIR;
      }
    }
    const char* display = std::getenv("KEX_WINE_DISPLAY");
    if (display == nullptr || *display == '\0') {
      if (required) FAIL() << "KEX_WINE_DISPLAY names no display for Wine (scripts/test starts one)";
      GTEST_SKIP() << "no display for Wine: KEX_WINE_DISPLAY is not set";
    }
    exe_ = bin_.sub("KexLauncher.exe");
    stdfs::copy_file(windows_bin("KexLauncher.exe"), exe_);
    driver_ = std::make_unique<Driver>(work_.sub("driver.err"));
    // Before the launcher starts: GDI reads the font replacements when a program starts.
    ASSERT_EQ(driver_->ask("fonts"), "ok");
  }

  void TearDown() override {
    launcher_.reset();  // killed by its process id when the test left it running
    driver_.reset();
  }

  // The sample client with the stand-in as its Client.exe, published as 1.0.1 revision r1,
  // served over HTTPS (extra goes into nginx's server block) and trusted by the prefix.
  void serve_release(const std::string& extra = "") {
    client_ = work_.sub("client");
    sample::SampleOptions o;
    o.totalBytes = 2 << 20;
    o.fileCount = 12;
    std::string err;
    ASSERT_TRUE(sample::write_sample_client(client_, o, &err)) << err;
    stdfs::copy_file(windows_bin("kex_fake_client.exe"), client_ + "/Client.exe",
                     stdfs::copy_options::overwrite_existing);
    publisher::PublishOptions p;
    p.clientDir = client_;
    p.channelDir = channel_.path();
    p.version = "1.0.1";
    p.revision = "r1";
    p.chunkSize = 131072;
    publisher::PublishStats stats;
    ASSERT_TRUE(publisher::publish_client(p, &stats, &err)) << err;
    server_ = std::make_unique<test::NginxServer>(channel_.path(), test::NginxOptions{extra});
    test::ProgramResult r =
        test::run_program({KEX_WINE_RUN, windows_bin("kex_trust_ca.exe"), windows_path(server_->ca_file())});
    ASSERT_EQ(r.exit_code, 0) << "kex_trust_ca: " << r.out << r.err;
    test::write_text(bin_.sub("KexLauncher.settings.json"),
                     "{\"primaryBaseUrl\":" + json_string(server_->base_url()) +
                         ",\"fallbackBaseUrl\":" + json_string(server_->base_url()) +
                         ",\"gameRoot\":" + json_string(windows_path(game_.path())) + "}");
  }

  // Starts the launcher without arguments, as a player does, and waits for its window;
  // answers what the driver said of it ("ok <width> <height> <title>").
  std::string open_window() {
    std::string seen;
    for (int attempt = 0; attempt < 2; ++attempt) {
      ++runs_;
      launcher_ = std::make_unique<LauncherProcess>(
          std::vector<std::string>{KEX_WINE_RUN, windows_path(exe_)},
          std::vector<std::string>{"KEX_FAKE_CLIENT_REPORT=" + windows_path(report_path())}, out_path(), err_path());
      for (int i = 0; i < 60; ++i) {
        seen = driver_->ask("window 2000", 2000);
        if (starts_with(seen, "ok ") || !launcher_->running()) break;
      }
      if (starts_with(seen, "ok ")) return seen;
      // A start that Wine never made ends at once having printed nothing; it is made once
      // more. A launcher that ran and failed is not.
      if (launcher_->running() || launcher_->wait() == 0 || !test::read_text(err_path()).empty()) break;
    }
    const std::string ended = launcher_->running() ? "running" : "exit code " + std::to_string(launcher_->wait());
    return seen + " (launcher " + ended + ": " + test::read_text(err_path()) + ")";
  }

  std::string out_path() const { return work_.sub("launcher" + std::to_string(runs_) + ".out"); }
  std::string err_path() const { return work_.sub("launcher" + std::to_string(runs_) + ".err"); }
  std::string report_path() const { return work_.sub("client-report.txt"); }

  // Text of a control, unescaped.
  std::string text(int control) {
    const std::string a = driver_->ask("text " + id(control));
    return starts_with(a, "ok ") ? unescaped(a.substr(3)) : "<" + a + ">";
  }
  bool enabled(int control) { return driver_->ask("enabled " + id(control)) == "ok 1"; }
  void click(int control) { ASSERT_EQ(driver_->ask("click " + id(control)), "ok"); }

  // Waits for the window's message box; its title and text.
  struct Box {
    std::string title, text;
  };
  Box wait_for_box() {
    const std::string a = driver_->ask("box 30000", 30000);
    Box box;
    const size_t tab = a.find('\t');
    if (!starts_with(a, "ok ") || tab == std::string::npos) {
      ADD_FAILURE() << "no box: " << a;
      return box;
    }
    box.title = unescaped(a.substr(3, tab - 3));
    box.text = unescaped(a.substr(tab + 1));
    return box;
  }

  // The screenshot of the window (or with shot-box, of its box) into the build tree, as
  // window-win-<name>.bmp and a PNG of it.
  Picture screenshot(const std::string& name, const char* command = "shot") {
    const std::string bmp = std::string(KEX_SCREENSHOT_DIR) + "/window-win-" + name + ".bmp";
    const std::string a = driver_->ask(std::string(command) + " " + windows_path(bmp));
    EXPECT_EQ(a, "ok") << command << " " << name;
    Picture p = read_bmp(bmp);
    EXPECT_TRUE(p.ok() || a != "ok") << bmp << " is no 24-bit BMP";
    if (p.ok()) write_png(p, bmp.substr(0, bmp.size() - 4) + ".png");
    return p;
  }
  // The window repaints after its state changes, and the bar glides to its level: the
  // screenshot is taken again, for a while, until it shows what drawn() wants.
  template <typename Check>
  Picture screenshot_showing(const std::string& name, Check drawn) {
    Picture p = screenshot(name);
    for (int i = 0; i < 40 && p.ok() && !drawn(p); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      p = screenshot(name);
    }
    return p;
  }

  // The launcher's exit code once it has ended by itself.
  int launcher_exit() {
    for (int i = 0; i < 1200 && launcher_->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (launcher_->running()) return -1;
    return launcher_->wait();
  }

  void expect_release_installed() {
    for (const auto& [rel, data] : files_under(client_)) {
      const std::string path = game_.sub(rel);
      ASSERT_TRUE(exists(path)) << rel << " missing";
      EXPECT_TRUE(read_bytes(path) == data) << rel << " differs";
    }
  }

  test::TempDir work_, channel_, game_, bin_;
  std::string exe_, client_;
  int runs_ = 0;
  std::unique_ptr<test::NginxServer> server_;
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<LauncherProcess> launcher_;
};

TEST_F(WindowsWindowE2E, InstallAfterConfirmationThenPlay) {
  serve_release();
  ASSERT_EQ(open_window(), std::string("ok 924 622 ") + ui::kTitleZu);

  // The check of an empty folder offers the full client.
  const std::string offered = driver_->ask(
      "wait-prefix " + id(kStatusLabel) + " 120000 状态: 发现正式版更新 v1.0.1-r1（完整客户端, ", 120000);
  ASSERT_TRUE(starts_with(offered, "ok ")) << offered;
  EXPECT_TRUE(ends_with(offered, "），请点击更新")) << offered;
  EXPECT_EQ(text(kCheckButton), ui::kTextInstall);
  EXPECT_EQ(text(kVersionLabel), "本地状态: 未安装客户端  |  最新: 正式服 v1.0.1-r1");
  EXPECT_EQ(text(kGameDirLabel), "游戏目录: " + windows_path(game_.path()));
  EXPECT_TRUE(enabled(kCheckButton));
  EXPECT_FALSE(enabled(kPlayButton)) << "nothing installed yet";
  const Picture offered_shot = screenshot_showing(
      "offered", [](const Picture& p) { return filled_bar_columns(p) == 0 && !play_plate_looks_enabled(p); });
  EXPECT_EQ(offered_shot.width, 924u);
  EXPECT_EQ(offered_shot.height, 622u);
  EXPECT_EQ(filled_bar_columns(offered_shot), 0);
  EXPECT_FALSE(play_plate_looks_enabled(offered_shot));
  // The offer runs on past the status line's own width, over the empty speed label's.
  EXPECT_GT(status_text_columns(offered_shot, 700), 40);

  // From the keyboard: Tab walks to the install button, which shows the focus, and Return
  // presses it.
  std::string focus;
  for (int i = 0; i < 8 && focus != "ok " + id(kCheckButton); ++i) {
    ASSERT_EQ(driver_->ask("key " + std::to_string(kKeyTab)), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    focus = driver_->ask("focus");
  }
  ASSERT_EQ(focus, "ok " + id(kCheckButton));
  const Picture focus_shot = screenshot_showing("focus", [](const Picture& p) { return p.at(530, 530, 0) > 200; });
  EXPECT_GT(focus_shot.at(530, 530, 0), 200) << "a light mark inside the plate's left edge";
  EXPECT_GT(focus_shot.at(595, 508, 0), 200) << "and along its top";
  ASSERT_EQ(driver_->ask("key " + std::to_string(kKeyReturn)), "ok");
  const Box question = wait_for_box();
  EXPECT_EQ(question.title, ui::kConfirmTitle);
  EXPECT_TRUE(starts_with(question.text, ui::kConfirmWithoutClient)) << question.text;
  EXPECT_NE(question.text.find(windows_path(game_.path())), std::string::npos) << question.text;
  screenshot("confirm", "shot-box");
  ASSERT_EQ(driver_->ask("press " + id(kIdYes)), "ok");

  // Installed and ready to play.
  ASSERT_EQ(driver_->ask("wait-text " + id(kStatusLabel) + " 300000 " + ui::kStatusInstalled, 300000), "ok");
  EXPECT_EQ(driver_->ask("wait-enabled " + id(kPlayButton) + " 1 10000", 10000), "ok");
  EXPECT_EQ(text(kCheckButton), ui::kTextCheck);
  EXPECT_EQ(text(kVersionLabel), "本地状态: 本地 v1.0.1-r1·已就绪  |  最新: 正式服 v1.0.1-r1");
  expect_release_installed();
  const Picture installed_shot = screenshot_showing("installed", [](const Picture& p) {
    return filled_bar_columns(p) == ui::kBarWidth && play_plate_looks_enabled(p);
  });
  EXPECT_EQ(filled_bar_columns(installed_shot), ui::kBarWidth);
  EXPECT_TRUE(play_plate_looks_enabled(installed_shot));

  // Play: the client starts from the game folder, and the window ends.
  click(kPlayButton);
  EXPECT_EQ(driver_->ask("gone 60000", 60000), "ok");
  EXPECT_EQ(launcher_exit(), 0) << test::read_text(err_path());
  for (int i = 0; i < 600 && !exists(report_path()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string report = test::read_text(report_path());
  EXPECT_NE(report.find("\ncwd=" + windows_path(game_.path()) + "\n"), std::string::npos) << report;
  const size_t end = report.find('\n');
  ASSERT_NE(end, std::string::npos) << report;
  EXPECT_NE(report.substr(0, end).find(windows_path(game_.sub("Client.exe"))), std::string::npos) << report;
}

TEST_F(WindowsWindowE2E, EscapeClosesTheWindowOnceNothingRuns) {
  serve_release();
  ASSERT_TRUE(starts_with(open_window(), "ok "));
  ASSERT_EQ(driver_->ask("wait-text " + id(kCheckButton) + " 120000 " + ui::kTextInstall, 120000), "ok");
  ASSERT_EQ(driver_->ask("key " + std::to_string(kKeyEscape)), "ok");
  EXPECT_EQ(driver_->ask("gone 30000", 30000), "ok");
  EXPECT_EQ(launcher_exit(), 0) << test::read_text(err_path());
  EXPECT_FALSE(exists(game_.sub("Client.exe"))) << "nothing was installed";
}

TEST_F(WindowsWindowE2E, ClosingDuringTheDownloadCancelsAndKeepsTheCache) {
  // Slow enough that the download is still going when the window is closed: the package's
  // chunks take about a minute.
  serve_release("location /simple/releases/ { limit_rate 4k; }");
  ASSERT_TRUE(starts_with(open_window(), "ok "));
  ASSERT_EQ(driver_->ask("wait-text " + id(kCheckButton) + " 120000 " + ui::kTextInstall, 120000), "ok");
  click(kCheckButton);
  wait_for_box();
  ASSERT_EQ(driver_->ask("press " + id(kIdYes)), "ok");
  const std::string downloading = driver_->ask("wait-prefix " + id(kStatusLabel) + " 120000 下载: ", 120000);
  ASSERT_TRUE(starts_with(downloading, "ok ")) << downloading;
  EXPECT_FALSE(enabled(kCheckButton));
  EXPECT_FALSE(enabled(kPlayButton));
  EXPECT_TRUE(enabled(kExitButton));
  const Picture downloading_shot =
      screenshot_showing("downloading", [](const Picture& p) { return filled_bar_columns(p) > 0; });
  EXPECT_GT(filled_bar_columns(downloading_shot), 0);
  EXPECT_LT(filled_bar_columns(downloading_shot), ui::kBarWidth);
  EXPECT_FALSE(play_plate_looks_enabled(downloading_shot));

  // Escape does not ask to stop a download: no question, and the download goes on.
  ASSERT_EQ(driver_->ask("key " + std::to_string(kKeyEscape)), "ok");
  EXPECT_EQ(driver_->ask("box 2000", 5000), "timeout no box");
  EXPECT_TRUE(starts_with(text(kStatusLabel), "下载: ")) << text(kStatusLabel);

  ASSERT_EQ(driver_->ask("close"), "ok");
  const Box quit = wait_for_box();
  EXPECT_EQ(quit.title, ui::kConfirmQuitTitle);
  EXPECT_EQ(quit.text, ui::kConfirmQuit);
  screenshot("quit", "shot-box");
  ASSERT_EQ(driver_->ask("press " + id(kIdYes)), "ok");
  // The cancel can be over before the driver looks; when it is not, the window says so and
  // takes no second exit.
  const std::string status = driver_->ask("text " + id(kStatusLabel));
  if (status != "error no window") {
    EXPECT_EQ(status, std::string("ok ") + ui::kStatusCancelling);
    const std::string exit_enabled = driver_->ask("enabled " + id(kExitButton));
    EXPECT_TRUE(exit_enabled == "ok 0" || exit_enabled == "error no window") << exit_enabled;
    // Kept when the window is still there to be shot.
    const std::string bmp = std::string(KEX_SCREENSHOT_DIR) + "/window-win-cancelling.bmp";
    if (driver_->ask("shot " + windows_path(bmp)) == "ok") write_png(read_bmp(bmp), bmp.substr(0, bmp.size() - 4) + ".png");
  }
  EXPECT_EQ(driver_->ask("gone 60000", 60000), "ok");
  EXPECT_EQ(launcher_exit(), 0) << test::read_text(err_path());
  EXPECT_FALSE(exists(game_.sub("Client.exe")));
  EXPECT_TRUE(exists(game_.sub(".launcher-cache"))) << "the download can resume";
}

}  // namespace
}  // namespace kex
