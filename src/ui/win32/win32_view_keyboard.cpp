// The window's keyboard: what a dialog box does for its controls, for a window that is not
// one. The message loop offers every message to handle_key before dispatching it.
#include "ui/win32/win32_view.h"

namespace kex::ui {

namespace {

bool first_press(const MSG& msg) { return (msg.lParam & (1L << 30)) == 0; }  // not an auto-repeat

}  // namespace

bool Win32LauncherView::handle_key(const MSG& msg) {
  if (msg.message != WM_KEYDOWN || !hwnd_ || closed_) return false;
  if (msg.hwnd != hwnd_ && !IsChild(hwnd_, msg.hwnd)) return false;
  HWND focus = GetFocus();
  if (focus != nullptr && !IsChild(hwnd_, focus)) focus = nullptr;

  switch (msg.wParam) {
    case VK_TAB: {
      const bool back = GetKeyState(VK_SHIFT) < 0;
      HWND next = GetNextDlgTabItem(hwnd_, focus, back ? TRUE : FALSE);
      if (next) SetFocus(next);
      return true;
    }
    case VK_RETURN: {
      if (!focus || !first_press(msg)) return focus != nullptr;
      const int id = GetDlgCtrlID(focus);
      const bool button = id == kIdPlayButton || id == kIdCheckButton || id == kIdChangeButton || id == kIdExitButton;
      if (!button) return false;
      if (IsWindowEnabled(focus)) SendMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(focus));
      return true;
    }
    case VK_ESCAPE:
      // The controller decides whether it closes: never while something runs.
      if (first_press(msg) && listener_) listener_->on_command(Command::kEscape);
      return true;
    default:
      return false;
  }
}

}  // namespace kex::ui
