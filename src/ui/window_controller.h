// The window's behaviour, once for every view: the automatic check at start, what each
// button does in each state, the one worker thread that runs a long operation while the
// window stays responsive, how the results come back, the progress bar and the activity
// log, and how closing is handled while an operation runs.
//
// Threads: the controller lives on the UI thread. At most one worker runs at a time; the
// busy flag is taken before it starts and given back by the completion handler, which
// first waits for the worker to end. Workers touch neither the view nor the controller's
// state: they report through post() and set nothing but the session's cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/progress.h"
#include "session/update_session.h"
#include "ui/progress_bar.h"
#include "ui/run_progress.h"
#include "ui/view.h"
#include "ui/window_operations.h"

namespace kex::ui {

class WindowController final : public ViewListener {
 public:
  // s and ops must outlive the controller.
  WindowController(UpdateSession* s, WindowOperations* ops);
  // Waits for a worker that is still running, after asking it to stop.
  ~WindowController() override;
  WindowController(const WindowController&) = delete;
  WindowController& operator=(const WindowController&) = delete;

  // The view's controls exist with their initial texts: fills in the session's values
  // and posts the automatic check. The view must outlive the controller's use of it:
  // destroy the controller first.
  void attach(View* view);

  void on_command(Command command) override;
  void on_close_request() override;
  void on_animation_tick() override;

  // Begins an update check unless an operation runs.
  void start_check();

  // For painting and for tests.
  const ProgressBarModel& bar() const { return bar_; }
  bool busy() const { return busy_.load() != 0; }
  bool quitting() const { return quitWhenIdle_; }
  int32_t last_reported_stage() const { return lastReportedStage_.load(); }

  // The ProgressCallback handed to the operations; userData is the controller. Any thread.
  static void window_progress(int32_t stage, int64_t done, int64_t total, double speed, double percent,
                              int32_t chunksDone, int32_t chunksTotal, const char* text, void* userData);
  // Appends a time-stamped line to the activity log. Any thread.
  void log_line(const std::string& text);

 private:
  // A progress report on its way to the UI thread.
  struct ProgressRecord {
    int32_t stage = 0;
    int64_t done = 0;
    int64_t total = 0;
    double speed = 0;
    double percent = 0;
    std::string text;
  };

  bool try_take_busy();
  // Starts the worker; false when the thread cannot be created.
  bool start_worker(std::function<void()> body);
  // Joins the finished worker and releases busy.
  void finish_worker();
  bool settle_controls(int32_t bar);
  void lock_controls_for_work(const char* status);
  void declined(const char* status, const char* log);

  void on_check_done(bool ok, const std::string& message);
  void on_update_done(bool ok, const std::string& message);
  void on_self_update_done(bool ok, const std::string& message);
  void verify_and_repair();
  void on_verify_done(bool ok, const std::string& message, const VerifyReport& report);
  void repair_confirmed(bool yes);
  void on_repair_done(bool ok, const std::string& message);
  void show_repair_offer();
  void apply_report(const ProgressRecord& r);

  void change_folder();
  void folder_chosen(const std::string& path);
  void check_or_install();
  void install_confirmed(bool yes);
  void launch();
  void close_confirmed(bool yes);

  void version_label_refresh();
  void bar_begin_busy_now();
  void bar_reset(int32_t level);
  void bar_done();

  void set_text(Control c, const std::string& text);
  void show_box(const std::string& text, const std::string& title, MessageIcon icon);

  UpdateSession* s_;
  WindowOperations* ops_;
  View* view_ = nullptr;

  std::atomic<int32_t> busy_{0};
  std::thread worker_;
  bool quitWhenIdle_ = false;
  ProgressBarModel bar_;
  RunBar runBar_;
  TransferWatch transfer_;

  // What the last check's quick pass or the last full check found damaged; empty when
  // nothing is offered for repair.
  VerifyReport damage_;

  std::atomic<int32_t> lastReportedStage_{0};
  std::mutex throttleMutex_;
  ProgressLogThrottle throttle_;
};

}  // namespace kex::ui
