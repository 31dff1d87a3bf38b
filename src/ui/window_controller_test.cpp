/*
 * Tests WindowController by driving it through a scripted FakeOperations and a RecordingView, then
 * asserting on labels, the enabled state of the four buttons, the log, message boxes and yes/no
 * questions. Operations run on workers, so a Gate can hold a check or an update in flight while a
 * test inspects the busy state and then releases it. settle() and view_.run_until() pump the
 * view's queued work until a condition holds. Most tests are tables of rows, and each row resets
 * the session and view, opens a fresh controller and destroys it at the end.
 */
#include "ui/window_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/recording_view_test_support.h"
#include "ui/repair_messages.h"
#include "ui/ui_messages.h"

namespace kex::ui {
namespace {

using test::RecordingView;

// Copies into a fixed C buffer with truncation. Passing the value through "%s" keeps any '%' in it
// from being treated as a format.
void put(char* field, size_t size, const std::string& value) { std::snprintf(field, size, "%s", value.c_str()); }

// What a fake check finds.
struct Offer {
  bool ok = true;
  std::string message;
  bool releaseValid = true;
  bool updateAvailable = false;
  bool exeFound = true;
  bool launcherUpdate = false;
  // The offer shows these as "v1.0.2-r7", and an empty revision gives plain "v1.0.2", as the
  // first-install row checks.
  std::string version = "1.0.2", revision = "r7";
  // 3 << 20 is 3,145,728 bytes, which the status line renders as "3.0 MB".
  int64_t estimate = 3 << 20;
  std::string launcherNotice;
};

// Holds a worker until the test opens it or the session asks to cancel.
class Gate {
 public:
  // Sets the flag under the same mutex that wait() holds, so a waiter can't miss it between its
  // test and its sleep.
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false when cancelled first.
  bool wait(const UpdateSession* s) {
    std::unique_lock<std::mutex> lock(m_);
    // Cancellation is never signalled on cv_, so the loop wakes every 2 ms to poll
    // session_cancel_requested() as well as the flag.
    while (!open_) {
      if (session_cancel_requested(s)) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Each method counts its calls in atomics because worker threads bump them while the test thread
// reads them; the remaining fields script what each call reports.
class FakeOperations : public WindowOperations {
 public:
  int check(UpdateSession* s, char* err, size_t n) override {
    ++checks;
    // The gate's result is ignored here, so a held check goes on to report the offer whether it
    // was opened or cancelled.
    if (checkGate) checkGate->wait(s);
    if (!offer.ok) {
      put(err, n, offer.message);
      return 0;
    }
    // One flag drives both fields, so releaseValid = false models a check that completed without a
    // client release.
    s->channel.checkCompleted = offer.releaseValid;
    s->channel.clientReleaseValid = offer.releaseValid;
    put(s->channel.version, sizeof s->channel.version, offer.version);
    put(s->channel.revision, sizeof s->channel.revision, offer.revision);
    put(s->channel.launcherVersion, sizeof s->channel.launcherVersion, "2.5.0");
    put(s->channel.title, sizeof s->channel.title, "公告");
    s->channel.notes = {"新版本上线"};
    put(s->launcherNotice, sizeof s->launcherNotice, offer.launcherNotice);
    s->clientExeFound = offer.exeFound;
    s->clientUpdateAvailable = offer.updateAvailable;
    // A session with self-update disabled never asks for a launcher update, whatever the offer
    // says. The check-button test relies on this.
    s->launcherUpdateRequired = offer.launcherUpdate && !s->selfUpdateDisabled;
    s->downloadEstimate = offer.estimate;
    return 1;
  }
  int client_update(UpdateSession* s, ProgressCallback progress, void* user, char* err, size_t n) override {
    ++updates;
    // Each scripted stage is reported before the gate wait. This lets start_update() wait until
    // the controller has seen the last stage, and lets the close tests pick the stage in force.
    for (int32_t stage : stages) progress(stage, 1, 2, 0, 50, 1, 2, "步骤", user);
    // Without a gate the update finishes at once. A cancel seen while waiting becomes a failure
    // carrying the cancel message.
    bool finished = updateGate ? updateGate->wait(s) : true;
    if (!finished) {
      put(err, n, "下载已取消，可重试继续");
      return 0;
    }
    if (!updateOk) {
      put(err, n, updateMessage);
      return 0;
    }
    // Success leaves the session as an installed, current client, which the version label then
    // shows as "本地 v1.0.2·已就绪".
    s->clientExeFound = 1;
    put(s->installedVersion, sizeof s->installedVersion, "1.0.2");
    s->clientUpdateAvailable = 0;
    return 1;
  }
  int self_update(UpdateSession*, ProgressCallback progress, void* user, char* err, size_t n) override {
    ++selfUpdates;
    // Stage 4 is one of the stages (4 and 5) in which CloseRuleByStage expects closing not to
    // cancel. selfUpdateOk starts false, so self-updates fail unless a test allows them.
    progress(4, 0, 0, 0, 0, 0, 0, "正在校验并替换启动器…", user);
    if (!selfUpdateOk) put(err, n, selfUpdateMessage);
    return selfUpdateOk ? 1 : 0;
  }
  void quick_damage(const UpdateSession*, VerifyReport* report) override { *report = quick; }
  // Always succeeds after one halfway report and returns the scripted full-check result.
  int verify(UpdateSession*, VerifyReport* report, ProgressCallback progress, void* user, char*, size_t) override {
    ++verifies;
    progress(1, 1, 2, 0, 50, 0, 0, "正在校验本地资源 (1/2)…", user);
    *report = found;
    return 1;
  }
  int repair(UpdateSession*, const VerifyReport& report, ProgressCallback, void*, char* err, size_t n) override {
    ++repairs;
    repaired.clear();
    // Records the paths of the report it was handed. The repair tests can then tell whether the
    // full check's report or the quick pass's was used.
    for (const DamagedFile& d : report.damaged) repaired.push_back(d.path);
    if (!repairOk) put(err, n, "下载共享资源失败");
    return repairOk ? 1 : 0;
  }
  int launcher_dir_writable(char* err, size_t n) override {
    if (!writable) put(err, n, "启动器目录不可写");
    return writable ? 1 : 0;
  }
  void set_game_root(UpdateSession* s, const char* dir) override {
    put(s->gameRoot, sizeof s->gameRoot, dir);
    // Picking a folder forgets any client found in the old one until the next check runs.
    s->clientExeFound = 0;
  }
  void save_game_root(const char* dir) override { saved.push_back(dir); }
  bool launch_game(const UpdateSession*, char* msg, size_t n) override {
    ++launches;
    if (!launchOk) put(msg, n, "存在未完成更新，请先恢复后再启动");
    return launchOk;
  }
  // Time only moves when a test advances clock, so speed, stall and animation results stay
  // deterministic.
  uint64_t now_ms() override { return clock; }

  Offer offer;
  Gate* checkGate = nullptr;
  Gate* updateGate = nullptr;
  std::vector<int32_t> stages;  // reported by the update before it waits
  bool updateOk = true;
  std::string updateMessage;
  bool selfUpdateOk = false;
  std::string selfUpdateMessage;
  bool writable = true;
  bool launchOk = true;
  std::vector<std::string> saved;
  uint64_t clock = 1000;
  VerifyReport quick;  // what the quick pass after a current check finds
  VerifyReport found;  // what the full check finds
  bool repairOk = true;
  std::vector<std::string> repaired;
  std::atomic<int> checks{0}, updates{0}, selfUpdates{0}, launches{0}, verifies{0}, repairs{0};
};

class WindowControllerTest : public testing::Test {
 protected:
  // Every test starts from this root, which the directory label, the confirmation text and the
  // picker's start folder all echo.
  void SetUp() override { put(session_.gameRoot, sizeof session_.gameRoot, "/games/orvane"); }

  void open_window() {
    // The controller is only built here, not run. The first test shows that the automatic check
    // waits until the view drains its queue.
    controller_ = std::make_unique<WindowController>(&session_, &ops_);
    controller_->attach(&view_);
  }
  // Runs until no operation is running and nothing is left to do.
  void settle() {
    // Pumps the view's queued work until no operation runs.
    view_.run_until([&] { return !controller_->busy(); });
  }
  // Starts the window and lets the automatic check finish.
  void open_and_check(const Offer& offer) {
    ops_.offer = offer;
    open_window();
    settle();
  }
  // From an offer through the confirmation to a running update held at its gate.
  void start_update(Gate* gate, std::vector<int32_t> stages = {}) {
    Offer offer;
    offer.updateAvailable = true;
    open_and_check(offer);
    ops_.updateGate = gate;
    ops_.stages = std::move(stages);
    controller_->on_command(Command::kCheckOrInstall);
    // An offered update must ask once for confirmation before anything downloads.
    ASSERT_EQ(view_.questions.size(), 1u);
    view_.answer(true);
    // updates is cumulative across rows, which is why table tests reset it before calling this.
    // With no stages, the last reported stage is expected to stay 0.
    view_.run_until([&] { return ops_.updates == 1 && controller_->last_reported_stage() ==
                                                         (ops_.stages.empty() ? 0 : ops_.stages.back()); });
  }
  bool enabled(Control c) { return view_.enabled[c]; }
  const std::string& text(Control c) { return view_.text[c]; }
  // The buttons as check, play, change, exit; 1 enabled, 0 disabled.
  std::string buttons() {
    std::string out;
    for (Control c : {Control::kCheckButton, Control::kPlayButton, Control::kChangeButton, Control::kExitButton}) {
      // Produces a string such as "0001", which means only Exit is enabled.
      out += enabled(c) ? '1' : '0';
    }
    return out;
  }

  UpdateSession session_;
  FakeOperations ops_;
  RecordingView view_;
  std::unique_ptr<WindowController> controller_;
};

TEST_F(WindowControllerTest, StartShowsTheDirectoryAndChecksOnceTheWindowRuns) {
  Gate gate;
  ops_.checkGate = &gate;
  open_window();
  EXPECT_EQ(text(Control::kGameDirLabel), "游戏目录: /games/orvane");
  EXPECT_EQ(text(Control::kVersionLabel), "本地状态: 未安装客户端");
  EXPECT_FALSE(enabled(Control::kPlayButton));
  EXPECT_FALSE(controller_->busy()) << "the check waits for the loop";

  // Draining runs the posted start, so the check is now in flight and held at the gate.
  view_.drain();
  EXPECT_TRUE(controller_->busy());
  // While checking, only Exit stays usable.
  EXPECT_EQ(buttons(), "0001");
  EXPECT_EQ(text(Control::kStatusLabel), kStatusChecking);
  EXPECT_TRUE(view_.animating);
  EXPECT_TRUE(controller_->bar().indeterminate);
  gate.open();
  settle();
  EXPECT_EQ(ops_.checks, 1);
  ASSERT_FALSE(view_.log.empty());
  EXPECT_EQ(view_.log.front(), kLogConnecting);
}

TEST_F(WindowControllerTest, CheckCompletionByOutcome) {
  struct Row {
    const char* name;
    Offer offer;
    const char* status;
    const char* checkText;
    bool play;
    const char* lastLog;
    bool noticeShown;
  };
  // Builds an Offer from the defaults with one change applied, so each row states only how it
  // differs.
  auto offer = [](auto change) {
    Offer o;
    change(o);
    return o;
  };
  const Row rows[] = {
      {"failure", offer([](Offer& o) { o.ok = false, o.message = "无法连接更新服务器"; }), kStatusCheckFailed, kTextCheck,
       false, "无法连接更新服务器", false},
      {"failure without message", offer([](Offer& o) { o.ok = false; }), kStatusCheckFailed, kTextCheck, false,
       kLogCheckFailed, false},
      {"launcher release only", offer([](Offer& o) { o.releaseValid = false, o.launcherNotice = "请使用新版启动器"; }),
       "请使用新版启动器", kTextCheck, true, kLogConnecting, false},
      {"launcher release only, no client", offer([](Offer& o) { o.releaseValid = false, o.exeFound = false; }),
       kStatusLauncherTooOld, kTextCheck, false, kLogConnecting, false},
      {"update offered", offer([](Offer& o) { o.updateAvailable = true; }),
       "状态: 发现正式版更新 v1.0.2-r7（完整客户端, 3.0 MB），请点击更新", kTextInstall, true, kLogUpdateOffered, true},
      {"first install offered", offer([](Offer& o) { o.updateAvailable = true, o.exeFound = false, o.revision = ""; }),
       "状态: 发现正式版更新 v1.0.2（完整客户端, 3.0 MB），请点击更新", kTextInstall, false, kLogUpdateOffered, true},
      {"client current", offer([](Offer&) {}), kStatusReady, kTextCheck, true, kLogReady, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UpdateSession fresh;
    // A default-constructed session clears clientExeFound and everything the previous row's check
    // wrote. The failure rows depend on that to keep Play disabled.
    session_ = fresh;
    view_.reset();
    ops_.offer = r.offer;
    open_window();
    settle();
    EXPECT_FALSE(controller_->busy());
    EXPECT_EQ(text(Control::kStatusLabel), r.status);
    EXPECT_EQ(text(Control::kCheckButton), r.checkText);
    // Check, Change and Exit are enabled after every outcome. Play follows whether a client
    // exists.
    EXPECT_EQ(buttons(), std::string("1") + (r.play ? "1" : "0") + "11");
    ASSERT_FALSE(view_.log.empty());
    EXPECT_EQ(view_.log.back(), r.lastLog);
    EXPECT_EQ(text(Control::kNoticeBox), r.noticeShown ? "【公告】\r\n\r\n  • 新版本上线\r\n" : kTextNoticeInitial);
    EXPECT_FALSE(view_.animating);
    EXPECT_EQ(view_.bar.width, 0) << "the bar is empty after a check";
    EXPECT_EQ(ops_.selfUpdates, 0);
    // Destroys the controller before the next row replaces the session it points at.
    controller_.reset();
  }
}

TEST_F(WindowControllerTest, NewLauncherReplacesItselfAndTheWindowEnds) {
  Offer offer;
  offer.launcherUpdate = true;
  ops_.selfUpdateOk = true;
  open_and_check(offer);
  EXPECT_EQ(ops_.selfUpdates, 1);
  EXPECT_TRUE(view_.is_closed());
  // The launcher version comes from the channel's launcherVersion, which the fake always sets to
  // 2.5.0.
  EXPECT_NE(std::find(view_.log.begin(), view_.log.end(), "状态: 发现启动器新版本 v2.5.0，正在自动更新并重启…"),
            view_.log.end());
}

TEST_F(WindowControllerTest, FailedSelfUpdateShowsTheOfferAgainOnlyAfterTheNextCheck) {
  struct Row {
    bool updateAvailable;
    std::string message;
    const char* status;
    const char* checkText;
  };
  const Row rows[] = {
      {true, "启动器包校验失败", "状态: 启动器自动更新未完成 - 启动器包校验失败", kTextInstall},
      {false, "", "状态: 启动器自动更新未完成 - 已取消", kTextCheck},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    session_ = UpdateSession();
    view_.reset();
    Offer offer;
    offer.launcherUpdate = true;
    offer.updateAvailable = r.updateAvailable;
    ops_.selfUpdateMessage = r.message;
    open_and_check(offer);
    EXPECT_FALSE(view_.is_closed());
    EXPECT_EQ(text(Control::kStatusLabel), r.status);
    EXPECT_EQ(view_.log.back(), r.status);
    EXPECT_EQ(text(Control::kCheckButton), r.checkText);
    EXPECT_EQ(buttons(), "1111");
    // A failed self-update clears the requirement, so the window falls back to the client offer
    // instead of retrying.
    EXPECT_EQ(session_.launcherUpdateRequired, 0);
    EXPECT_EQ(text(Control::kNoticeBox), kTextNoticeInitial);
    controller_.reset();
  }
}

TEST_F(WindowControllerTest, ReadOnlyLauncherDirectorySkipsTheSelfUpdate) {
  Offer offer;
  offer.launcherUpdate = true;
  offer.updateAvailable = true;
  // Without a writable directory the self-update is skipped and the client offer is shown as the
  // last log line.
  ops_.writable = false;
  open_and_check(offer);
  EXPECT_EQ(ops_.selfUpdates, 0);
  EXPECT_NE(std::find(view_.log.begin(), view_.log.end(), "启动器目录不可写"), view_.log.end());
  EXPECT_EQ(text(Control::kCheckButton), kTextInstall);
  EXPECT_EQ(view_.log.back(), kLogUpdateOffered);
}

TEST_F(WindowControllerTest, CheckButtonWithoutOfferChecksAgainAndAllowsTheSelfUpdate) {
  session_.selfUpdateDisabled = 1;
  Offer offer;
  offer.ok = false;
  open_and_check(offer);
  controller_->on_command(Command::kCheckOrInstall);
  // The flag is cleared as soon as the command runs, before the new check finishes.
  EXPECT_EQ(session_.selfUpdateDisabled, 0);
  settle();
  EXPECT_EQ(ops_.checks, 2);
  EXPECT_TRUE(view_.questions.empty());
}

TEST_F(WindowControllerTest, ConfirmedInstallRunsAndEnablesPlay) {
  Gate gate;
  start_update(&gate);
  EXPECT_TRUE(controller_->busy());
  EXPECT_EQ(buttons(), "0001");
  EXPECT_EQ(text(Control::kStatusLabel), kStatusPreparing);
  // Before any progress arrives, the bar sweeps instead of showing a fraction.
  EXPECT_TRUE(controller_->bar().indeterminate);
  gate.open();
  settle();
  EXPECT_EQ(text(Control::kStatusLabel), kStatusInstalled);
  EXPECT_EQ(text(Control::kCheckButton), kTextCheck);
  EXPECT_EQ(buttons(), "1111");
  EXPECT_EQ(text(Control::kVersionLabel), "本地状态: 本地 v1.0.2·已就绪  |  最新: 正式服 v1.0.2-r7");
  // A finished install leaves the bar full instead of empty, unlike a finished check.
  EXPECT_EQ(view_.bar.width, kBarWidth);
  EXPECT_EQ(view_.log.back(), kLogInstalled);
  EXPECT_NE(std::find(view_.log.begin(), view_.log.end(), kLogUpdateStarted), view_.log.end());
  EXPECT_TRUE(view_.boxes.empty());
}

TEST_F(WindowControllerTest, ConfirmationNamesTheDirectoryAndNoKeepsTheOffer) {
  Offer offer;
  offer.updateAvailable = true;
  offer.exeFound = false;
  open_and_check(offer);
  controller_->on_command(Command::kCheckOrInstall);
  ASSERT_EQ(view_.questions.size(), 1u);
  EXPECT_EQ(view_.questions[0].title, kConfirmTitle);
  // rfind(prefix, 0) == 0 tests that the text starts with the prefix.
  EXPECT_EQ(view_.questions[0].text.rfind(kConfirmWithoutClient, 0), 0u);
  EXPECT_NE(view_.questions[0].text.find("安装目录:\n/games/orvane\n"), std::string::npos);
  // Holding the busy state while the question is open keeps other commands from starting
  // underneath it.
  EXPECT_TRUE(controller_->busy()) << "nothing else may start while the question is open";
  view_.answer(false);
  view_.drain();
  EXPECT_FALSE(controller_->busy());
  EXPECT_EQ(ops_.updates, 0);
  EXPECT_EQ(text(Control::kStatusLabel), kStatusUpdateDeclined);
  EXPECT_EQ(view_.log.back(), kLogUpdateDeclined);
  EXPECT_EQ(text(Control::kCheckButton), kTextInstall);
  // A declined first install keeps Play disabled because no client executable was found.
  EXPECT_EQ(buttons(), "1011");
}

TEST_F(WindowControllerTest, FailedInstallWarnsAndKeepsTheOffer) {
  struct Row {
    std::string message;
    const char *status, *box;
  };
  const Row rows[] = {
      {"磁盘空间不足", "状态: 更新失败 - 磁盘空间不足", "磁盘空间不足"},
      {"", "状态: 更新失败 - 未知错误", "更新失败"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    session_ = UpdateSession();
    view_.reset();
    ops_.updates = 0;
    ops_.updateOk = false;
    ops_.updateMessage = r.message;
    // With no gate the update fails straight away, and settle() then waits for the failure to
    // reach the view.
    start_update(nullptr);
    settle();
    EXPECT_EQ(text(Control::kStatusLabel), r.status);
    EXPECT_EQ(view_.log.back(), r.status);
    ASSERT_EQ(view_.boxes.size(), 1u);
    EXPECT_EQ(view_.boxes[0].text, r.box);
    EXPECT_EQ(view_.boxes[0].title, kUpdateFailedTitle);
    EXPECT_EQ(view_.boxes[0].icon, MessageIcon::kWarning);
    EXPECT_EQ(text(Control::kCheckButton), kTextInstall);
    EXPECT_EQ(buttons(), "1011");
    EXPECT_EQ(view_.bar.width, 0);
    controller_.reset();
  }
}

// A current release whose files the quick pass finds changed is offered for repair; the
// offer and the check button's menu both read every file first and ask before anything is
// downloaded.
TEST_F(WindowControllerTest, RepairIsOfferedCheckedAndConfirmedBeforeItDownloads) {
  // Two damaged files of 1 MiB and 2 MiB total 3 << 20 bytes. The quick pass reports that as "2 个
  // ... 3.0 MB", while the full check finds only one file of 1.0 MB.
  const VerifyReport two{{{"Data/a.pak", 1 << 20}, {"Data/b.pak", 2 << 20}}, 3 << 20};
  const VerifyReport one{{{"Data/a.pak", 1 << 20}}, 1 << 20};
  struct Row {
    const char* name;
    VerifyReport quick, found;
    Command command;
    int answer;  // -1: no question expected
    const char *status, *button;
    int repairs;
  };
  const Row rows[] = {
      {"offer accepted", two, one, Command::kCheckOrInstall, 1, kStatusRepaired, kTextCheck, 1},
      {"offer declined", two, one, Command::kCheckOrInstall, 0, kStatusRepairDeclined, kTextRepair, 0},
      {"menu on an intact client", {}, {}, Command::kVerifyAndRepair, -1, kStatusVerifiedIntact, kTextCheck, 0},
      {"menu finds damage the quick pass cannot", {}, one, Command::kVerifyAndRepair, 1, kStatusRepaired, kTextCheck,
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    session_ = UpdateSession();
    view_.reset();
    ops_.verifies = 0;
    ops_.repairs = 0;
    ops_.quick = r.quick;
    ops_.found = r.found;
    open_and_check(Offer{});
    // A report that the quick pass finds damaged turns the current client into a repair offer
    // right after the check.
    if (!r.quick.damaged.empty()) {
      EXPECT_EQ(text(Control::kStatusLabel), "状态: 发现 2 个客户端文件已损坏，修复需下载 3.0 MB，请点击修复");
      EXPECT_EQ(text(Control::kCheckButton), kTextRepair);
      EXPECT_EQ(buttons(), "1111");
    } else {
      EXPECT_EQ(text(Control::kStatusLabel), kStatusReady);
    }
    controller_->on_command(r.command);
    // Stops either when the operation ends with nothing to ask or when the repair question
    // appears, whichever comes first.
    view_.run_until([&] { return !controller_->busy() || !view_.questions.empty(); });
    EXPECT_EQ(ops_.verifies, 1);
    EXPECT_EQ(ops_.repairs, 0) << "downloaded before the player agreed";
    if (r.answer < 0) {
      EXPECT_TRUE(view_.questions.empty());
    } else {
      ASSERT_EQ(view_.questions.size(), 1u);
      EXPECT_EQ(view_.questions[0].title, kConfirmRepairTitle);
      // The full check's count and bytes, not the quick pass's.
      EXPECT_EQ(view_.questions[0].text.rfind("发现 1 个客户端文件损坏或缺失", 0), 0u) << view_.questions[0].text;
      // The question quotes the full check's 1 << 20 bytes, "1.0 MB", not the quick pass's 3.0 MB.
      EXPECT_NE(view_.questions[0].text.find("下载大小: 1.0 MB\n安装目录:\n"), std::string::npos);
      view_.answer(r.answer == 1);
    }
    settle();
    EXPECT_EQ(ops_.repairs, r.repairs);
    if (r.repairs) {
      EXPECT_EQ(ops_.repaired, std::vector<std::string>{"Data/a.pak"});
    }
    EXPECT_EQ(text(Control::kStatusLabel), r.status);
    EXPECT_EQ(text(Control::kCheckButton), r.button);
    EXPECT_EQ(buttons(), "1111");
    controller_.reset();
  }
}

TEST_F(WindowControllerTest, FailedRepairWarnsAndKeepsTheOffer) {
  ops_.quick = VerifyReport{{{"Data/a.pak", 1 << 20}}, 1 << 20};
  ops_.found = ops_.quick;
  ops_.repairOk = false;
  open_and_check(Offer{});
  controller_->on_command(Command::kCheckOrInstall);
  view_.run_until([&] { return !view_.questions.empty(); });
  view_.answer(true);
  settle();
  EXPECT_EQ(ops_.repairs, 1);
  EXPECT_EQ(text(Control::kStatusLabel), "状态: 修复失败 - 下载共享资源失败");
  ASSERT_EQ(view_.boxes.size(), 1u);
  EXPECT_EQ(view_.boxes[0].icon, MessageIcon::kWarning);
  EXPECT_EQ(text(Control::kCheckButton), kTextRepair);
  EXPECT_EQ(buttons(), "1111");
}

TEST_F(WindowControllerTest, CloseRuleByStage) {
  struct Row {
    int32_t stage;
    bool cancels;
  };
  // Stages 4 and 5 are protected, and closing there only warns. Every other stage is cancelled by
  // a confirmed close.
  const Row rows[] = {{1, true}, {2, true}, {3, true}, {4, false}, {5, false}, {6, true}, {7, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE("stage " + std::to_string(r.stage));
    session_ = UpdateSession();
    view_.reset();
    ops_.updates = 0;
    Gate gate;
    start_update(&gate, {r.stage});
    // A close request during an operation always asks first, whatever the stage.
    controller_->on_close_request();
    ASSERT_EQ(view_.questions.size(), 1u);
    EXPECT_EQ(view_.questions[0].text, kConfirmQuit);
    EXPECT_EQ(view_.questions[0].title, kConfirmQuitTitle);
    view_.answer(true);
    if (r.cancels) {
      EXPECT_TRUE(session_cancel_requested(&session_));
      EXPECT_EQ(text(Control::kStatusLabel), kStatusCancelling);
      // Once cancelling, every button is disabled, Exit included.
      EXPECT_EQ(buttons(), "0000");
      // Simulates a progress report that was already on its way from the worker when the stop was
      // requested.
      WindowController::window_progress(2, 1, 4, 0, 25, 0, 0, "正在下载", controller_.get());
      view_.drain();
      EXPECT_EQ(text(Control::kStatusLabel), kStatusCancelling) << "a late report must not hide the stop";
      // Gate::wait sees the cancel request, returns false, and the update fails with the cancel
      // message.
      settle();  // the update sees the request and gives up
      EXPECT_TRUE(view_.is_closed());
      EXPECT_TRUE(view_.boxes.empty()) << "a cancelled update closes without a word";
    } else {
      EXPECT_FALSE(session_cancel_requested(&session_));
      ASSERT_EQ(view_.boxes.size(), 1u);
      // A protected stage explains why it can't stop, and the update then runs to its normal end.
      EXPECT_EQ(view_.boxes[0].text, kInstallProtected);
      EXPECT_EQ(view_.boxes[0].title, kInstallProtectedTitle);
      gate.open();
      settle();
      EXPECT_FALSE(view_.is_closed());
      EXPECT_EQ(text(Control::kStatusLabel), kStatusInstalled);
    }
    controller_.reset();
  }
}

TEST_F(WindowControllerTest, ClosingWhileIdleOrAfterNo) {
  open_and_check(Offer());
  Gate gate;
  ops_.checkGate = &gate;
  // With nothing offered, the check button starts a new check instead of asking to install.
  controller_->on_command(Command::kCheckOrInstall);  // nothing offered: a new check
  ASSERT_TRUE(controller_->busy());
  // Exit during an operation asks the same question as the close request.
  controller_->on_command(Command::kExit);
  view_.answer(false);
  EXPECT_FALSE(view_.is_closed());
  EXPECT_FALSE(session_cancel_requested(&session_));

  // Yes during a check: the check is not interrupted, the window closes when it ends.
  controller_->on_close_request();
  view_.answer(true);
  EXPECT_FALSE(view_.is_closed());
  gate.open();
  settle();
  EXPECT_TRUE(view_.is_closed());
  // Only one close happens although Yes was answered before the check ended.
  EXPECT_EQ(view_.closes, 1);

  // Idle: closes at once.
  view_.reset();
  controller_ = std::make_unique<WindowController>(&session_, &ops_);
  controller_->attach(&view_);
  // This automatic check passes straight through because the same gate is already open.
  settle();
  controller_->on_close_request();
  EXPECT_TRUE(view_.is_closed());
  EXPECT_TRUE(view_.questions.empty());
}

TEST_F(WindowControllerTest, EscapeClosesOnlyWhileIdle) {
  Gate gate;
  start_update(&gate, {2});
  // A key press while busy is ignored outright, with no question and no cancel.
  controller_->on_command(Command::kEscape);
  EXPECT_TRUE(view_.questions.empty()) << "a key press must not ask to stop a download";
  EXPECT_FALSE(view_.is_closed());
  EXPECT_FALSE(session_cancel_requested(&session_));
  gate.open();
  settle();
  controller_->on_command(Command::kEscape);
  EXPECT_TRUE(view_.is_closed());
}

TEST_F(WindowControllerTest, YesAfterTheOperationEndedClosesTheWindow) {
  Gate gate;
  start_update(&gate, {2});
  controller_->on_close_request();
  gate.open();
  // A question still open when the operation ends is answered against an idle window, so Yes
  // closes at once.
  settle();  // the update finishes while the question is open
  ASSERT_EQ(view_.questions.size(), 1u);
  view_.answer(true);
  EXPECT_TRUE(view_.is_closed());
}

TEST_F(WindowControllerTest, FolderChange) {
  Gate gate;
  ops_.checkGate = &gate;
  open_window();
  view_.drain();
  controller_->on_command(Command::kChangeFolder);  // during the check
  ASSERT_EQ(view_.boxes.size(), 1u);
  EXPECT_EQ(view_.boxes[0].text, kBusyWait);
  EXPECT_EQ(view_.boxes[0].title, kBusyWaitTitle);
  // The picker is a callback that stays empty, which shows that no folder picker was opened while
  // busy.
  EXPECT_FALSE(view_.picker);
  gate.open();
  settle();

  ops_.checkGate = nullptr;
  controller_->on_command(Command::kChangeFolder);
  ASSERT_TRUE(view_.picker);
  EXPECT_EQ(view_.pickTitle, kPickFolderTitle);
  EXPECT_EQ(view_.pickStart, "/games/orvane") << "the picker opens at the current folder";
  // Choosing a folder updates the label, saves the folder and starts a new check at once.
  view_.picker("/games/new");
  EXPECT_EQ(text(Control::kGameDirLabel), "游戏目录: /games/new");
  EXPECT_EQ(ops_.saved, std::vector<std::string>{"/games/new"});
  EXPECT_TRUE(controller_->busy()) << "a new check started";
  settle();
  EXPECT_EQ(ops_.checks, 2);
  EXPECT_STREQ(session_.gameRoot, "/games/new");
}

TEST_F(WindowControllerTest, PlayLaunchesAndEndsOrShowsWhy) {
  open_and_check(Offer());
  ops_.launchOk = false;
  controller_->on_command(Command::kPlay);
  ASSERT_EQ(view_.boxes.size(), 1u);
  EXPECT_EQ(view_.boxes[0].text, "存在未完成更新，请先恢复后再启动");
  EXPECT_EQ(view_.boxes[0].title, kLaunchFailedTitle);
  // A failed launch uses the error icon, while failed updates and repairs warn.
  EXPECT_EQ(view_.boxes[0].icon, MessageIcon::kError);
  EXPECT_FALSE(view_.is_closed());
  ops_.launchOk = true;
  controller_->on_command(Command::kPlay);
  EXPECT_TRUE(view_.is_closed());
  EXPECT_EQ(ops_.launches, 2);
}

TEST_F(WindowControllerTest, ReportsDriveStatusSpeedBarAndAThrottledLog) {
  Gate gate;
  start_update(&gate);
  auto report = [&](int32_t stage, int64_t done, int64_t total, double speed, double percent, const char* t) {
    WindowController::window_progress(stage, done, total, speed, percent, 0, 0, t, controller_.get());
    view_.drain();
  };
  size_t logged = view_.log.size();
  report(1, 1, 3, 0, 33.3, "正在索引本地资源 (1/3)…");
  EXPECT_EQ(text(Control::kStatusLabel), "正在索引本地资源 (1/3)… (33.3%)");
  // Indexing fills the first tenth of the bar, so 33.3% of it gives a target of 333.
  EXPECT_EQ(controller_->bar().target, 333) << "indexing has the first tenth of the bar";
  report(2, 1 << 20, 4 << 20, 20480, 25, "正在下载");
  EXPECT_EQ(text(Control::kStatusLabel), "下载: 1.0 MB / 4.0 MB (25.0%)");
  // 3 MiB remain at 20,480 B/s, which is 3,145,728 / 20,480 = 153.6 s, shown as 2 min 34 s.
  EXPECT_EQ(text(Control::kSpeedLabel), "20 KB/s · 约 2 分 34 秒");
  // The log throttles download reports to one line per 20% step: 25% and 50% log, while 30% and
  // the repeated 50% don't.
  report(2, 1 << 20, 4 << 20, 20480, 30, "正在下载");  // same 20 % step: no new log line
  report(2, 0, 0, 0, 0, "");
  EXPECT_FALSE(controller_->bar().indeterminate) << "a measured bar does not go back to sweeping";
  // A report with no numbers keeps the bar at the target set by the 30% download report.
  EXPECT_EQ(controller_->bar().target, 3100);
  EXPECT_EQ(text(Control::kStatusLabel), "下载: 1.0 MB / 4.0 MB (30.0%)") << "an empty text keeps the line";
  // Bytes that stop coming are a stall, not a connection being made.
  report(2, 2 << 20, 4 << 20, 20480, 50, "正在下载");
  // The tick makes the controller read the advanced clock before a zero-speed report, which then
  // shows as a 4-second stall.
  ops_.clock += 4000;
  controller_->on_animation_tick();  // the bar's clock follows
  report(2, 2 << 20, 4 << 20, 0, 50, "正在下载");
  EXPECT_EQ(text(Control::kSpeedLabel), "传输停滞 4 秒");
  report(5, 1, 2, 0, 50, "Data/a.map");
  EXPECT_EQ(text(Control::kSpeedLabel), "");
  EXPECT_EQ(controller_->last_reported_stage(), 5);
  std::vector<std::string> added(view_.log.begin() + static_cast<long>(logged), view_.log.end());
  // The empty report, the 30% report and the stalled repeat added no log lines.
  EXPECT_EQ(added, (std::vector<std::string>{"正在索引本地资源 (1/3)…", "正在下载", "正在下载", "Data/a.map"}));

  // A download report after the install began does not pull the bar back; the timer
  // glides it forward while busy and parks it once nothing runs.
  report(2, 3 << 20, 4 << 20, 0, 75, "正在下载");
  // The 9000 target set by the stage 5 report stays, because a download report at 75% can't lower
  // it.
  EXPECT_EQ(controller_->bar().target, 9000);
  double before = controller_->bar().shown;
  ops_.clock += 33;
  controller_->on_animation_tick();
  EXPECT_GT(controller_->bar().shown, before);
  EXPECT_LT(controller_->bar().shown, 9000);
  gate.open();
  settle();
  // Forces the flag on so the tick can be seen to stop animating once nothing is running.
  view_.animating = true;
  controller_->on_animation_tick();
  EXPECT_FALSE(view_.animating);
}

}  // namespace
}  // namespace kex::ui
