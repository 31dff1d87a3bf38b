// The launcher window on Win32: the class "KexLauncherCClass" with a fixed 924 x 622 client
// area, a double-buffered painted background, owner-drawn skinned buttons, the text boxes
// and the system's message boxes and folder picker, behind the portable View interface.
// Pictures, icon and fonts are loaded once per view; the pictures come from the program's
// own resources (icon 101, bitmaps 102 to 115).
//
// Threads: create, use and destroy on the thread that runs the message loop; post() may be
// called from any thread while the view exists.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/view.h"

namespace kex::ui {

// Control ids, by which the window and anything that drives it address the controls.
inline constexpr int kIdPlayButton = 111;
inline constexpr int kIdCheckButton = 112;
inline constexpr int kIdChangeButton = 113;
inline constexpr int kIdExitButton = 114;
inline constexpr int kIdNoticeBox = 116;
inline constexpr int kIdLogBox = 117;
inline constexpr int kIdVersionLabel = 118;
inline constexpr int kIdGameDirLabel = 119;
inline constexpr int kIdStatusLabel = 120;
inline constexpr int kIdSpeedLabel = 121;
// The check button's context menu: its one entry.
inline constexpr int kIdVerifyAndRepairItem = 131;

inline constexpr wchar_t kWindowClassName[] = L"KexLauncherCClass";
inline constexpr int kClientWidth = 924, kClientHeight = 622;

// Converts UTF-8 texts for the controls into one of eight rotating buffers of 1024 UTF-16
// units, so that up to eight converted texts are valid at once (a message box needs two).
// A text that is not valid UTF-8 or longer than 1023 units comes out empty.
class Utf16Ring {
 public:
  const wchar_t* convert(const std::string& text);

 private:
  wchar_t buffers_[8][1024] = {};
  int next_ = 0;
};

class Win32LauncherView final : public View {
 public:
  // Loads the fonts, brushes, icon and pictures of instance (a picture that is missing
  // stays missing; painting has a fallback for each).
  explicit Win32LauncherView(HINSTANCE instance);
  ~Win32LauncherView() override;
  Win32LauncherView(const Win32LauncherView&) = delete;
  Win32LauncherView& operator=(const Win32LauncherView&) = delete;

  // Registers the window class and creates the window, centred on the primary screen and
  // not yet shown, with every control at its place and initial text. False when either
  // step fails.
  bool create(const std::string& title, const std::string& edition);
  // Connects the controller, then shows and paints the window.
  void show(ViewListener* listener);
  HWND window() const { return hwnd_; }
  HWND control(Control c) const;
  // The keyboard of the window, for its message loop before dispatching msg: Tab and
  // Shift+Tab move the focus between the buttons and the text boxes, Return presses the
  // focused button and Escape asks the controller (Command::kEscape). True when msg was
  // used and is not to be dispatched.
  bool handle_key(const MSG& msg);
  // True once close() ran or the window was destroyed; the quit message has been posted.
  bool closed() const { return closed_; }

  void set_text(Control control, const std::string& text) override;
  void set_enabled(Control control, bool enabled) override;
  void append_log(const std::string& line) override;
  void show_message(const std::string& text, const std::string& title, MessageIcon icon) override;
  void ask_yes_no(const std::string& text, const std::string& title, std::function<void(bool yes)> answer) override;
  void pick_folder(const std::string& title, std::function<void(const std::string& path)> chosen) override;
  void start_animation() override;
  void stop_animation() override;
  void repaint_bar(BarSpan fill) override;
  void post(std::function<void()> task) override;
  void close() override;

  // The client area as the next WM_PAINT draws it (without the child controls), as
  // 0x00RRGGBB pixels, row by row from the top. For the tests.
  std::vector<uint32_t> render_client() const;

  struct Art;  // fonts, brushes, icon and pictures, created once

 private:
  static LRESULT CALLBACK main_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK task_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void on_create();
  void fit_status_line();
  void paint(HDC dc, int width, int height) const;
  bool draw_button(const DRAWITEMSTRUCT& item) const;
  LRESULT control_colours(HDC dc, HWND control, bool edit) const;
  void forget_window();

  HINSTANCE instance_;
  std::unique_ptr<Art> art_;
  ViewListener* listener_ = nullptr;
  HWND hwnd_ = nullptr;
  HWND taskWindow_ = nullptr;  // message-only: carries posted closures to the UI thread
  HWND controls_[10] = {};     // by Control
  std::string edition_;
  std::string gameDir_;  // the folder the game directory line shows, where the picker starts
  BarSpan barFill_;
  HWND focusWhenInactive_ = nullptr;  // the control to give the focus back to
  bool classRegistered_ = false;
  bool closed_ = false;
  mutable Utf16Ring texts_;
};

}  // namespace kex::ui
