/*
 * Runs the launcher window's operations, each in one worker thread so the window stays responsive.
 * A button or the automatic check takes the busy flag, locks the controls and starts a worker that
 * calls one WindowOperations method. The worker posts its result to the UI thread, where an
 * on_*_done handler joins the worker, restores the controls with settle_controls and chooses the
 * next status and button text. Progress comes back from workers through window_progress, which
 * posts a copy to apply_report and throttles log lines. damage_ carries what the check found
 * damaged into the repair offer. Closing during cancellable stages stops the operation and closes
 * once its handler runs.
 */
#include "ui/window_controller.h"

#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "net/rate_limit.h"
#include "ui/repair_messages.h"
#include "ui/ui_messages.h"
#include "ui/window_texts.h"

namespace kex::ui {

// Only stores the pointers; view_ stays null until attach, so no other member may run before it.
WindowController::WindowController(UpdateSession* s, WindowOperations* ops) : s_(s), ops_(ops) {}

WindowController::~WindowController() {
  // A std::thread that is still joinable when destroyed calls std::terminate. Workers also capture
  // this and post through view_, so they must end before the members go.
  if (worker_.joinable()) {
    session_set_cancel(s_, true);
    worker_.join();
  }
}

void WindowController::attach(View* view) {
  view_ = view;
  // Play stays off until a finished check shows whether the client can start.
  view_->set_enabled(Control::kPlayButton, false);
  set_text(Control::kGameDirLabel, game_dir_text(*s_));
  version_label_refresh();
  // Check once the window is on screen, not while it is being built.
  view_->post([this] { start_check(); });
}

// ---- helpers -------------------------------------------------------------------------

void WindowController::set_text(Control c, const std::string& text) { view_->set_text(c, shown_text(text)); }

void WindowController::show_box(const std::string& text, const std::string& title, MessageIcon icon) {
  view_->show_message(shown_text(text), shown_text(title), icon);
}

void WindowController::version_label_refresh() { set_text(Control::kVersionLabel, version_label_text(*s_)); }

// Resets the run bar, the transfer watch and the log throttle, so a new operation does not inherit
// levels, speeds or throttled stages from the last one. The throttle is locked because
// window_progress reads it on the worker thread.
void WindowController::bar_begin_busy_now() {
  bar_begin_busy(&bar_, ops_->now_ms());
  runBar_.reset();
  transfer_.reset();
  {
    std::lock_guard<std::mutex> lock(throttleMutex_);
    throttle_.reset();
  }
  view_->start_animation();
  view_->repaint_bar(bar_fill_span(bar_));
}

// Also stops the animation, so the bar holds the given level instead of moving on each tick.
void WindowController::bar_reset(int32_t level) {
  bar_reset_to(&bar_, level);
  view_->stop_animation();
  view_->repaint_bar(bar_fill_span(bar_));
}

void WindowController::bar_done() {
  bar_complete(&bar_);
  view_->repaint_bar(bar_fill_span(bar_));
}

// The time is taken on the calling thread, so a worker's line carries the moment it was written.
// The append is posted because only the UI thread may touch the view.
void WindowController::log_line(const std::string& text) {
  std::string line = format_log_line(std::time(nullptr), text.c_str());
  view_->post([this, line] { view_->append_log(line); });
}

// Compare-and-swap from 0 to 1: exactly one caller wins, and a second click while the flag is 1
// returns false and starts nothing.
bool WindowController::try_take_busy() {
  int32_t expected = 0;
  return busy_.compare_exchange_strong(expected, 1);
}

// The std::thread constructor throws std::system_error when no thread can be created. Busy stays
// taken then; each caller posts its failure handler, whose finish_worker gives it back.
bool WindowController::start_worker(std::function<void()> body) {
  try {
    worker_ = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void WindowController::finish_worker() {
  // Must come before the next start_worker: assigning over a joinable std::thread terminates the
  // program. The worker's last step is its post, so this join returns almost at once.
  if (worker_.joinable()) worker_.join();
  busy_.exchange(0);
}

// ---- the check -----------------------------------------------------------------------

void WindowController::start_check() {
  // Returns quietly when an operation or open question already holds busy.
  if (!try_take_busy()) return;
  view_->set_enabled(Control::kCheckButton, false);
  view_->set_enabled(Control::kPlayButton, false);
  bar_begin_busy_now();
  set_text(Control::kStatusLabel, kStatusChecking);
  set_text(Control::kSpeedLabel, "");
  view_->set_enabled(Control::kChangeButton, false);
  bool started = start_worker([this] {
    log_line(kLogConnecting);
    char err[512] = {};
    bool ok = ops_->check(s_, err, sizeof err) != 0;
    std::string message = ok ? std::string() : std::string(err);
    // A current release may still have lost files since it was installed.
    VerifyReport damage;
    // The quick damage pass runs only after a successful check of a valid release, with neither a
    // client nor a launcher update pending. An empty damage report therefore also stands for "not
    // looked".
    if (ok && s_->channel.clientReleaseValid && !s_->clientUpdateAvailable && !s_->launcherUpdateRequired) {
      ops_->quick_damage(s_, &damage);
    }
    // The report is copied into the posted call, so damage_ is written only on the UI thread.
    view_->post([this, ok, message, damage] {
      damage_ = damage;
      on_check_done(ok, message);
    });
  });
  // Even without a thread, the handler runs, so busy is released and the controls come back.
  if (!started) view_->post([this] { on_check_done(false, kNoCheckThread); });
}

// What every finished operation leaves: the bar at its final width, no speed, the folder
// and check buttons usable again. True when the window was waiting for this to close, in
// which case it is closing now and the caller shows nothing more.
bool WindowController::settle_controls(int32_t bar) {
  bar_reset(bar);
  set_text(Control::kSpeedLabel, "");
  view_->set_enabled(Control::kChangeButton, true);
  view_->set_enabled(Control::kCheckButton, true);
  // Set by close_confirmed after the player agreed to quit mid-operation.
  if (!quitWhenIdle_) return false;
  view_->close();
  return true;
}

void WindowController::on_check_done(bool ok, const std::string& message) {
  // finish_worker releases busy before anything below may take it again.
  finish_worker();
  if (settle_controls(0)) return;
  version_label_refresh();
  if (!ok) {
    set_text(Control::kStatusLabel, kStatusCheckFailed);
    log_line(message.empty() ? kLogCheckFailed : message);
    return;
  }

  if (s_->launcherUpdateRequired) {
    char err[256] = {};
    // The launcher update goes first. When it cannot be written, the check falls through to the
    // client part below.
    if (!ops_->launcher_dir_writable(err, sizeof err)) {
      // Nowhere to put the new program: say why and carry on with the client part.
      if (err[0]) log_line(err);
      set_text(Control::kStatusLabel, err);
    } else {
      // busy was released a moment ago by finish_worker, so this normally succeeds.
      if (!try_take_busy()) return;
      view_->set_enabled(Control::kCheckButton, false);
      view_->set_enabled(Control::kPlayButton, false);
      view_->set_enabled(Control::kChangeButton, false);
      bar_begin_busy_now();
      std::string status = format_capped(256, kStatusSelfUpdating, s_->channel.launcherVersion);
      set_text(Control::kStatusLabel, status);
      set_text(Control::kSpeedLabel, "");
      log_line(status);
      bool started = start_worker([this] {
        // Clears any cancel flag left by an earlier quit request or the destructor, so the new
        // operation is not stopped at once.
        session_set_cancel(s_, false);
        char buf[512] = {};
        // Progress goes through window_progress with this controller as userData.
        bool done = ops_->self_update(s_, &WindowController::window_progress, this, buf, sizeof buf) != 0;
        std::string text = done ? std::string() : std::string(buf);
        view_->post([this, done, text] { on_self_update_done(done, text); });
      });
      if (!started) view_->post([this] { on_self_update_done(false, kNoSelfUpdateThread); });
      return;
    }
  }

  // No valid client release for this launcher: the session's own notice is preferred when it is
  // not empty.
  if (!s_->channel.clientReleaseValid) {
    set_text(Control::kStatusLabel, s_->launcherNotice[0] ? s_->launcherNotice : kStatusLauncherTooOld);
    set_text(Control::kCheckButton, kTextCheck);
    view_->set_enabled(Control::kPlayButton, s_->clientExeFound != 0);
    return;
  }

  set_text(Control::kNoticeBox, notice_text(s_->channel));
  if (s_->locateNotice[0]) log_line(s_->locateNotice);

  // The order of the branches decides the offer. A client update wins over a repair, so with both
  // true the button says Install. check_or_install also skips repair while an update is available.
  if (s_->clientUpdateAvailable) {
    std::string size = format_bytes(s_->downloadEstimate);
    std::string label = release_label(s_->channel.version, s_->channel.revision);
    set_text(Control::kStatusLabel, format_capped(512, kStatusUpdateOffered, label.c_str(), size.c_str()));
    set_text(Control::kCheckButton, kTextInstall);
    log_line(kLogUpdateOffered);
    view_->set_enabled(Control::kPlayButton, s_->clientExeFound != 0);
  } else if (!damage_.damaged.empty()) {
    show_repair_offer();
    log_line(kLogRepairOffered);
    view_->set_enabled(Control::kPlayButton, s_->clientExeFound != 0);
  } else {
    set_text(Control::kStatusLabel, kStatusReady);
    set_text(Control::kCheckButton, kTextCheck);
    bar_done();
    view_->set_enabled(Control::kPlayButton, true);
    log_line(kLogReady);
  }
}

// Long work on the worker: nothing else may be started until it ends.
void WindowController::lock_controls_for_work(const char* status) {
  view_->set_enabled(Control::kCheckButton, false);
  view_->set_enabled(Control::kPlayButton, false);
  view_->set_enabled(Control::kChangeButton, false);
  bar_begin_busy_now();
  set_text(Control::kStatusLabel, status);
  set_text(Control::kSpeedLabel, "");
}

// The player said no to a confirmation: the controls come back as they were.
void WindowController::declined(const char* status, const char* log) {
  // Called when the player answers no; the busy flag was taken before the question was asked.
  set_text(Control::kStatusLabel, status);
  log_line(log);
  view_->set_enabled(Control::kCheckButton, true);
  view_->set_enabled(Control::kPlayButton, s_->clientExeFound != 0);
  // No worker was started for the question, so busy is released without a join.
  busy_.exchange(0);
}

// ---- the client update ---------------------------------------------------------------

void WindowController::check_or_install() {
  // The one button means Repair, Check or Install depending on the state left by the last check or
  // verification.
  if (!damage_.damaged.empty() && s_->channel.clientReleaseValid && !s_->clientUpdateAvailable) {
    verify_and_repair();
    return;
  }
  if (!s_->clientUpdateAvailable || !s_->channel.clientReleaseValid) {
    // Nothing offered: check again, and let the launcher update itself this time.
    s_->selfUpdateDisabled = 0;
    start_check();
    return;
  }
  // Busy is held while the confirmation is open, so nothing else starts. declined or
  // on_update_done gives it back.
  if (!try_take_busy()) return;
  view_->ask_yes_no(shown_text(update_confirmation_text(*s_)), kConfirmTitle,
                    [this](bool yes) { install_confirmed(yes); });
}

void WindowController::install_confirmed(bool yes) {
  if (!yes) {
    declined(kStatusUpdateDeclined, kLogUpdateDeclined);
    return;
  }
  lock_controls_for_work(kStatusPreparing);
  bool started = start_worker([this] {
    session_set_cancel(s_, false);
    log_line(kLogUpdateStarted);
    char err[512] = {};
    bool ok = ops_->client_update(s_, &WindowController::window_progress, this, err, sizeof err) != 0;
    std::string message = ok ? std::string() : std::string(err);
    view_->post([this, ok, message] { on_update_done(ok, message); });
  });
  if (!started) view_->post([this] { on_update_done(false, kNoUpdateThread); });
}

void WindowController::on_update_done(bool ok, const std::string& message) {
  finish_worker();
  // Success leaves the bar full, failure leaves it empty. When the window is closing, nothing more
  // is shown.
  if (settle_controls(ok ? kBarFull : 0)) return;
  version_label_refresh();
  if (ok) {
    set_text(Control::kStatusLabel, kStatusInstalled);
    set_text(Control::kCheckButton, kTextCheck);
    bar_done();
    view_->set_enabled(Control::kPlayButton, true);
    log_line(kLogInstalled);
    return;
  }
  // An empty message from the operation falls back to a generic reason, both in the status and in
  // the box.
  std::string status = format_capped(512, kStatusUpdateFailed, message.empty() ? kUpdateFailedUnknown : message.c_str());
  set_text(Control::kStatusLabel, status);
  log_line(status);
  show_box(message.empty() ? kUpdateFailedBox : message, kUpdateFailedTitle, MessageIcon::kWarning);
}

// ---- checking and repairing the installed release ------------------------------------

void WindowController::show_repair_offer() {
  // Count and size both come from damage_, which is the quick pass after a check or the full
  // report after verify.
  std::string size = format_bytes(damage_.fetchBytes);
  set_text(Control::kStatusLabel,
           format_capped(512, kStatusRepairOffered, static_cast<int>(damage_.damaged.size()), size.c_str()));
  set_text(Control::kCheckButton, kTextRepair);
}

// The files are read first; what they need is asked for before anything is downloaded.
void WindowController::verify_and_repair() {
  // Reached from the command directly or from check_or_install when damage is known.
  if (!try_take_busy()) return;
  lock_controls_for_work(kStatusVerifying);
  bool started = start_worker([this] {
    session_set_cancel(s_, false);
    log_line(kLogVerifyStarted);
    char err[512] = {};
    VerifyReport report;
    bool ok = ops_->verify(s_, &report, &WindowController::window_progress, this, err, sizeof err) != 0;
    std::string message = ok ? std::string() : std::string(err);
    view_->post([this, ok, message, report] { on_verify_done(ok, message, report); });
  });
  if (!started) view_->post([this] { on_verify_done(false, kNoRepairThread, VerifyReport{}); });
}

void WindowController::on_verify_done(bool ok, const std::string& message, const VerifyReport& report) {
  finish_worker();
  if (settle_controls(0)) return;
  view_->set_enabled(Control::kPlayButton, s_->clientExeFound != 0);
  if (!ok) {
    std::string status = format_capped(512, kStatusVerifyFailed, message.empty() ? kRepairFailedUnknown : message.c_str());
    set_text(Control::kStatusLabel, status);
    log_line(status);
    return;
  }
  // The full report replaces the quick pass's result, which may have found fewer or more files.
  damage_ = report;
  if (damage_.damaged.empty()) {
    set_text(Control::kStatusLabel, kStatusVerifiedIntact);
    set_text(Control::kCheckButton, kTextCheck);
    bar_done();
    log_line(kLogVerifiedIntact);
    return;
  }
  show_repair_offer();
  // Taken again for the question. If busy is already held, the offer stays on the status line and
  // button without asking.
  if (!try_take_busy()) return;
  std::string size = format_bytes(damage_.fetchBytes);
  // The larger 2048-byte cap leaves room for the game root path in the question.
  view_->ask_yes_no(shown_text(format_capped(2048, kConfirmRepairFormat, static_cast<int>(damage_.damaged.size()),
                                             size.c_str(), s_->gameRoot)),
                    kConfirmRepairTitle, [this](bool yes) { repair_confirmed(yes); });
}

void WindowController::repair_confirmed(bool yes) {
  if (!yes) {
    declined(kStatusRepairDeclined, kLogRepairDeclined);
    return;
  }
  lock_controls_for_work(kStatusRepairing);
  // The worker gets its own copy of the report, so damage_ is read and written only on the UI
  // thread.
  VerifyReport report = damage_;
  bool started = start_worker([this, report] {
    session_set_cancel(s_, false);
    char err[512] = {};
    bool ok = ops_->repair(s_, report, &WindowController::window_progress, this, err, sizeof err) != 0;
    std::string message = ok ? std::string() : std::string(err);
    view_->post([this, ok, message] { on_repair_done(ok, message); });
  });
  if (!started) view_->post([this] { on_repair_done(false, kNoRepairThread); });
}

void WindowController::on_repair_done(bool ok, const std::string& message) {
  finish_worker();
  if (settle_controls(ok ? kBarFull : 0)) return;
  version_label_refresh();
  if (ok) {
    // Emptying damage_ makes the button go back to a plain check.
    damage_ = VerifyReport{};
    set_text(Control::kStatusLabel, kStatusRepaired);
    set_text(Control::kCheckButton, kTextCheck);
    bar_done();
    view_->set_enabled(Control::kPlayButton, true);
    log_line(kLogRepaired);
    return;
  }
  view_->set_enabled(Control::kPlayButton, s_->clientExeFound != 0);
  std::string status = format_capped(512, kStatusRepairFailed, message.empty() ? kRepairFailedUnknown : message.c_str());
  set_text(Control::kStatusLabel, status);
  log_line(status);
  show_box(message.empty() ? kRepairFailedUnknown : message, kConfirmRepairTitle, MessageIcon::kWarning);
}

// ---- the launcher's own update -------------------------------------------------------

void WindowController::on_self_update_done(bool ok, const std::string& message) {
  finish_worker();
  // Success does not go through settle_controls: the window closes regardless of quitWhenIdle_.
  if (ok) {
    // The new launcher is already running; this one makes way.
    bar_reset(kBarFull);
    set_text(Control::kSpeedLabel, "");
    view_->close();
    return;
  }
  // Set before settle_controls, which may close the window and return.
  view_->set_enabled(Control::kPlayButton, s_->clientExeFound != 0);
  // Cleared so the session no longer holds the launcher update as pending after it failed.
  s_->launcherUpdateRequired = 0;
  if (settle_controls(0)) return;
  std::string status =
      format_capped(512, kStatusSelfUpdateFailed, message.empty() ? kSelfUpdateCancelled : message.c_str());
  set_text(Control::kStatusLabel, status);
  log_line(status);
  // on_check_done returned before the client part, so the Install offer from that check is
  // restored here.
  bool offered = s_->channel.clientReleaseValid && s_->clientUpdateAvailable;
  set_text(Control::kCheckButton, offered ? kTextInstall : kTextCheck);
}

// ---- progress ------------------------------------------------------------------------

void WindowController::window_progress(int32_t stage, int64_t done, int64_t total, double speed, double percent,
                                       int32_t, int32_t, const char* text, void* userData) {
  // Runs on the worker thread. It reads only atomics, the locked throttle and view_, and reaches
  // the UI through post.
  auto* self = static_cast<WindowController*>(userData);
  if (!self) return;
  // Kept for close_confirmed, which decides from the last stage whether quitting may cancel.
  self->lastReportedStage_.exchange(stage);
  ProgressRecord r;
  r.stage = stage;
  r.done = done;
  r.total = total;
  r.speed = speed;
  r.percent = percent;
  // The text is copied because the posted call runs after this callback has returned.
  if (text) r.text = format_capped(512, "%s", text);
  bool has_text = !r.text.empty();
  // Every report reaches the bar. The throttle below only decides which texts enter the log.
  self->view_->post([self, r = std::move(r)] { self->apply_report(r); });
  bool admitted;
  {
    std::lock_guard<std::mutex> lock(self->throttleMutex_);
    admitted = self->throttle_.admit(stage, percent);
  }
  // A report with text is logged only when the throttle admits its stage and percent.
  if (admitted && has_text) self->log_line(text);
}

void WindowController::apply_report(const ProgressRecord& r) {
  // The bar shows the whole run: each stage in its share, never moving back.
  int32_t level = runBar_.level(r.stage, r.total, r.percent);
  bar_apply_report(&bar_, level < 0 ? 0 : 1, level / 100.0);
  view_->repaint_bar(bar_fill_span(bar_));
  std::string status;
  // Once the player chose to quit, the line keeps saying that the stop is on its way
  // instead of the reports still coming in until the operation notices.
  if (!quitWhenIdle_ && progress_status_text(r.stage, r.done, r.total, r.percent, r.text.c_str(), &status)) {
    set_text(Control::kStatusLabel, status);
  }
  std::string speed = progress_speed_text(r.stage, r.done, r.total, r.speed);
  // During downloads, the transfer watch's speed text replaces the plain one, and the current rate
  // limit is added to it.
  if (r.stage == kStageDownloading) {
    speed = speed_text_with_limit(transfer_.speed_text(r.done, r.total, r.speed, ops_->now_ms(), speed),
                                  rate_limit_get());
  }
  set_text(Control::kSpeedLabel, speed);
}

void WindowController::on_animation_tick() {
  // Idle: the bar settles at its target level, and bar_reset stops the animation.
  if (!busy()) {
    bar_reset(bar_.target);
    return;
  }
  // Repaints only when the tick actually moved the bar.
  if (bar_tick(&bar_, ops_->now_ms())) view_->repaint_bar(bar_fill_span(bar_));
}

// ---- commands ------------------------------------------------------------------------

void WindowController::on_command(Command command) {
  switch (command) {
    case Command::kExit:
      on_close_request();
      break;
    // Escape closes only when idle and does nothing while busy, whereas Exit asks whether to stop.
    case Command::kEscape:
      if (!busy()) view_->close();
      break;
    case Command::kChangeFolder:
      change_folder();
      break;
    case Command::kCheckOrInstall:
      check_or_install();
      break;
    case Command::kPlay:
      launch();
      break;
    case Command::kVerifyAndRepair:
      verify_and_repair();
      break;
  }
}

void WindowController::change_folder() {
  if (busy()) {
    show_box(kBusyWait, kBusyWaitTitle, MessageIcon::kInformation);
    return;
  }
  view_->pick_folder_at(kPickFolderTitle, s_->gameRoot, [this](const std::string& path) { folder_chosen(path); });
}

void WindowController::folder_chosen(const std::string& path) {
  // A picker that does not block may answer after an operation started; the folder of a
  // running operation must not change under it.
  if (busy() || path.empty() || path.size() >= GAME_ROOT_MAX_BYTES) return;
  // The session gets the new root before it is saved, and the label below reads it back from the
  // session.
  ops_->set_game_root(s_, path.c_str());
  ops_->save_game_root(path.c_str());
  set_text(Control::kGameDirLabel, game_dir_text(*s_));
  version_label_refresh();
  // Play stays off until the check below confirms the client in the new folder.
  view_->set_enabled(Control::kPlayButton, false);
  start_check();
}

void WindowController::launch() {
  char msg[512] = {};
  // A successful launch closes the launcher. On failure the operation's message is shown as an
  // error.
  if (ops_->launch_game(s_, msg, sizeof msg)) {
    view_->close();
    return;
  }
  show_box(msg, kLaunchFailedTitle, MessageIcon::kError);
}

void WindowController::on_close_request() {
  if (!busy()) {
    view_->close();
    return;
  }
  // The question is asked only while busy; the answer goes to close_confirmed.
  view_->ask_yes_no(kConfirmQuit, kConfirmQuitTitle, [this](bool yes) { close_confirmed(yes); });
}

void WindowController::close_confirmed(bool yes) {
  if (!yes) return;
  if (!busy()) {
    // The operation ended while the question was open.
    view_->close();
    return;
  }
  int32_t stage = lastReportedStage_.load();
  // Only these stages may be cancelled. Any other stage keeps running and the player is told why.
  if (stage <= 3 || stage == 6 || stage == 7) {
    session_set_cancel(s_, true);
    // The window is not closed now: the completion handler sees this flag in settle_controls and
    // closes once the worker has ended.
    quitWhenIdle_ = true;
    set_text(Control::kStatusLabel, kStatusCancelling);
    // Exit is disabled so the quit question cannot be asked a second time while the stop is
    // pending.
    view_->set_enabled(Control::kExitButton, false);
    return;
  }
  // Staging and switching files must finish, or the client would be left half replaced.
  show_box(kInstallProtected, kInstallProtectedTitle, MessageIcon::kInformation);
}

}  // namespace kex::ui
