// The window as the controller sees it: a passive surface of named controls, a few
// dialogs and a way to get back onto the UI thread. One implementation per toolkit
// (ui/gtk/ on Linux, ui/win32/ on Windows); tests use a recording view.
//
// Threads: everything here is called on the UI thread, except post(), which any thread
// may call. Notifications go the other way through ViewListener, also on the UI thread.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "ui/progress_bar.h"

namespace kex::ui {

// The controls whose text or state the controller changes. The headings, the painted
// texts and the bar have no entry: the view owns them.
enum class Control {
  kVersionLabel,
  kGameDirLabel,
  kChangeButton,
  kNoticeBox,
  kLogBox,
  kStatusLabel,
  kSpeedLabel,
  kExitButton,
  kCheckButton,
  kPlayButton,
};

// What the player asked for by pressing a button. kEscape is the Escape key: it does what
// the exit button does, but only while nothing runs (a stray key press never asks to stop
// a download).
// kVerifyAndRepair is the check button's context menu: hash every file of the installed
// release, then offer to fetch what is damaged.
enum class Command { kExit, kChangeFolder, kCheckOrInstall, kPlay, kEscape, kVerifyAndRepair };

enum class MessageIcon { kInformation, kWarning, kError };

// What the view reports to its controller.
class ViewListener {
 public:
  virtual ~ViewListener() = default;
  virtual void on_command(Command command) = 0;
  // The title bar's close box (the exit button arrives as Command::kExit).
  virtual void on_close_request() = 0;
  // One step of the bar animation, while it runs.
  virtual void on_animation_tick() = 0;
};

class View {
 public:
  virtual ~View() = default;

  // Texts are UTF-8; "\r\n" ends a line in the notice box. The view shows exactly this.
  virtual void set_text(Control control, const std::string& text) = 0;
  virtual void set_enabled(Control control, bool enabled) = 0;
  // Appends one finished log line ("[hh:mm:ss] text\r\n") at the end of the log box and
  // scrolls it into view. The box keeps at most 512,000 characters; beyond that lines are
  // cut off.
  virtual void append_log(const std::string& line) = 0;

  // A message box owned by the window with one OK button.
  virtual void show_message(const std::string& text, const std::string& title, MessageIcon icon) = 0;
  // A yes/no question owned by the window; Yes is the default. answer runs on the UI
  // thread once, with false for No or a cancelled dialog. A view may block in its dialog
  // and answer at once.
  virtual void ask_yes_no(const std::string& text, const std::string& title, std::function<void(bool yes)> answer) = 0;
  // The folder picker; chosen runs on the UI thread with the folder's full path, and not
  // at all when the player cancels.
  virtual void pick_folder(const std::string& title, std::function<void(const std::string& path)> chosen) = 0;
  // The folder picker opened at start_folder (the current game folder). A view that cannot
  // choose where its picker opens keeps the plain one.
  virtual void pick_folder_at(const std::string& title, const std::string& start_folder,
                              std::function<void(const std::string& path)> chosen) {
    (void)start_folder;
    pick_folder(title, std::move(chosen));
  }

  // Calls ViewListener::on_animation_tick about every 33 ms until stopped. Starting a
  // running animation restarts it.
  virtual void start_animation() = 0;
  virtual void stop_animation() = 0;
  // The progress bar changed: from now on draw these columns of the fill picture in the
  // groove (width 0: an empty groove), and redraw the bar's rectangle.
  virtual void repaint_bar(BarSpan fill) = 0;

  // Runs task on the UI thread later, in posting order. Any thread. Tasks posted after
  // the window closed are dropped without running.
  virtual void post(std::function<void()> task) = 0;

  // Hides and destroys the window; the window run ends once the current handler returns.
  virtual void close() = 0;
};

}  // namespace kex::ui
