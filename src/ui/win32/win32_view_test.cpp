// The Win32 view on a real window (under Wine with a virtual X display in CI): layout,
// texts, painting of the pictures and the bar, commands into the controller, posting
// from other threads, and the fallbacks when the pictures are missing. A screenshot of the
// window as built is saved beside the test (window-win32-start.bmp).
#include "ui/win32/win32_view.h"

#include <commctrl.h>
#include <gtest/gtest.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ui/progress_bar.h"
#include "ui/ui_messages.h"

namespace kex::ui {
namespace {

struct RecordingListener : ViewListener {
  std::vector<Command> commands;
  int closeRequests = 0;
  int ticks = 0;
  void on_command(Command c) override { commands.push_back(c); }
  void on_close_request() override { ++closeRequests; }
  void on_animation_tick() override { ++ticks; }
};

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string text_of(HWND w) {
  std::wstring buf(static_cast<size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
  buf.resize(static_cast<size_t>(GetWindowTextW(w, buf.data(), static_cast<int>(buf.size()))));
  return utf8(buf);
}

// Runs the messages that are queued now, and those they queue, for a moment; with a view,
// as the launcher's message loop does, offering each to its keyboard first.
void pump(int rounds = 20, Win32LauncherView* view = nullptr) {
  for (int i = 0; i < rounds; ++i) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (view && view->handle_key(msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(5);
  }
}

// The window's client area as the screen shows it, controls included, saved as a 24-bit
// bitmap file.
bool save_screenshot(HWND hwnd, const char* path) {
  HDC window_dc = GetDC(hwnd);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = kClientWidth;
  bi.bmiHeader.biHeight = kClientHeight;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP shot = CreateDIBSection(window_dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC mem = CreateCompatibleDC(window_dc);
  HGDIOBJ old = SelectObject(mem, shot);
  BitBlt(mem, 0, 0, kClientWidth, kClientHeight, window_dc, 0, 0, SRCCOPY);
  GdiFlush();
  const uint32_t stride = (kClientWidth * 3 + 3) & ~3u, size = stride * kClientHeight;
  BITMAPFILEHEADER fh = {};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof(fh) + sizeof(bi.bmiHeader);
  fh.bfSize = fh.bfOffBits + size;
  bool ok = false;
  if (std::FILE* f = std::fopen(path, "wb")) {
    ok = std::fwrite(&fh, sizeof fh, 1, f) == 1 && std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f) == 1 &&
         std::fwrite(bits, 1, size, f) == size;
    ok = std::fclose(f) == 0 && ok;
  }
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(shot);
  ReleaseDC(hwnd, window_dc);
  return ok;
}

class Win32ViewTest : public testing::Test {
 protected:
  void SetUp() override { open(GetModuleHandleW(nullptr)); }
  void TearDown() override {
    view_.reset();
    pump(2);
  }

  void open(HINSTANCE pictures) {
    view_.reset();
    view_ = std::make_unique<Win32LauncherView>(pictures);
    if (!view_->create("Orvane 客户端启动器 v2.4.2 [ZU]", "Kex Launcher v2.4.2 · ZU 专版")) {
      const char* require = std::getenv("KEX_REQUIRE_WINDOWS_TESTS");
      if (require != nullptr && std::string(require) == "1") FAIL() << "no window: is there a display?";
      GTEST_SKIP() << "no window could be created (no display)";
    }
    view_->show(&listener_);
    pump();
  }

  uint32_t pixel(const std::vector<uint32_t>& image, int x, int y) {
    return image[static_cast<size_t>(y) * kClientWidth + x];
  }

  RecordingListener listener_;
  std::unique_ptr<Win32LauncherView> view_;
};

TEST_F(Win32ViewTest, WindowAndControlsAreBuiltAsLaidOut) {
  HWND w = view_->window();
  wchar_t cls[64] = {};
  GetClassNameW(w, cls, 64);
  EXPECT_EQ(std::wstring(cls), kWindowClassName);
  EXPECT_EQ(text_of(w), "Orvane 客户端启动器 v2.4.2 [ZU]");
  RECT client;
  GetClientRect(w, &client);
  EXPECT_EQ(client.right, kClientWidth);
  EXPECT_EQ(client.bottom, kClientHeight);
  // A fixed-size window: no sizing border, no maximise box.
  const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
  EXPECT_NE(style & WS_MINIMIZEBOX, 0);

  const struct {
    int id;
    const wchar_t* cls;
    const char* text;
    RECT rect;
  } controls[] = {
      {kIdVersionLabel, L"Static", kTextVersionInitial, {428, 56, 888, 78}},
      {kIdGameDirLabel, L"Static", "游戏目录: ", {436, 90, 788, 108}},
      {kIdChangeButton, L"Button", kTextChange, {804, 84, 888, 114}},
      {kIdNoticeBox, L"Edit", kTextNoticeInitial, {436, 163, 880, 275}},
      {kIdLogBox, L"Edit", "", {436, 321, 880, 423}},
      // The speed label is empty at first, and the status line takes its place.
      {kIdStatusLabel, L"Static", kTextStatusInitial, {428, 440, 888, 462}},
      {kIdSpeedLabel, L"Static", "", {698, 440, 888, 462}},
      {kIdExitButton, L"Button", kTextExit, {428, 504, 514, 556}},
      {kIdCheckButton, L"Button", kTextCheck, {526, 504, 664, 556}},
      {kIdPlayButton, L"Button", kTextPlay, {676, 502, 888, 558}},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.id);
    HWND h = GetDlgItem(w, c.id);
    ASSERT_NE(h, nullptr);
    GetClassNameW(h, cls, 64);
    EXPECT_EQ(_wcsicmp(cls, c.cls), 0);
    EXPECT_EQ(text_of(h), c.text);
    RECT r;
    GetWindowRect(h, &r);
    MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, c.rect.left);
    EXPECT_EQ(r.top, c.rect.top);
    EXPECT_EQ(r.right, c.rect.right);
    EXPECT_EQ(r.bottom, c.rect.bottom);
  }
  // The boxes cannot be typed into; the log keeps a bounded amount of text.
  EXPECT_NE(GetWindowLongPtrW(GetDlgItem(w, kIdLogBox), GWL_STYLE) & ES_READONLY, 0);
  EXPECT_EQ(SendMessageW(GetDlgItem(w, kIdLogBox), EM_GETLIMITTEXT, 0, 0), 512000);
  EXPECT_TRUE(save_screenshot(w, "window-win32-start.bmp"));
}

TEST_F(Win32ViewTest, TextsBeyondTheConversionBuffersShowEmpty) {
  HWND status = view_->control(Control::kStatusLabel);
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"fits", std::string(1023, 'a'), std::string(1023, 'a')},
      {"one unit too long", std::string(1024, 'a'), ""},
      // Three bytes, one unit each: 1023 of them fit although they are 3069 bytes.
      {"Chinese that fits", [] { std::string s; for (int i = 0; i < 1023; ++i) s += "游"; return s; }(),
       [] { std::string s; for (int i = 0; i < 1023; ++i) s += "游"; return s; }()},
      {"not UTF-8", "状态\xff", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_->set_text(Control::kStatusLabel, c.text);
    EXPECT_EQ(text_of(status), c.shown);
  }

  // Eight conversions are valid at the same time; the ninth reuses the first buffer.
  Utf16Ring ring;
  const wchar_t* first = ring.convert("一");
  std::vector<const wchar_t*> more;
  for (int i = 0; i < 7; ++i) more.push_back(ring.convert(std::to_string(i)));
  EXPECT_EQ(std::wstring(first), L"一");
  EXPECT_EQ(std::wstring(more[6]), L"6");
  EXPECT_EQ(ring.convert("九"), first);
}

// Right edge, in the window's client coordinates, of a control.
int right_edge(HWND parent, HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return r.right;
}

// Width of a control's text in the font it draws with.
int text_width(HWND control) {
  const std::wstring text = [&] {
    std::wstring buf(static_cast<size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    buf.resize(static_cast<size_t>(GetWindowTextW(control, buf.data(), static_cast<int>(buf.size()))));
    return buf;
  }();
  HDC dc = GetDC(control);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
  SIZE extent = {};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return extent.cx;
}

// Width of text in font, as a control would draw it.
int width_in_font(HWND control, HFONT font, const std::wstring& text) {
  HDC dc = GetDC(control);
  HGDIOBJ old = SelectObject(dc, font);
  SIZE extent = {};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return extent.cx;
}

TEST_F(Win32ViewTest, StatusLineShowsAnOfferWholeWhileNothingIsDownloading) {
  HWND status = view_->control(Control::kStatusLabel);
  const HFONT normal = reinterpret_cast<HFONT>(SendMessageW(status, WM_GETFONT, 0, 0));
  view_->set_text(Control::kSpeedLabel, "");
  view_->set_text(Control::kStatusLabel, "状态: 准备就绪");
  RECT r;
  GetClientRect(status, &r);
  // A text just too wide for the line at its own font; how wide an offer is depends on the
  // fonts the system has, so it is made to measure.
  std::wstring offer = L"v1.0.3-r12 512.0 MB ";
  while (width_in_font(status, normal, offer) <= r.right) offer += L'x';
  view_->set_text(Control::kStatusLabel, utf8(offer));
  EXPECT_LE(text_width(status), r.right) << "set smaller rather than cut";
  EXPECT_NE(reinterpret_cast<HFONT>(SendMessageW(status, WM_GETFONT, 0, 0)), normal);
  // A short text gets the line's own font back.
  view_->set_text(Control::kStatusLabel, "状态: 准备就绪");
  EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(status, WM_GETFONT, 0, 0)), normal);
  view_->set_text(Control::kStatusLabel, "状态: 发现正式版更新 v1.0.3-r12（完整客户端, 512.0 MB），请点击更新");
  EXPECT_TRUE(save_screenshot(view_->window(), "window-win32-status.bmp"));
}

TEST_F(Win32ViewTest, StatusLineTakesTheSpeedColumnWhileThatIsEmpty) {
  HWND w = view_->window();
  HWND status = view_->control(Control::kStatusLabel), speed = view_->control(Control::kSpeedLabel);
  const struct {
    const char* speed;
    int statusRight;
    bool speedVisible;
  } cases[] = {
      {"2.5 MB/s", 698, true},
      {"", 888, false},
      {"剩余 00:12", 698, true},
      {"", 888, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    view_->set_text(Control::kSpeedLabel, c.speed);
    EXPECT_EQ(right_edge(w, status), c.statusRight);
    EXPECT_EQ(IsWindowVisible(speed) != FALSE, c.speedVisible);
    EXPECT_EQ(right_edge(w, speed), 888) << "the speed label keeps its place";
    EXPECT_EQ(text_of(speed), c.speed);
  }
}

// Counts the columns of a label, from x on, that show text: a pixel far brighter than the
// dark panel behind it.
int columns_with_text(HWND control, int x) {
  InvalidateRect(control, nullptr, TRUE);
  UpdateWindow(control);
  pump(2);
  RECT r;
  GetClientRect(control, &r);
  HDC dc = GetDC(control);
  int n = 0;
  for (int cx = x; cx < r.right; ++cx) {
    for (int cy = 0; cy < r.bottom; ++cy) {
      if (GetRValue(GetPixel(dc, cx, cy)) > 140) {
        ++n;
        break;
      }
    }
  }
  ReleaseDC(control, dc);
  return n;
}

TEST_F(Win32ViewTest, VersionLineTooLongForItsWidthStaysOnOneLineUpToItsEnd) {
  HWND version = view_->control(Control::kVersionLabel);
  // A line that breaks after "正式服 " when it wraps: the long label moves to a second line,
  // which the label is too low to show, and the first line ends far from the right edge.
  // (Appended rather than joined with +: mingw's GCC 12 at -O3 misreads that join as an
  // out-of-bounds copy and the build refuses it.)
  const std::string text = std::string("本地状态: 本地 v1.0.3-r1·已就绪  |  最新: 正式服 v1.0.3-").append(60, '7');
  view_->set_text(Control::kVersionLabel, text);
  EXPECT_EQ(text_of(version), text);
  EXPECT_GT(columns_with_text(version, 460 - 80), 40) << "the line runs on to the label's end";
  EXPECT_TRUE(save_screenshot(view_->window(), "window-win32-long-version.bmp"));
}

// A key pressed and released while the window is active, as the keyboard sends it to the
// control with the focus (or to the window when none has it).
void press_key(Win32LauncherView& view, UINT vk, bool shift = false) {
  BYTE state[256] = {};
  GetKeyboardState(state);
  state[VK_SHIFT] = shift ? 0x80 : 0;
  SetKeyboardState(state);
  HWND target = GetFocus() ? GetFocus() : view.window();
  PostMessageW(target, WM_KEYDOWN, vk, 1);
  PostMessageW(target, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
  pump(3, &view);
  state[VK_SHIFT] = 0;
  SetKeyboardState(state);
}

TEST_F(Win32ViewTest, TabWalksTheButtonsAndTextBoxesAndReturnPressesTheFocusedButton) {
  HWND w = view_->window();
  SetActiveWindow(w);
  SetFocus(w);
  pump(2);
  const struct {
    bool shift;
    int focused;
  } steps[] = {
      {false, kIdChangeButton}, {false, kIdNoticeBox},  {false, kIdLogBox},       {false, kIdExitButton},
      {false, kIdCheckButton},  {false, kIdPlayButton}, {false, kIdChangeButton},  // round again
      {true, kIdPlayButton},    {true, kIdCheckButton},
  };
  for (const auto& s : steps) {
    press_key(*view_, VK_TAB, s.shift);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), s.focused) << (s.shift ? "Shift+Tab to " : "Tab to ") << s.focused;
  }

  // Return presses the focused button; a disabled one is skipped by Tab, and losing the
  // focus to being disabled hands it on.
  press_key(*view_, VK_RETURN);
  view_->set_enabled(Control::kCheckButton, false);
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), kIdPlayButton);
  press_key(*view_, VK_RETURN);
  press_key(*view_, VK_TAB, true);
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), kIdExitButton);
  press_key(*view_, VK_RETURN);
  EXPECT_EQ(listener_.commands, (std::vector<Command>{Command::kCheckOrInstall, Command::kPlay}));
  EXPECT_EQ(listener_.closeRequests, 1) << "the exit button asks as a click does";

  // Return in a text box presses nothing; Escape asks the controller wherever the focus is.
  press_key(*view_, VK_TAB, true);
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), kIdLogBox);
  press_key(*view_, VK_RETURN);
  press_key(*view_, VK_ESCAPE);
  SetFocus(w);
  press_key(*view_, VK_ESCAPE);
  EXPECT_EQ(listener_.commands, (std::vector<Command>{Command::kCheckOrInstall, Command::kPlay, Command::kEscape,
                                                      Command::kEscape}));
  EXPECT_EQ(listener_.closeRequests, 1);
  EXPECT_TRUE(IsWindow(w)) << "the controller, not the key, closes the window";
}

TEST_F(Win32ViewTest, TheFocusedButtonShowsAMarkInsideItsPlate) {
  const struct {
    Control button;
    COLORREF mark;
  } buttons[] = {
      {Control::kChangeButton, RGB(244, 222, 158)},
      {Control::kExitButton, RGB(244, 222, 158)},
      {Control::kCheckButton, RGB(244, 222, 158)},
      {Control::kPlayButton, RGB(20, 16, 11)},
  };
  auto pixel_at_mark = [](HWND button) {
    InvalidateRect(button, nullptr, TRUE);
    UpdateWindow(button);
    pump(2);
    RECT r;
    GetClientRect(button, &r);
    HDC dc = GetDC(button);
    const COLORREF left = GetPixel(dc, 4, r.bottom / 2), top = GetPixel(dc, r.right / 2, 4);
    ReleaseDC(button, dc);
    return std::make_pair(left, top);
  };
  for (const auto& b : buttons) {
    SCOPED_TRACE(static_cast<int>(b.button));
    HWND button = view_->control(b.button);
    SetFocus(button);
    pump(2);
    const auto focused = pixel_at_mark(button);
    EXPECT_EQ(focused.first, b.mark);
    EXPECT_EQ(focused.second, b.mark);
    SetFocus(view_->window());
    pump(2);
    const auto unfocused = pixel_at_mark(button);
    EXPECT_NE(unfocused.first, b.mark);
    EXPECT_NE(unfocused.second, b.mark);
  }
  SetFocus(view_->control(Control::kCheckButton));
  pump(2);
  EXPECT_TRUE(save_screenshot(view_->window(), "window-win32-focus.bmp"));
}

TEST_F(Win32ViewTest, TextBoxScrollBarsAreDrawnInTheSkinAndScrollTheirBox) {
  HWND w = view_->window();
  std::string lines;
  // Short enough for the notice box's text conversion, long enough to scroll.
  for (int i = 0; i < 40; ++i) lines += "[12:00:00] 第 " + std::to_string(i) + " 行\r\n";
  const COLORREF trough = RGB(15, 16, 20), thumb = RGB(122, 113, 98);
  for (Control c : {Control::kNoticeBox, Control::kLogBox}) {
    SCOPED_TRACE(static_cast<int>(c));
    HWND box = view_->control(c);
    if (c == Control::kLogBox) {
      view_->append_log(lines);
    } else {
      view_->set_text(c, lines);
    }
    // The strip right of the text belongs to the skinned bar, not to the box's system bar.
    RECT r;
    GetWindowRect(box, &r);
    MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r), 2);
    POINT in_strip = {r.right - 4, (r.top + r.bottom) / 2};
    ClientToScreen(w, &in_strip);
    HWND bar = WindowFromPoint(in_strip);  // where the pointer goes there
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(bar, box) << "the system's bar is still there";
    ASSERT_NE(bar, w);
    RECT b;
    GetClientRect(bar, &b);
    const int x = b.right / 2, top = 4, bottom = b.bottom - 5;
    auto at = [&](int y) {
      pump(3);
      HDC dc = GetDC(bar);
      const COLORREF p = GetPixel(dc, x, y);
      ReleaseDC(bar, dc);
      return p;
    };
    auto first_line = [&] { return static_cast<int>(SendMessageW(box, EM_GETFIRSTVISIBLELINE, 0, 0)); };
    auto mouse = [&](UINT msg, int y) { SendMessageW(bar, msg, MK_LBUTTON, MAKELPARAM(x, y)); };

    SendMessageW(box, WM_VSCROLL, SB_TOP, 0);
    EXPECT_EQ(at(top), thumb);
    EXPECT_EQ(at(bottom), trough);
    SendMessageW(box, WM_VSCROLL, SB_BOTTOM, 0);
    EXPECT_EQ(at(top), trough);
    EXPECT_EQ(at(bottom), thumb) << "the thumb follows the box";
    const int last = first_line();
    EXPECT_GT(last, 25);

    // Dragging the thumb to the top scrolls to the start; a click below the thumb pages down.
    mouse(WM_LBUTTONDOWN, bottom);
    mouse(WM_MOUSEMOVE, bottom - b.bottom / 2);
    mouse(WM_MOUSEMOVE, -40);
    mouse(WM_LBUTTONUP, -40);
    EXPECT_EQ(first_line(), 0);
    EXPECT_EQ(at(top), thumb);
    mouse(WM_LBUTTONDOWN, bottom);
    mouse(WM_LBUTTONUP, bottom);
    EXPECT_GT(first_line(), 0);
    EXPECT_LT(first_line(), last);
  }
  EXPECT_TRUE(save_screenshot(w, "window-win32-scrolled.bmp"));
}

TEST_F(Win32ViewTest, FolderPickerStartsAtTheGameFolder) {
  // At the top of a drive: the picker lists no hidden folders, and the temporary folder
  // may lie in one.
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemWindowsDirectoryW(system, MAX_PATH), 2u);
  const std::wstring name = L"kex-picker-起点-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring folder = std::wstring(system, 3) + name;
  CreateDirectoryW(folder.c_str(), nullptr);
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  view_->set_text(Control::kGameDirLabel, "游戏目录: " + utf8(folder));

  // Reads the picker's selected folder once it shows, then cancels it.
  std::wstring selected;
  HWND owner = view_->window();
  std::thread watcher([&] {
    for (int i = 0; i < 200; ++i) {
      Sleep(50);
      HWND picker = nullptr;
      for (HWND top = nullptr; (top = FindWindowExW(nullptr, top, L"#32770", nullptr)) != nullptr;) {
        if (GetWindow(top, GW_OWNER) == owner && IsWindowVisible(top)) picker = top;
      }
      if (!picker) continue;
      HWND tree = nullptr;
      EnumChildWindows(
          picker,
          [](HWND child, LPARAM found) -> BOOL {
            wchar_t cls[32] = {};
            GetClassNameW(child, cls, 32);
            if (wcscmp(cls, L"SysTreeView32") != 0) return TRUE;
            *reinterpret_cast<HWND*>(found) = child;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&tree));
      wchar_t text[MAX_PATH] = {};
      if (tree) {
        auto item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
        TVITEMW tv = {};
        tv.mask = TVIF_TEXT;
        tv.hItem = item;
        tv.pszText = text;
        tv.cchTextMax = MAX_PATH;
        if (item) SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
      }
      selected = text;
      if (selected == name || i > 100) {
        PostMessageW(picker, WM_COMMAND, IDCANCEL, 0);
        return;
      }
    }
  });
  bool chosen = false;
  view_->pick_folder("选择目录", [&](const std::string&) { chosen = true; });
  watcher.join();
  EXPECT_EQ(utf8(selected), utf8(name));
  EXPECT_FALSE(chosen) << "a cancelled picker chooses nothing";
  if (SUCCEEDED(com)) CoUninitialize();
  RemoveDirectoryW(folder.c_str());
}

TEST_F(Win32ViewTest, BarPaintsExactlyTheColumnsOfItsSpan) {
  view_->repaint_bar(BarSpan{});
  const std::vector<uint32_t> empty = view_->render_client();
  ASSERT_EQ(empty.size(), static_cast<size_t>(kClientWidth) * kClientHeight);

  view_->repaint_bar(BarSpan{100, 48});
  const std::vector<uint32_t> span = view_->render_client();
  view_->repaint_bar(BarSpan{0, kBarWidth});
  const std::vector<uint32_t> full = view_->render_client();

  const int y = kBarY + kBarHeight / 2;
  int changed = 0;
  for (int x = 0; x < kClientWidth; ++x) {
    const bool inside = x >= kBarX + 100 && x < kBarX + 148;
    if (inside) {
      // The fill's own columns, at their place in the groove.
      EXPECT_EQ(pixel(span, x, y), pixel(full, x, y)) << x;
    } else {
      EXPECT_EQ(pixel(span, x, y), pixel(empty, x, y)) << x;
    }
    if (pixel(full, x, y) != pixel(empty, x, y)) ++changed;
  }
  // The fill is visible over the groove (not the background again).
  EXPECT_GT(changed, kBarWidth / 2);
  for (int x = 0; x < kClientWidth; ++x) {
    if (x < kBarX || x >= kBarX + kBarWidth) {
      EXPECT_EQ(pixel(full, x, y), pixel(empty, x, y)) << x;
    }
  }
  // Rows above and below the groove are left alone.
  for (int x = kBarX; x < kBarX + kBarWidth; ++x) {
    EXPECT_EQ(pixel(full, x, kBarY - 1), pixel(empty, x, kBarY - 1));
    EXPECT_EQ(pixel(full, x, kBarY + kBarHeight), pixel(empty, x, kBarY + kBarHeight));
  }
}

TEST_F(Win32ViewTest, WithoutItsPicturesTheWindowStillWorks) {
  // A module that has none of the window's resources.
  HMODULE bare = LoadLibraryW(L"advapi32.dll");
  ASSERT_NE(bare, nullptr);
  open(bare);
  if (IsSkipped()) return;
  view_->repaint_bar(BarSpan{0, kBarWidth});
  const std::vector<uint32_t> image = view_->render_client();
  ASSERT_FALSE(image.empty());
  // A flat background, and no bar without its fill picture.
  EXPECT_EQ(pixel(image, 200, 300), 0x100F0Eu);
  EXPECT_EQ(pixel(image, kBarX + 10, kBarY + 5), 0x100F0Eu);

  // Buttons fall back to panel-coloured faces: the corner of the play button shows the panel.
  HWND play = view_->control(Control::kPlayButton);
  InvalidateRect(play, nullptr, TRUE);
  UpdateWindow(play);
  pump(2);
  HDC dc = GetDC(play);
  EXPECT_EQ(GetPixel(dc, 2, 2), RGB(39, 38, 44));
  ReleaseDC(play, dc);
  EXPECT_TRUE(save_screenshot(view_->window(), "window-win32-no-pictures.bmp"));
  view_.reset();
  FreeLibrary(bare);
}

TEST_F(Win32ViewTest, ButtonsAndTheCloseBoxReachTheController) {
  HWND w = view_->window();
  const struct {
    int id;
    Command command;
  } buttons[] = {{kIdChangeButton, Command::kChangeFolder},
                 {kIdCheckButton, Command::kCheckOrInstall},
                 {kIdPlayButton, Command::kPlay}};
  for (const auto& b : buttons) SendMessageW(w, WM_COMMAND, MAKEWPARAM(b.id, BN_CLICKED), 0);
  // Other notifications of the same controls are not presses.
  SendMessageW(w, WM_COMMAND, MAKEWPARAM(kIdPlayButton, BN_SETFOCUS), 0);
  EXPECT_EQ(listener_.commands,
            (std::vector<Command>{Command::kChangeFolder, Command::kCheckOrInstall, Command::kPlay}));

  // The exit button and the title bar's close box both ask the controller, which decides;
  // the window stays until it says close().
  SendMessageW(w, WM_COMMAND, MAKEWPARAM(kIdExitButton, BN_CLICKED), 0);
  SendMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(listener_.closeRequests, 2);
  EXPECT_TRUE(IsWindow(w));
  view_->close();
  EXPECT_FALSE(IsWindow(w));
  EXPECT_TRUE(view_->closed());
  MSG msg;
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the message loop is told to end";
}

TEST_F(Win32ViewTest, PostedTasksRunOnTheWindowThreadInOrderAndNotAfterClose) {
  const DWORD ui = GetCurrentThreadId();
  std::vector<int> ran;
  std::atomic<bool> wrong_thread{false};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) {
      view_->post([&, i] {
        if (GetCurrentThreadId() != ui) wrong_thread = true;
        ran.push_back(i);
      });
    }
  });
  worker.join();
  pump(5);
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_FALSE(wrong_thread);

  view_->start_animation();
  Sleep(150);
  pump(5);
  EXPECT_GT(listener_.ticks, 0);
  view_->stop_animation();

  view_->post([&] { ran.push_back(-1); });
  view_->close();
  pump(5);
  view_->post([&] { ran.push_back(-2); });
  pump(5);
  EXPECT_EQ(ran.size(), 100u) << "nothing runs once the window is closed";
}

TEST_F(Win32ViewTest, LogLinesAppendAtTheEndUpToTheLimit) {
  HWND log = view_->control(Control::kLogBox);
  view_->append_log("[12:00:00] 一\r\n");
  view_->append_log("[12:00:01] 二\r\n");
  EXPECT_EQ(text_of(log), "[12:00:00] 一\r\n[12:00:01] 二\r\n");
  // One large insertion (the edit control lays its text out again on every one).
  std::string many;
  while (many.size() < 520000) many += std::string(78, 'x') + "\r\n";
  view_->append_log(many);
  EXPECT_EQ(GetWindowTextLengthW(log), 512000);
}

}  // namespace
}  // namespace kex::ui
