// The launcher window on a real X display (Xvfb started by the test) against a channel
// published by the publisher and served by nginx over HTTPS: the check, the install after
// the confirmation, the game started from the play button through a runner, a cancelled
// download, a folder change. The test clicks the window's own widgets and answers its
// dialogs the way a player would, and saves a screenshot of each main state into the
// build tree (window-*.png beside this test).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/download_estimate.h"
#include "core/progress.h"
#include "core/update_session.h"
#include "install/net_config.h"
#include "kexchannel/lib/publish.h"
#include "net/http.h"
#include "net/package_cache.h"
#include "sample_client/sample_client.h"
#include "support/nginx_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "ui/gtk/gtk_view.h"
#include "ui/ui_messages.h"
#include "ui/window_controller.h"
#include "ui/window_operations.h"

extern char** environ;

namespace kex::ui {
namespace {

namespace stdfs = std::filesystem;

// An X server of the test's own on a display number it picks itself, stopped by its
// process id when the test program ends.
class XvfbEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string fd = std::to_string(fds[1]);
    // The server dies with the test program, even when the test crashes.
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    int rc = pid_ > 0 ? 0 : -1;
    close(fds[1]);
    ASSERT_EQ(rc, 0) << "Xvfb is needed (scripts/setup installs it)";
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not report its display";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);          // no accessibility bus in the test
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

const testing::Environment* const kXvfb = testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Runs the main loop until done() holds; false after a minute.
bool pump_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  guint wake = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(wake);
  return ok;
}

// The dialog the window has open, or null.
GtkWidget* open_dialog() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(all);
  return found;
}

std::string dialog_text(GtkWidget* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string label_of(GtkWidget* w) {
  if (GTK_IS_BUTTON(w)) return gtk_button_get_label(GTK_BUTTON(w));
  return gtk_label_get_text(GTK_LABEL(w));
}

std::string text_of(GtkWidget* view) {
  GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter s, e;
  gtk_text_buffer_get_bounds(b, &s, &e);
  gchar* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
  std::string out = t;
  g_free(t);
  return out;
}

// Sends a key press and release to a window as the keyboard would.
void press_key(GtkWidget* window, guint keyval) {
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.keyval = keyval;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n) &&
        n > 0) {
      e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    }
    g_free(keys);
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

// Columns of the bar's row that show the green fill.
int filled_bar_columns(const std::string& png) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  int filled = 0;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    const auto* row = reinterpret_cast<const uint32_t*>(data + (kBarY + kBarHeight / 2) * stride);
    for (int x = kBarX; x < kBarX + kBarWidth; ++x) {
      uint32_t p = row[x];
      int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF;
      if (g > 90 && g > r + 40) ++filled;
    }
  }
  cairo_surface_destroy(s);
  return filled;
}

// Mean colour of a rectangle of a screenshot, as r, g, b.
struct Mean {
  double r = 0, g = 0, b = 0;
};
Mean mean_colour(const std::string& png, int x0, int y0, int w, int h) {
  Mean m;
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = y0; y < y0 + h; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
      for (int x = x0; x < x0 + w; ++x) {
        m.r += (row[x] >> 16) & 0xFF;
        m.g += (row[x] >> 8) & 0xFF;
        m.b += row[x] & 0xFF;
      }
    }
    double n = static_cast<double>(w) * h;
    m.r /= n, m.g /= n, m.b /= n;
  }
  cairo_surface_destroy(s);
  return m;
}

// The play button's plate away from its label: bronze when enabled, a dim grey when not.
bool play_plate_looks_enabled(const std::string& png) {
  Mean m = mean_colour(png, 682, 508, 30, 44);
  return m.r - m.b > 60;
}

// Renders a dialog's client area into a PNG file.
void save_dialog_png(GtkWidget* dialog, const std::string& path) {
  int width = gtk_widget_get_allocated_width(dialog), height = gtk_widget_get_allocated_height(dialog);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(dialog, cr);
  cairo_destroy(cr);
  EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
  cairo_surface_destroy(surface);
}

// Pixels of a rectangle that differ between two screenshots.
int differing_pixels(const std::string& a, const std::string& b, int x0, int y0, int w, int h) {
  cairo_surface_t* sa = cairo_image_surface_create_from_png(a.c_str());
  cairo_surface_t* sb = cairo_image_surface_create_from_png(b.c_str());
  int n = -1;
  if (cairo_surface_status(sa) == CAIRO_STATUS_SUCCESS && cairo_surface_status(sb) == CAIRO_STATUS_SUCCESS) {
    n = 0;
    for (int y = y0; y < y0 + h; ++y) {
      const auto* ra = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(sa) +
                                                          y * cairo_image_surface_get_stride(sa));
      const auto* rb = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(sb) +
                                                          y * cairo_image_surface_get_stride(sb));
      for (int x = x0; x < x0 + w; ++x) n += ra[x] != rb[x];
    }
  }
  cairo_surface_destroy(sa);
  cairo_surface_destroy(sb);
  return n;
}

class WindowE2E : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KEX_GAME_RUNNER");
    setenv("KEX_RUNNER_REPORT", report_.c_str(), 1);
  }
  void TearDown() override {
    controller_.reset();
    view_.reset();
    // Let the window's last events go.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // A sample client published as release 1.0.1 and served over HTTPS; extra goes into
  // nginx's server block.
  void serve_release(const std::string& extra = "") {
    publish(1);
    server_ = std::make_unique<test::NginxServer>(channel_.path(), test::NginxOptions{extra});
    // What start-up does with the settings document's "caFile" and base URLs.
    http_set_extra_ca_file(server_->ca_file().c_str());
    session_set_default_base_urls(server_->base_url().c_str(), server_->base_url().c_str());
  }

  // A sample client of the release published as "1.0.<release>" revision "r<release>".
  void publish(int release) {
    sample::SampleOptions o;
    o.totalBytes = 2 << 20;
    o.fileCount = 12;
    o.release = release;
    o.changeFraction = 0.3;
    std::string dir = work_.sub("client" + std::to_string(release)), err;
    ASSERT_TRUE(sample::write_sample_client(dir, o, &err)) << err;
    publisher::PublishOptions p;
    p.clientDir = dir;
    p.channelDir = channel_.path();
    p.version = "1.0." + std::to_string(release);
    p.revision = "r" + std::to_string(release);
    p.chunkSize = 131072;
    p.schema = schema_;
    publisher::PublishStats stats;
    ASSERT_TRUE(publisher::publish_client(p, &stats, &err)) << err;
  }

  // From the offer through the confirmation to the end of the install.
  void install_offered() {
    ASSERT_EQ(label_of(w(Control::kCheckButton)), kTextInstall);
    click(Control::kCheckButton);
    GtkWidget* question = wait_for_dialog();
    ASSERT_TRUE(question);
    gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_YES);
    ASSERT_TRUE(pump_until([&] { return controller_->busy(); }));
    ASSERT_TRUE(pump_until([&] { return idle(); })) << status();
    flush();
    ASSERT_EQ(status(), kStatusInstalled);
  }

  // Opens the window on dir as a start of the launcher would.
  void open_window(const std::string& dir) {
    session_init(&session_, dir.c_str());
    GameLaunchOptions launch;
    launch.runner = KEX_FAKE_RUNNER_BIN;
    ops_ = make_launcher_operations(launch, work_.sub("KexLauncher.settings.json"));
    view_ = std::make_unique<GtkLauncherView>();
    controller_ = std::make_unique<WindowController>(&session_, ops_.get());
    view_->show(controller_.get());
    controller_->attach(view_.get());
  }

  GtkWidget* w(Control c) { return view_->widget(c); }
  bool sensitive(Control c) { return gtk_widget_get_sensitive(w(c)); }
  std::string status() { return label_of(w(Control::kStatusLabel)); }
  void click(Control c) { gtk_button_clicked(GTK_BUTTON(w(c))); }
  bool idle() { return !controller_->busy(); }
  // The label shows its whole text, not an ellipsis.
  bool shown_whole(Control c) { return !pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(w(c)))); }
  // Runs what is queued already (the log lines a completion posts, redraws).
  void flush() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // Saves what the window shows now; returns the file. *bar gets what the model asked the
  // view to draw at that moment (the model only changes on this thread, between events).
  std::string screenshot(const std::string& name, BarSpan* bar = nullptr) {
    flush();
    if (bar) *bar = bar_fill_span(controller_->bar());
    std::string path = std::string(KEX_SCREENSHOT_DIR) + "/window-" + name + ".png";
    EXPECT_TRUE(view_->save_png(path)) << path;
    return path;
  }

  GtkWidget* wait_for_dialog() {
    GtkWidget* d = nullptr;
    EXPECT_TRUE(pump_until([&] { return (d = open_dialog()) != nullptr; })) << "no dialog";
    return d;
  }

  void wait_for_check() {
    ASSERT_TRUE(pump_until([&] { return controller_->busy(); }));
    ASSERT_TRUE(pump_until([&] { return idle(); })) << status();
    flush();
  }

  test::TempDir work_, channel_, game_;
  int schema_ = 2;  // of the channel publish() writes
  std::string report_ = work_.sub("runner-report.txt");
  std::unique_ptr<test::NginxServer> server_;
  UpdateSession session_;
  std::unique_ptr<WindowOperations> ops_;
  std::unique_ptr<GtkLauncherView> view_;
  std::unique_ptr<WindowController> controller_;
};

TEST_F(WindowE2E, InstallAfterConfirmationThenPlayThroughTheRunner) {
  // Slow enough that a screenshot can catch the download.
  serve_release("location /simple/releases/ { limit_rate 96k; }");
  open_window(game_.path());
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(view_->window())), "Orvane 客户端启动器 v2.4.2 [ZU]");
  wait_for_check();

  // Idle with the install offered.
  EXPECT_EQ(label_of(w(Control::kCheckButton)), kTextInstall);
  EXPECT_EQ(status().rfind("状态: 发现正式版更新 v1.0.1-r1（完整客户端, ", 0), 0u) << status();
  EXPECT_EQ(label_of(w(Control::kVersionLabel)), "本地状态: 未安装客户端  |  最新: 正式服 v1.0.1-r1");
  EXPECT_EQ(label_of(w(Control::kGameDirLabel)), "游戏目录: " + game_.path());
  EXPECT_TRUE(sensitive(Control::kCheckButton));
  EXPECT_FALSE(sensitive(Control::kPlayButton)) << "nothing installed yet";
  EXPECT_TRUE(sensitive(Control::kChangeButton));
  EXPECT_NE(text_of(w(Control::kNoticeBox)), kTextNoticeInitial);
  EXPECT_NE(text_of(w(Control::kLogBox)).find("检查完成: 发现正式服新版本"), std::string::npos);
  std::string offered = screenshot("offered");
  EXPECT_TRUE(shown_whole(Control::kStatusLabel)) << "the size and what to press are seen";
  EXPECT_EQ(filled_bar_columns(offered), 0);
  EXPECT_FALSE(play_plate_looks_enabled(offered));

  // The confirmation; Return answers its first button, Yes.
  click(Control::kCheckButton);
  GtkWidget* question = wait_for_dialog();
  ASSERT_TRUE(question);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(question)), kConfirmTitle);
  EXPECT_EQ(dialog_text(question).rfind(kConfirmWithoutClient, 0), 0u) << dialog_text(question);
  press_key(question, GDK_KEY_Return);
  ASSERT_TRUE(pump_until([&] { return open_dialog() == nullptr; })) << "Return did not answer the question";

  // Downloading: buttons off but exit, a moving bar drawn as the model says.
  ASSERT_TRUE(pump_until([&] { return status().rfind("下载: ", 0) == 0 && controller_->bar().shown >= 500; }))
      << status();
  EXPECT_FALSE(sensitive(Control::kCheckButton));
  EXPECT_FALSE(sensitive(Control::kPlayButton));
  EXPECT_FALSE(sensitive(Control::kChangeButton));
  EXPECT_TRUE(sensitive(Control::kExitButton));
  BarSpan bar;
  std::string downloading = screenshot("downloading", &bar);
  EXPECT_TRUE(shown_whole(Control::kStatusLabel)) << status();
  EXPECT_TRUE(shown_whole(Control::kSpeedLabel)) << label_of(w(Control::kSpeedLabel));
  EXPECT_GT(bar.width, 0);
  EXPECT_LT(bar.width, kBarWidth);
  EXPECT_NEAR(filled_bar_columns(downloading), bar.width, 1);

  // Installed and ready to play.
  ASSERT_TRUE(pump_until([&] { return idle(); })) << status();
  flush();
  EXPECT_EQ(status(), kStatusInstalled);
  EXPECT_TRUE(sensitive(Control::kPlayButton));
  EXPECT_TRUE(sensitive(Control::kCheckButton));
  EXPECT_EQ(label_of(w(Control::kCheckButton)), kTextCheck);
  EXPECT_EQ(label_of(w(Control::kVersionLabel)), "本地状态: 本地 v1.0.1-r1·已就绪  |  最新: 正式服 v1.0.1-r1");
  EXPECT_NE(text_of(w(Control::kLogBox)).find(kLogInstalled), std::string::npos);
  EXPECT_TRUE(stdfs::exists(game_.sub("Client.exe")));
  std::string ready = screenshot("ready");
  EXPECT_EQ(filled_bar_columns(ready), kBarWidth);
  EXPECT_TRUE(play_plate_looks_enabled(ready));

  // Play: the runner gets Client.exe in the game directory, and the window ends.
  click(Control::kPlayButton);
  EXPECT_TRUE(view_->closed());
  ASSERT_TRUE(pump_until([&] { return stdfs::exists(report_); }));
  EXPECT_EQ(test::read_text(report_), "cwd=" + game_.path() + "\narg=" + game_.sub("Client.exe") +
                                          "\nKEX_LAUNCH_MODE=launcher\nKEX_INSTALLED_VERSION=1.0.1\n");
}

TEST_F(WindowE2E, CheckAfterANewReleaseOffersAndInstallsTheUpdate) {
  serve_release();
  open_window(game_.path());
  wait_for_check();
  install_offered();
  click(Control::kCheckButton);  // nothing new: a plain check
  wait_for_check();
  EXPECT_EQ(status(), kStatusReady);
  EXPECT_TRUE(sensitive(Control::kPlayButton));

  publish(2);
  click(Control::kCheckButton);
  wait_for_check();
  EXPECT_EQ(label_of(w(Control::kCheckButton)), kTextInstall);
  EXPECT_TRUE(sensitive(Control::kPlayButton)) << "the installed release can still be played";
  click(Control::kCheckButton);
  GtkWidget* question = wait_for_dialog();
  ASSERT_TRUE(question);
  EXPECT_EQ(dialog_text(question).rfind(kConfirmWithClient, 0), 0u) << dialog_text(question);
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_YES);
  ASSERT_TRUE(pump_until([&] { return controller_->busy(); }));
  ASSERT_TRUE(pump_until([&] { return idle(); })) << status();
  flush();
  EXPECT_EQ(status(), kStatusInstalled);
  EXPECT_EQ(label_of(w(Control::kVersionLabel)), "本地状态: 本地 v1.0.2-r2·已就绪  |  最新: 正式服 v1.0.2-r2");
  EXPECT_EQ(test::read_text(game_.sub(".update-result.json")),
            R"({"state":"installed","version":"1.0.2","revision":"r2"})");
}

// The offer of a file-level patch names what the update will download: a large file that
// only moved to another folder costs nothing, and the program package only what the
// download cache lacks of it.
TEST_F(WindowE2E, FileLevelPatchOffersOnlyWhatWillTravel) {
  schema_ = 4;
  serve_release();
  open_window(game_.path());
  wait_for_check();
  install_offered();

  // Release 2 is release 1 with its largest shared file moved.
  namespace stdfs = std::filesystem;
  const std::string from = work_.sub("client1"), to = work_.sub("client2");
  stdfs::copy(from, to, stdfs::copy_options::recursive);
  std::string largest;
  for (const auto& e : stdfs::recursive_directory_iterator(to + "/Data")) {
    if (e.is_regular_file() && (largest.empty() || e.file_size() > stdfs::file_size(largest))) {
      largest = e.path().string();
    }
  }
  ASSERT_FALSE(largest.empty());
  ASSERT_GT(stdfs::file_size(largest), 131072u);
  stdfs::create_directories(to + "/Sound/moved");
  stdfs::rename(largest, to + "/Sound/moved/" + stdfs::path(largest).filename().string());
  publisher::PublishOptions p;
  p.clientDir = to;
  p.channelDir = channel_.path();
  p.version = "1.0.2";
  p.revision = "r2";
  p.chunkSize = 131072;
  p.schema = 4;
  publisher::PublishStats stats;
  std::string err;
  ASSERT_TRUE(publisher::publish_client(p, &stats, &err)) << err;

  click(Control::kCheckButton);
  wait_for_check();
  ASSERT_EQ(label_of(w(Control::kCheckButton)), kTextInstall);
  const ChannelPointer& c = session_.channel;
  const std::string cache = game_.sub(".launcher-cache");
  const int64_t travels =
      package_bytes_to_fetch(cache.c_str(), PACKAGE_NAME_PLATFORM, c.version, c.revision, c.platformPackage);
  char offer[512];
  std::snprintf(offer, sizeof offer, kStatusUpdateOffered, "1.0.2-r2", format_bytes(travels).c_str());
  EXPECT_EQ(status(), offer);
  screenshot("offered-file-level");
  install_offered();
}

TEST_F(WindowE2E, ClosingDuringTheDownloadCancelsAndKeepsTheCache) {
  serve_release("location /simple/releases/ { limit_rate 16k; }");
  open_window(game_.path());
  wait_for_check();
  click(Control::kCheckButton);
  GtkWidget* question = wait_for_dialog();
  ASSERT_TRUE(question);
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_YES);
  ASSERT_TRUE(pump_until([&] { return status().rfind("下载: ", 0) == 0; })) << status();

  // Escape on the window never stops a download: no question, nothing changes.
  press_key(view_->window(), GDK_KEY_Escape);
  flush();
  EXPECT_EQ(open_dialog(), nullptr);
  EXPECT_FALSE(view_->closed());

  // Escape on the close question is a No: the download goes on.
  click(Control::kExitButton);
  GtkWidget* quit = wait_for_dialog();
  ASSERT_TRUE(quit);
  EXPECT_EQ(dialog_text(quit), kConfirmQuit);
  press_key(quit, GDK_KEY_Escape);
  ASSERT_TRUE(pump_until([&] { return open_dialog() == nullptr; })) << "Escape did not cancel the question";
  EXPECT_FALSE(view_->closed());
  EXPECT_TRUE(controller_->busy());

  click(Control::kExitButton);
  quit = wait_for_dialog();
  ASSERT_TRUE(quit);
  gtk_dialog_response(GTK_DIALOG(quit), GTK_RESPONSE_YES);
  pump_until([&] { return open_dialog() == nullptr; });
  if (!view_->closed()) {
    std::string cancelling = screenshot("cancelling");
    EXPECT_EQ(status(), kStatusCancelling);
    EXPECT_FALSE(sensitive(Control::kExitButton));
  }
  ASSERT_TRUE(pump_until([&] { return view_->closed(); }));
  controller_.reset();  // the worker has ended
  EXPECT_FALSE(stdfs::exists(game_.sub("Client.exe")));
  EXPECT_TRUE(stdfs::exists(game_.sub(".launcher-cache"))) << "the download can resume";
}

TEST_F(WindowE2E, KeyboardMovesTheFocusPressesTheFocusedButtonAndEscapeCloses) {
  serve_release();
  open_window(game_.path());
  wait_for_check();  // the install is offered; play is disabled
  GtkWidget* win = view_->window();
  auto focus = [&] { return gtk_window_get_focus(GTK_WINDOW(win)); };
  auto tab_to = [&](Control c) {
    for (int i = 0; i < 12 && focus() != w(c); ++i) {
      press_key(win, GDK_KEY_Tab);
      flush();
    }
    return focus() == w(c);
  };

  // Tab reaches every enabled button and both text boxes, and nothing else.
  std::set<GtkWidget*> reached;
  for (int i = 0; i < 12; ++i) {
    press_key(win, GDK_KEY_Tab);
    flush();
    reached.insert(focus());
  }
  EXPECT_EQ(reached, (std::set<GtkWidget*>{w(Control::kChangeButton), w(Control::kNoticeBox), w(Control::kLogBox),
                                           w(Control::kExitButton), w(Control::kCheckButton)}));

  // The focused button carries a mark that moves with the focus.
  const int exit_x = 428, check_x = 526, y = 504, h = 52;
  ASSERT_TRUE(tab_to(Control::kExitButton));
  std::string on_exit = screenshot("focus-exit");
  ASSERT_TRUE(tab_to(Control::kCheckButton));
  std::string on_check = screenshot("focus-check");
  EXPECT_GT(differing_pixels(on_exit, on_check, exit_x, y, 86, h), 60);
  EXPECT_GT(differing_pixels(on_exit, on_check, check_x, y, 138, h), 60);

  // Return presses the focused button: the offer's confirmation.
  press_key(win, GDK_KEY_Return);
  GtkWidget* question = wait_for_dialog();
  ASSERT_TRUE(question);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(question)), kConfirmTitle);
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_NO);
  ASSERT_TRUE(pump_until([&] { return open_dialog() == nullptr && idle(); }));

  // Escape while nothing runs does what the exit button does.
  press_key(win, GDK_KEY_Escape);
  EXPECT_TRUE(view_->closed());
}

TEST_F(WindowE2E, ChangingTheFolderChecksTheNewOneAndRemembersIt) {
  serve_release();
  test::TempDir other;
  open_window(game_.path());
  wait_for_check();
  click(Control::kChangeButton);
  GtkWidget* chooser = wait_for_dialog();
  ASSERT_TRUE(chooser);
  ASSERT_TRUE(GTK_IS_FILE_CHOOSER(chooser));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), kPickFolderTitle);
  std::string start;
  EXPECT_TRUE(pump_until([&] {  // the chooser reads the folder in the background
    gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    start = f ? f : "";
    g_free(f);
    return start == game_.path();
  })) << "the picker opens at the game folder, not " << start;
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), other.path().c_str());
  pump_until([&] {
    char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    bool there = f && other.path() == f;
    g_free(f);
    return there;
  });
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(label_of(w(Control::kGameDirLabel)), "游戏目录: " + other.path());
  wait_for_check();
  EXPECT_EQ(label_of(w(Control::kCheckButton)), kTextInstall);
  EXPECT_NE(test::read_text(work_.sub("KexLauncher.settings.json")).find(other.path()), std::string::npos);
  EXPECT_STREQ(session_.gameRoot, other.path().c_str());
}

// The window's client area in pixels as the X server has it.
struct Size {
  int w = 0, h = 0;
};
Size client_size(GtkWidget* window) {
  GdkWindow* g = gtk_widget_get_window(window);
  return g ? Size{gdk_window_get_width(g), gdk_window_get_height(g)} : Size{};
}

// Runs the main loop until the window has had time to take a new size.
void settle(GtkWidget* window) {
  gtk_container_check_resize(GTK_CONTAINER(window));
  gdk_display_sync(gdk_display_get_default());
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10000);
  }
}

TEST_F(WindowE2E, LongTextsKeepTheClientAreaAndTheirRectangles) {
  const std::string deep = "/home/player/" + [] {
    std::string p;
    for (int i = 0; i < 30; ++i) p += "很长的目录名称" + std::to_string(i) + "/";
    return p;
  }() + "Orvane";
  const std::string revision = "r" + std::string(90, '7') + "-hotfix-build-20261217";
  struct Case {
    const char* name;
    Control control;
    std::string text;
  };
  const Case cases[] = {
      {"72-character folder", Control::kGameDirLabel,
       "游戏目录: /home/player/Games/Orvane Online Client/official-release/drive-d/x"},
      {"deep folder", Control::kGameDirLabel, "游戏目录: " + deep},
      {"long revisions", Control::kVersionLabel,
       "本地状态: 本地 v1.0.3-" + revision + "·已就绪  |  最新: 正式服 v1.0.4-" + revision},
      {"long status", Control::kStatusLabel, "状态: 更新失败 - " + deep},
      {"long speed", Control::kSpeedLabel, "999.9 MB/s · 约 99999 分 59 秒" + revision},
      {"long notice line", Control::kNoticeBox, "【" + revision + revision + "】\r\n\r\n  • " + deep},
  };
  struct Rect {
    Control control;
    int w, h;
  };
  const Rect labels[] = {{Control::kVersionLabel, 460, 22}, {Control::kGameDirLabel, 352, 18},
                         {Control::kStatusLabel, 270, 22}, {Control::kSpeedLabel, 190, 22}};

  view_ = std::make_unique<GtkLauncherView>();
  view_->show(nullptr);
  for (int round = 0; round < 2; ++round) {  // the second time over a window that had them all
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      view_->set_text(c.control, c.text);
      view_->append_log("[00:00:00] " + deep + "\r\n");
      settle(view_->window());
      Size size = client_size(view_->window());
      EXPECT_EQ(size.w, 924);
      EXPECT_EQ(size.h, 622);
      bool speed_shown = !label_of(w(Control::kSpeedLabel)).empty();
      for (const Rect& r : labels) {
        GtkWidget* label = w(r.control);
        // The status line takes the speed label's width too while that is empty.
        int width = r.control == Control::kStatusLabel && !speed_shown ? 460 : r.w;
        EXPECT_EQ(gtk_widget_get_allocated_width(label), width) << static_cast<int>(r.control);
        EXPECT_EQ(gtk_widget_get_allocated_height(label), r.h) << static_cast<int>(r.control);
      }
    }
  }
  screenshot("long-texts");
}

TEST_F(WindowE2E, LogBoxIsReadOnlyAndKeepsAtMostItsLimit) {
  view_ = std::make_unique<GtkLauncherView>();
  GtkWidget* log = view_->widget(Control::kLogBox);
  EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(log)));
  EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(view_->widget(Control::kNoticeBox))));
  const std::string line = std::string(997, 'x') + "字\r\n";  // 1000 characters
  for (int i = 0; i < 511; ++i) view_->append_log(line);
  view_->append_log("[00:00:00] " + std::string(995, 'y') + "\r\n");  // 1000 of 1008 fit
  view_->append_log(line);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(log));
  EXPECT_EQ(gtk_text_buffer_get_char_count(buffer), 512000);
  std::string text = text_of(log);
  EXPECT_EQ(text.substr(text.size() - 3), "yyy") << "the line is cut off, the next one dropped";
}

TEST_F(WindowE2E, LogFollowsItsEndWithAWholeRowAtTheTop) {
  view_ = std::make_unique<GtkLauncherView>();
  view_->show(nullptr);
  GtkTextView* log = GTK_TEXT_VIEW(w(Control::kLogBox));
  GtkAdjustment* adj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(log));
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(log);
  int lines = 0;
  for (int total : {3, 6, 7, 13, 40}) {  // short of a page, about a page, long; some lines wrap
    for (; lines < total; ++lines) {
      std::string text = "[01:02:03] 第 " + std::to_string(lines) + " 行";
      if (lines % 5 == 4) text += std::string(3, ' ') + std::string(90, 'w');
      view_->append_log(text + "\r\n");
    }
    settle(view_->window());
    SCOPED_TRACE(total);
    int top = static_cast<int>(gtk_adjustment_get_value(adj));
    int page = static_cast<int>(gtk_adjustment_get_page_size(adj));
    GtkTextIter at;
    gtk_text_view_get_iter_at_location(log, &at, 0, top);
    GdkRectangle row;
    gtk_text_view_get_iter_location(log, &at, &row);
    EXPECT_EQ(row.y, top) << "the top row is whole";
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_iter_backward_chars(&end, 3);  // the last line's text, before its line break
    gtk_text_view_get_iter_location(log, &end, &row);
    EXPECT_GE(row.y, top);
    EXPECT_LE(row.y + row.height, top + page) << "the last line is whole";
  }
  screenshot("log-end");
}

TEST_F(WindowE2E, MessageBoxesShowTheirKindsIconAndKeepTheTextOffTheEdge) {
  view_ = std::make_unique<GtkLauncherView>();
  view_->show(nullptr);
  struct Case {
    const char* name;
    std::function<void()> open;
    const char* icon;
  };
  const Case cases[] = {
      {"information", [&] { view_->show_message(kBusyWait, kBusyWaitTitle, MessageIcon::kInformation); },
       "dialog-information"},
      {"warning", [&] { view_->show_message("更新失败", kUpdateFailedTitle, MessageIcon::kWarning); },
       "dialog-warning"},
      {"error", [&] { view_->show_message("存在未完成更新", kLaunchFailedTitle, MessageIcon::kError); },
       "dialog-error"},
      {"question", [&] { view_->ask_yes_no(kConfirmQuit, kConfirmQuitTitle, [](bool) {}); }, "dialog-question"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.open();
    GtkWidget* box = wait_for_dialog();
    ASSERT_TRUE(box);
    settle(box);
    GtkWidget* text_area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
    GList* row = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(text_area)));
    GtkWidget* icon = row ? GTK_WIDGET(row->data) : nullptr;
    g_list_free(row);
    ASSERT_TRUE(icon && GTK_IS_IMAGE(icon)) << "the icon comes first";
    const gchar* name = nullptr;
    gtk_image_get_icon_name(GTK_IMAGE(icon), &name, nullptr);
    EXPECT_STREQ(name, c.icon);
    EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), c.icon));
    EXPECT_TRUE(gtk_widget_get_mapped(icon));
    GList* texts = gtk_container_get_children(GTK_CONTAINER(text_area));
    int x = 0, y = 0;
    ASSERT_TRUE(texts);
    gtk_widget_translate_coordinates(GTK_WIDGET(texts->data), box, 0, 0, &x, &y);
    g_list_free(texts);
    EXPECT_GE(y, 12) << "room above the text";
    save_dialog_png(box, std::string(KEX_SCREENSHOT_DIR) + "/window-box-" + c.name + ".png");
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    pump_until([] { return open_dialog() == nullptr; });
  }
}

TEST_F(WindowE2E, LauncherWithoutADisplaySaysSoAndFails) {
  std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  test::ProgramResult r = test::run_program({KEX_LAUNCHER_BIN}, work_.path());
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kNoDisplay);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kex::ui
