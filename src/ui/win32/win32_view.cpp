/*
 * Implements the View for Windows: one top-level window whose picture is painted into a back
 * buffer, with owner-drawn buttons, static labels and two edit boxes carrying skinned scroll bars.
 * A hidden message-only window carries closures handed to post() back onto the UI thread.
 * main_wnd_proc ties each window message to its view through the creation parameter, and handle()
 * turns button clicks, the close box, the context menu and timer ticks into ViewListener calls.
 * The calls go in order: construct, create() (WM_CREATE builds the controls), then show() with the
 * listener. Once closed_ is set, queued tasks and late dialog answers are dropped.
 */
#include "ui/win32/win32_view.h"

#include <commctrl.h>
#include <shlobj.h>

#include <algorithm>
#include <utility>

#include "ui/palette.h"
#include "ui/progress_bar.h"
#include "ui/repair_messages.h"
#include "ui/ui_messages.h"
#include "ui/win32/skinned_scroll_bar.h"

namespace kex::ui {

namespace {

// The one timer of the main window: it drives on_animation_tick between start_animation and
// stop_animation.
constexpr UINT kTimerId = 1;
// post() allocates the closure; task_wnd_proc takes it over and frees it whether it runs or not,
// and the destructor frees any still queued.
constexpr UINT kMsgTask = WM_APP + 1;  // lParam: a heap std::function<void()>, owned by the receiver
constexpr wchar_t kTaskClassName[] = L"KexLauncherTaskClass";
// Passed to EM_LIMITTEXT on the log box, so EM_REPLACESEL inserts no more than this many
// characters in all.
constexpr int kLogLimit = 512000;  // characters
// Used by draw_button: the focus frame is the button rectangle shrunk by this much on each side.
constexpr int kFocusInset = 4;     // pixels between a button's edge and its focus mark

COLORREF colour(palette::Rgb c) { return RGB(c.r, c.g, c.b); }

// kStatusSmaller and kStatusSmallest serve a status text too long for its line.
enum Font {
  // Indexes both kFontSpecs and Art::fonts; kFonts is the count, so a new font needs an entry in
  // both places at the same position.
  kTitle, kTagline, kPlay, kButton, kVersion, kHeading, kNotice, kStatus, kDirectory, kFooter, kLog,
  kStatusSmaller, kStatusSmallest, kFonts
};
struct FontSpec {
  int height, weight;
};
// Heights are in pixels and go to CreateFontW negated, which asks for that character height; for
// example kTitle is 34 px at weight 700, kStatusSmallest 12 px at 700.
constexpr FontSpec kFontSpecs[kFonts] = {{34, 700}, {15, 600}, {20, 700}, {16, 700}, {17, 700}, {16, 700}, {16, 400},
                                         {15, 700}, {14, 400}, {13, 600}, {14, 400}, {13, 700}, {12, 700}};

// Indexes kBrushColours and Art::brushes; control_colours picks one per control and hands out the
// Art's brush.
enum Brush { kWindowBrush, kPanelBrush, kTextBoxBrush, kDirectoryBrush, kBrushes };
constexpr palette::Rgb kBrushColours[kBrushes] = {palette::kWindowFallback, palette::kPanel, palette::kTextBox,
                                                  palette::kDirectory};

// The controls in creation order, which is also the keyboard order.
struct ControlSpec {
  // controls_ is filled at this index in on_create, so control() finds the window; headings are
  // created but not stored.
  int control;  // index into controls_, or -1 for a heading
  const wchar_t* cls;
  const char* text;
  DWORD style;
  int x, y, w, h, id;
  Font font;
};
// The speed label starts at 428 + 270 = 698, so status and speed together span 460 pixels, as wide
// as the headings above them.
constexpr int kStatusWidth = 270, kSpeedWidth = 190, kStatusHeight = 22;  // the speed label follows the status
constexpr DWORD kBoxStyle = WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY;
constexpr DWORD kButtonStyle = BS_OWNERDRAW | WS_TABSTOP;
// Each entry becomes one child window; its id is what WM_COMMAND and WM_DRAWITEM report, and its
// font indexes Art::fonts.
const ControlSpec kControls[] = {
    {static_cast<int>(Control::kVersionLabel), L"STATIC", kTextVersionInitial, SS_ENDELLIPSIS, 428, 56, 460, 22,
     kIdVersionLabel, kVersion},
    {static_cast<int>(Control::kGameDirLabel), L"STATIC", "游戏目录: ", SS_PATHELLIPSIS, 436, 90, 352, 18,
     kIdGameDirLabel, kDirectory},
    {static_cast<int>(Control::kChangeButton), L"BUTTON", kTextChange, kButtonStyle, 804, 84, 84, 30, kIdChangeButton,
     kButton},
    {-1, L"STATIC", kTextNoticeHeading, 0, 428, 132, 460, 22, 0, kHeading},
    {static_cast<int>(Control::kNoticeBox), L"EDIT", kTextNoticeInitial, kBoxStyle, 436, 163, 444, 112, kIdNoticeBox,
     kNotice},
    {-1, L"STATIC", kTextLogHeading, 0, 428, 289, 460, 22, 0, kHeading},
    {static_cast<int>(Control::kLogBox), L"EDIT", "", kBoxStyle, 436, 321, 444, 102, kIdLogBox, kLog},
    {static_cast<int>(Control::kStatusLabel), L"STATIC", kTextStatusInitial, SS_ENDELLIPSIS, 428, 440, kStatusWidth,
     kStatusHeight, kIdStatusLabel, kStatus},
    {static_cast<int>(Control::kSpeedLabel), L"STATIC", "", SS_RIGHT, 428 + kStatusWidth, 440, kSpeedWidth,
     kStatusHeight, kIdSpeedLabel, kStatus},
    {static_cast<int>(Control::kExitButton), L"BUTTON", kTextExit, kButtonStyle, 428, 504, 86, 52, kIdExitButton,
     kButton},
    {static_cast<int>(Control::kCheckButton), L"BUTTON", kTextCheck, kButtonStyle, 526, 504, 138, 52, kIdCheckButton,
     kButton},
    {static_cast<int>(Control::kPlayButton), L"BUTTON", kTextPlay, kButtonStyle, 676, 502, 212, 56, kIdPlayButton,
     kPlay},
};

// Selects an object into a DC for one scope.
class Selected {
 public:
  // A null object selects nothing, and then the destructor restores nothing.
  Selected(HDC dc, HGDIOBJ object) : dc_(dc), old_(object ? SelectObject(dc, object) : nullptr) {}
  ~Selected() {
    if (old_) SelectObject(dc_, old_);
  }
  Selected(const Selected&) = delete;
  Selected& operator=(const Selected&) = delete;

 private:
  HDC dc_;
  HGDIOBJ old_;
};

// A GDI object deleted at the end of its scope.
template <typename T>
class Owned {
 public:
  // Takes ownership of object; a null object is allowed and skipped on destruction.
  explicit Owned(T object) : object_(object) {}
  ~Owned() {
    if (object_) DeleteObject(object_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T get() const { return object_; }

 private:
  T object_;
};

// A popup menu destroyed at the end of its scope.
class OwnedMenu {
 public:
  // The menu may be null when creation fails; callers check get() before use.
  OwnedMenu() : menu_(CreatePopupMenu()) {}
  ~OwnedMenu() {
    if (menu_) DestroyMenu(menu_);
  }
  OwnedMenu(const OwnedMenu&) = delete;
  OwnedMenu& operator=(const OwnedMenu&) = delete;
  HMENU get() const { return menu_; }

 private:
  HMENU menu_;
};

// A memory DC for one scope.
class MemoryDc {
 public:
  // Compatible with like, so bitmaps selected into it can be copied onto like.
  explicit MemoryDc(HDC like) : dc_(CreateCompatibleDC(like)) {}
  ~MemoryDc() {
    if (dc_) DeleteDC(dc_);
  }
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// Copies w x h pixels of picture from (sx, sy) to (x, y) of dc.
void blit_picture(HDC dc, HBITMAP picture, int x, int y, int w, int h, int sx, int sy) {
  // The picture is selected only for this copy; Selected restores the memory DC's old bitmap
  // before MemoryDc deletes it.
  MemoryDc source(dc);
  Selected keep(source.get(), picture);
  BitBlt(dc, x, y, w, h, source.get(), sx, sy, SRCCOPY);
}

// A text of the log, converted without a length limit; bytes that are not UTF-8 show as
// replacement characters.
std::wstring wide_unbounded(const std::string& text) {
  // The first call measures, the second fills. Without MB_ERR_INVALID_CHARS invalid bytes become
  // replacement characters instead of failing the whole text, unlike Utf16Ring::convert.
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The folder that a game directory line names ("游戏目录: <folder>"), or empty.
std::string folder_of_label(const std::string& text) {
  // The prefix is the format up to "%s", or all of it when there is none; a text that does not
  // start with that prefix yields an empty folder, and the picker then opens at its default place.
  const std::string format = kTextGameDirFormat;
  const std::string prefix = format.substr(0, format.find("%s"));
  return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : std::string();
}

// Opens the folder picker at the folder its data names, when that is a folder.
int CALLBACK picker_started(HWND picker, UINT msg, LPARAM, LPARAM data) {
  // data is the wide start folder that pick_folder passes as lParam; it stays alive because
  // pick_folder is still waiting inside SHBrowseForFolderW.
  const auto* folder = reinterpret_cast<const wchar_t*>(data);
  // Only on BFFM_INITIALIZED, once the dialog exists; a folder that no longer exists leaves the
  // picker's own default selection.
  if (msg == BFFM_INITIALIZED && folder && *folder && GetFileAttributesW(folder) != INVALID_FILE_ATTRIBUTES) {
    // TRUE tells the picker that data is a path string, not an item ID list.
    SendMessageW(picker, BFFM_SETSELECTIONW, TRUE, data);
  }
  return 0;
}

// The shadow goes down first at (sx, sy) and the text over it at (x, y); callers offset them by
// one or two pixels. The caller sets the transparent background mode.
void paint_shadowed_text(HDC dc, HFONT font, const wchar_t* text, int sx, int sy, int x, int y, COLORREF fg) {
  Selected keep(dc, font);
  const int length = static_cast<int>(wcslen(text));
  SetTextColor(dc, colour(palette::kShadow));
  TextOutW(dc, sx, sy, text, length);
  SetTextColor(dc, fg);
  TextOutW(dc, x, y, text, length);
}

}  // namespace

const wchar_t* Utf16Ring::convert(const std::string& text) {
  // Eight slots used in turn: a returned pointer stays valid until eight further calls reuse its
  // slot, which lets one call such as MessageBoxW take both text and title.
  next_ = (next_ + 1) % 8;
  wchar_t* out = buffers_[next_];
  out[0] = L'\0';
  // Texts longer than 4 * 1023 bytes come back empty without converting.
  if (text.empty() || text.size() > 4 * 1023) return out;
  // Fails, giving 0 and so an empty text, on invalid UTF-8 or when the result would not fit 1023
  // UTF-16 units.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out, 1023);
  out[n > 0 ? n : 0] = L'\0';
  return out;
}

// Every font, brush, icon and bitmap the view paints with, made once from the module's resources
// and freed with the view.
struct Win32LauncherView::Art {
  HFONT fonts[kFonts] = {};
  HBRUSH brushes[kBrushes] = {};
  HICON icon = nullptr;
  // Ids 102 background, 103 to 114 the button plates in threes (normal, pressed, disabled), 115
  // the progress bar's fill picture; any can be null when its resource is missing.
  HBITMAP pictures[14] = {};  // bitmaps 102 to 115

  explicit Art(HINSTANCE instance) {
    for (int i = 0; i < kFonts; ++i) {
      fonts[i] = CreateFontW(-kFontSpecs[i].height, 0, 0, 0, kFontSpecs[i].weight, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                             DEFAULT_PITCH | FF_DONTCARE, L"Microsoft YaHei UI");
    }
    for (int i = 0; i < kBrushes; ++i) brushes[i] = CreateSolidBrush(colour(kBrushColours[i]));
    // One size serves as the window's icons and the painted 48 x 48 logo.
    icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(101), IMAGE_ICON, 48, 48, 0));
    for (int id = 102; id <= 115; ++id) {
      pictures[id - 102] =
          static_cast<HBITMAP>(LoadImageW(instance, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    }
  }
  ~Art() {
    for (HFONT f : fonts) {
      if (f) DeleteObject(f);
    }
    for (HBRUSH b : brushes) {
      if (b) DeleteObject(b);
    }
    for (HBITMAP p : pictures) {
      if (p) DeleteObject(p);
    }
    if (icon) DestroyIcon(icon);
  }
  // Only ids 102 to 115 are valid; others index outside pictures.
  HBITMAP picture(int id) const { return pictures[id - 102]; }
};

// Creates the message-only task window before any window exists, so post() works from construction
// on; its user data points back at this view so task_wnd_proc can check closed_.
Win32LauncherView::Win32LauncherView(HINSTANCE instance)
    : instance_(instance), art_(std::make_unique<Art>(instance)) {
  WNDCLASSEXW tc = {};
  tc.cbSize = sizeof(tc);
  tc.lpfnWndProc = task_wnd_proc;
  tc.hInstance = instance_;
  tc.lpszClassName = kTaskClassName;
  RegisterClassExW(&tc);  // already there for a second view of the process
  taskWindow_ = CreateWindowExW(0, kTaskClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance_, nullptr);
  if (taskWindow_) SetWindowLongPtrW(taskWindow_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Win32LauncherView::~Win32LauncherView() {
  // Set first, so nothing still reaching task_wnd_proc or a dialog answer runs during teardown.
  closed_ = true;
  if (hwnd_) DestroyWindow(hwnd_);
  // Closures still queued never run, but are freed.
  MSG msg;
  // Removes the queued task messages of the task window and frees their closures without calling
  // them.
  while (taskWindow_ && PeekMessageW(&msg, taskWindow_, kMsgTask, kMsgTask, PM_REMOVE)) {
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  }
  if (taskWindow_) DestroyWindow(taskWindow_);
  // The class refers to this view's icon.
  if (classRegistered_) UnregisterClassW(kWindowClassName, instance_);
}

// Fails when the class cannot be registered, which includes a class of that name still registered
// by another live view of the process.
bool Win32LauncherView::create(const std::string& title, const std::string& edition) {
  edition_ = edition;
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = main_wnd_proc;
  wc.hInstance = instance_;
  wc.hIcon = art_->icon;
  wc.hIconSm = art_->icon;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = kWindowClassName;
  if (!RegisterClassExW(&wc)) return false;
  classRegistered_ = true;

  const DWORD style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  RECT r = {0, 0, kClientWidth, kClientHeight};
  AdjustWindowRect(&r, style, FALSE);
  const int w = r.right - r.left, h = r.bottom - r.top;
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  // Centres the window on the primary screen; a window larger than the screen is put at its top or
  // left edge instead.
  const int x = sw > w ? (sw - w) / 2 : 0, y = sh > h ? (sh - h) / 2 : 0;
  // this travels as the creation parameter; WM_NCCREATE stores it and sets hwnd_, so on_create
  // (run from WM_CREATE inside this call) already has hwnd_.
  hwnd_ = CreateWindowExW(0, kWindowClassName, texts_.convert(title), style, x, y, w, h, nullptr, nullptr, instance_,
                          this);
  return hwnd_ != nullptr;
}

void Win32LauncherView::show(ViewListener* listener) {
  // The listener is kept even without a window. Before this call listener_ is null: WM_CLOSE then
  // closes at once and button commands are ignored.
  listener_ = listener;
  if (!hwnd_) return;
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
}

// Null for a control that failed to be created, and after the window is destroyed; every caller
// checks.
HWND Win32LauncherView::control(Control c) const { return controls_[static_cast<int>(c)]; }

void Win32LauncherView::on_create() {
  SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(art_->icon));
  SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(art_->icon));
  for (const ControlSpec& c : kControls) {
    // Converted with the ring buffer, so initial texts are limited as in Utf16Ring::convert; the
    // spec's id becomes the child id.
    HWND child = CreateWindowExW(0, c.cls, texts_.convert(c.text), WS_CHILD | WS_VISIBLE | c.style, c.x, c.y, c.w, c.h,
                                 hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), instance_, nullptr);
    if (child) SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(art_->fonts[c.font]), TRUE);
    if (c.control >= 0) controls_[c.control] = child;
  }
  // Must follow creation: the limit applies to the existing log box.
  SendMessageW(control(Control::kLogBox), EM_LIMITTEXT, kLogLimit, 0);
  for (Control box : {Control::kNoticeBox, Control::kLogBox}) {
    if (HWND edit = control(box)) {
      // When the bar cannot be made, the box keeps the system bar.
      attach_skinned_scroll_bar(edit, instance_, ScrollBarColours{palette::kDirectory, palette::kMuted, palette::kAmber});
    }
  }
  // The speed label starts empty, so the status line starts at full width.
  fit_status_line();
}

void Win32LauncherView::fit_status_line() {
  HWND status = control(Control::kStatusLabel), speed = control(Control::kSpeedLabel);
  if (!status || !speed) return;
  // The speed label's column is free while it has nothing to say; the status line then
  // takes it, so that an offer's size and its call to update are not cut off.
  const bool speed_shown = GetWindowTextLengthW(speed) > 0;
  // With an empty speed label the status gets 270 + 190 = 460 pixels; with a speed shown, 270.
  const int width = speed_shown ? kStatusWidth : kStatusWidth + kSpeedWidth;
  ShowWindow(speed, speed_shown ? SW_SHOWNA : SW_HIDE);
  SetWindowPos(status, nullptr, 0, 0, width, kStatusHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // A text still too long (an offer names its release and its size) is set a size smaller
  // before the end is cut off.
  wchar_t text[1024] = {};
  const int length = GetWindowTextW(status, text, 1024);
  HFONT font = art_->fonts[kStatus];
  if (HDC dc = GetDC(status)) {
    // Tries the fonts from largest to smallest and stops at the first that fits; when none fits
    // the loop ends on kStatusSmallest and the end is cut off with an ellipsis. A failed
    // measurement keeps the font tried.
    for (Font f : {kStatus, kStatusSmaller, kStatusSmallest}) {
      font = art_->fonts[f];
      Selected keep(dc, font);
      SIZE extent = {};
      if (!GetTextExtentPoint32W(dc, text, length, &extent) || extent.cx <= width) break;
    }
    ReleaseDC(status, dc);
  }
  // WM_SETFONT with FALSE does not redraw; the InvalidateRect below repaints the label in either
  // case.
  if (reinterpret_cast<HFONT>(SendMessageW(status, WM_GETFONT, 0, 0)) != font) {
    SendMessageW(status, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }
  InvalidateRect(status, nullptr, TRUE);
}

void Win32LauncherView::set_text(Control c, const std::string& text) {
  HWND w = control(c);
  if (!w) return;
  SetWindowTextW(w, texts_.convert(text));
  if (c == Control::kSpeedLabel || c == Control::kStatusLabel) fit_status_line();
  // Kept so the folder picker can open at the folder this label names.
  if (c == Control::kGameDirLabel) gameDir_ = folder_of_label(text);
  // An owner-drawn button paints its caption itself.
  if (c == Control::kChangeButton || c == Control::kExitButton || c == Control::kCheckButton ||
      c == Control::kPlayButton) {
    InvalidateRect(w, nullptr, FALSE);
  }
}

void Win32LauncherView::set_enabled(Control c, bool enabled) {
  HWND w = control(c);
  if (!w) return;
  // Read before EnableWindow, because disabling the focused control takes the focus away from it.
  const bool had_focus = !enabled && GetFocus() == w;
  EnableWindow(w, enabled ? TRUE : FALSE);
  // A disabled control drops the focus, and the keyboard would be left with nothing: the
  // focus moves on, as Tab would move it.
  if (had_focus && hwnd_) {
    // The next tab stop after w; when there is none but w itself, the focus goes to the main
    // window.
    HWND next = GetNextDlgTabItem(hwnd_, w, FALSE);
    SetFocus(next && next != w ? next : hwnd_);
  }
}

void Win32LauncherView::append_log(const std::string& line) {
  HWND box = control(Control::kLogBox);
  if (!box) return;
  std::wstring text = wide_unbounded(line);
  const int end = GetWindowTextLengthW(box);
  // An empty selection at the end makes EM_REPLACESEL an append; any selection the player made in
  // the log is lost.
  SendMessageW(box, EM_SETSEL, end, end);
  SendMessageW(box, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  // Scrolls the box so that the new caret at the end, and so the new line, is in view.
  SendMessageW(box, EM_SCROLLCARET, 0, 0);
}

void Win32LauncherView::show_message(const std::string& text, const std::string& title, MessageIcon icon) {
  if (!hwnd_) return;
  const UINT type = icon == MessageIcon::kError     ? MB_ICONERROR
                    : icon == MessageIcon::kWarning ? MB_ICONWARNING
                                                    : MB_ICONINFORMATION;
  // Modal: this call returns only once the box is dismissed, which also ends its nested message
  // loop.
  MessageBoxW(hwnd_, texts_.convert(text), texts_.convert(title), MB_OK | type);
}

void Win32LauncherView::ask_yes_no(const std::string& text, const std::string& title,
                                   std::function<void(bool)> answer) {
  if (!hwnd_) return;
  // While the box is up its nested loop keeps dispatching, so the window can be destroyed
  // meanwhile; WM_DESTROY sets closed_ through forget_window.
  const int pressed = MessageBoxW(hwnd_, texts_.convert(text), texts_.convert(title), MB_YESNO | MB_ICONQUESTION);
  // A box taken down with the window answers nobody.
  if (!closed_) answer(pressed == IDYES);
}

void Win32LauncherView::pick_folder(const std::string& title, std::function<void(const std::string&)> chosen) {
  if (!hwnd_) return;
  BROWSEINFOW bi = {};
  bi.hwndOwner = hwnd_;
  bi.lpszTitle = texts_.convert(title);
  bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  // The picker starts at the current game folder.
  const std::wstring start = wide_unbounded(gameDir_);
  bi.lpfn = picker_started;
  bi.lParam = reinterpret_cast<LPARAM>(start.c_str());
  PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&bi);
  // Null when the player cancels: chosen is not called.
  if (!item) return;
  wchar_t path[MAX_PATH] = {};
  char utf8[1024];
  std::string folder;
  // Fails for items with no file-system path, leaving folder empty so chosen is not called.
  if (SHGetPathFromIDListW(item, path)) {
    // -1 makes n count the terminator, hence n - 1 below; a path needing more than 1024 bytes, or
    // with unpaired surrogates, gives 0 and an empty folder.
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (n > 1) folder.assign(utf8, static_cast<size_t>(n - 1));
  }
  CoTaskMemFree(item);
  if (!folder.empty() && !closed_) chosen(folder);
}

void Win32LauncherView::start_animation() {
  // SetTimer with an id already running replaces its timer, which is the restart the View contract
  // asks for.
  if (hwnd_) SetTimer(hwnd_, kTimerId, kBarTickMs, nullptr);
}

void Win32LauncherView::stop_animation() {
  if (hwnd_) KillTimer(hwnd_, kTimerId);
}

void Win32LauncherView::repaint_bar(BarSpan fill) {
  // Stored even without a window, so paint and render_client use the latest span.
  barFill_ = fill;
  if (!hwnd_) return;
  // Only the bar's rectangle is invalidated; paint still draws the whole client into the back
  // buffer.
  RECT r = {kBarDirtyLeft, kBarDirtyTop, kBarDirtyRight, kBarDirtyBottom};
  InvalidateRect(hwnd_, &r, FALSE);
}

void Win32LauncherView::post(std::function<void()> task) {
  // On a successful post the message owns the closure; when posting fails, or no task window
  // exists, it is freed here and never runs.
  auto* heap = new std::function<void()>(std::move(task));
  if (!taskWindow_ || !PostMessageW(taskWindow_, kMsgTask, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
}

void Win32LauncherView::close() {
  // A second call does nothing; hiding first takes the window off screen before its children are
  // torn down.
  if (closed_) return;
  closed_ = true;
  if (hwnd_) {
    ShowWindow(hwnd_, SW_HIDE);
    DestroyWindow(hwnd_);  // WM_DESTROY ends the message loop
  }
}

void Win32LauncherView::forget_window() {
  // From WM_DESTROY: clearing hwnd_ and the controls turns later View calls into no-ops instead of
  // calls on destroyed windows.
  closed_ = true;
  hwnd_ = nullptr;
  std::fill(std::begin(controls_), std::end(controls_), nullptr);
}

LRESULT CALLBACK Win32LauncherView::task_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != kMsgTask) return DefWindowProcW(hwnd, msg, wp, lp);
  // Taking ownership first frees the closure on every return path below.
  std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
  auto* self = reinterpret_cast<Win32LauncherView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Tasks arriving after close, or after the view's user data was cleared, are dropped unrun.
  if (self && !self->closed_ && task && *task) (*task)();
  return 0;
}

LRESULT CALLBACK Win32LauncherView::main_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages before WM_NCCREATE find no view in the user data and go to DefWindowProcW below.
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<Win32LauncherView*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<Win32LauncherView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(msg, wp, lp);
}

LRESULT Win32LauncherView::handle(UINT msg, WPARAM wp, LPARAM lp) {
  HWND hwnd = hwnd_;
  switch (msg) {
    case WM_CREATE:
      on_create();
      return 0;
    case WM_DESTROY:
      KillTimer(hwnd, kTimerId);
      // Cleared before forget_window so the messages that follow, such as WM_NCDESTROY, go
      // straight to DefWindowProcW.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      forget_window();
      // Ends the thread's message loop, which is what ends the window run.
      PostQuitMessage(0);
      return 0;
    case WM_ACTIVATE:
      // The focus goes to the window itself when it comes back (after a message box, say):
      // the control that had it gets it back.
      if (LOWORD(wp) == WA_INACTIVE) {
        HWND focus = GetFocus();
        focusWhenInactive_ = focus && IsChild(hwnd, focus) ? focus : nullptr;
      } else if (focusWhenInactive_ && IsWindow(focusWhenInactive_) && IsWindowEnabled(focusWhenInactive_)) {
        SetFocus(focusWhenInactive_);
        return 0;
      }
      break;
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers the whole client area
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT client;
      GetClientRect(hwnd, &client);
      const int w = client.right, h = client.bottom;
      // Double buffering: the whole client is painted into a memory bitmap and copied in one blit,
      // so partial painting never shows.
      MemoryDc back(dc);
      Owned<HBITMAP> surface(CreateCompatibleBitmap(dc, w, h));
      {
        Selected keep(back.get(), surface.get());
        paint(back.get(), w, h);
        BitBlt(dc, 0, 0, w, h, back.get(), 0, 0, SRCCOPY);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_TIMER:
      // Other timer ids are ignored; ticks before show() have no listener to go to.
      if (wp == kTimerId && listener_) listener_->on_animation_tick();
      return 0;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      // Only buttons are owner-drawn here; anything else gets default handling.
      if (item->CtlType != ODT_BUTTON) break;
      return draw_button(*item) ? TRUE : FALSE;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
      // Returns the brush that paints the control's background.
      return control_colours(reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp), msg == WM_CTLCOLOREDIT);
    case WM_CLOSE:
      // The controller decides; it asks first while an operation runs.
      if (listener_) {
        listener_->on_close_request();
      } else {
        close();
      }
      return 0;
    case WM_CONTEXTMENU: {
      // The check button has a menu of one entry; the button passes its right click here.
      HWND button = GetDlgItem(hwnd, kIdCheckButton);
      // Only the check button's menu, and only while it is enabled and a listener is set; other
      // context menus get default handling.
      if (reinterpret_cast<HWND>(wp) != button || !listener_ || !IsWindowEnabled(button)) break;
      POINT at{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
      // An lParam of -1 means the menu came from the keyboard and carries no pointer position.
      if (lp == -1) {
        // From the keyboard: under the button.
        RECT r;
        GetWindowRect(button, &r);
        at = POINT{r.left, r.bottom};
      }
      OwnedMenu menu;
      if (!menu.get()) return 0;
      const std::wstring item = wide_unbounded(kMenuVerifyAndRepair);
      AppendMenuW(menu.get(), MF_STRING, kIdVerifyAndRepairItem, item.c_str());
      const UINT chosen = static_cast<UINT>(
          TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, hwnd, nullptr));
      if (chosen == kIdVerifyAndRepairItem && listener_) listener_->on_command(Command::kVerifyAndRepair);
      return 0;
    }
    case WM_COMMAND:
      // High word 0 is BN_CLICKED. The exit button goes through WM_CLOSE, so it takes the same
      // path as the close box.
      if (HIWORD(wp) == 0 && listener_) {
        switch (LOWORD(wp)) {
          case kIdExitButton: SendMessageW(hwnd, WM_CLOSE, 0, 0); return 0;
          case kIdChangeButton: listener_->on_command(Command::kChangeFolder); return 0;
          case kIdCheckButton: listener_->on_command(Command::kCheckOrInstall); return 0;
          case kIdPlayButton: listener_->on_command(Command::kPlay); return 0;
          default: break;
        }
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void Win32LauncherView::paint(HDC dc, int width, int height) const {
  // Drawn back to front: background picture (or the window colour), bar fill, logo, painted texts,
  // then the status dot.
  if (HBITMAP background = art_->picture(102)) {
    blit_picture(dc, background, 0, 0, width, height, 0, 0);
  } else {
    RECT all = {0, 0, width, height};
    FillRect(dc, &all, art_->brushes[kWindowBrush]);
  }
  if (HBITMAP fill = art_->picture(115); fill && barFill_.width > 0) {
    // Columns srcX to srcX + width of the fill picture land at the same offset from kBarX; for
    // srcX 40 and width 100, picture columns 40 to 139 fill bar columns 40 to 139.
    blit_picture(dc, fill, kBarX + barFill_.srcX, kBarY, barFill_.width, kBarHeight, barFill_.srcX, 0);
  }
  if (art_->icon) DrawIconEx(dc, 22, 16, art_->icon, 48, 48, 0, nullptr, DI_NORMAL);

  SetBkMode(dc, TRANSPARENT);
  paint_shadowed_text(dc, art_->fonts[kTitle], texts_.convert(kTextProductName), 80, 15, 78, 13,
                      colour(palette::kGold));
  paint_shadowed_text(dc, art_->fonts[kTagline], texts_.convert(kTextTagline), 80, 52, 79, 51,
                      colour(palette::kAmber));
  paint_shadowed_text(dc, art_->fonts[kFooter], texts_.convert(edition_), 49, 580, 48, 579, colour(palette::kIvory));

  // An 8 x 8 green dot left of the edition line; brush and pen stay selected until the end of the
  // function, before they are deleted.
  Owned<HBRUSH> dot(CreateSolidBrush(colour(palette::kGreen)));
  Owned<HPEN> rim(CreatePen(PS_SOLID, 1, colour(palette::kGreen)));
  Selected keep_brush(dc, dot.get());
  Selected keep_pen(dc, rim.get());
  Ellipse(dc, 32, 584, 40, 592);
}

bool Win32LauncherView::draw_button(const DRAWITEMSTRUCT& item) const {
  // Captions longer than 64 characters are cut.
  wchar_t text[65] = {};
  GetWindowTextW(item.hwndItem, text, 65);
  const bool play = item.CtlID == static_cast<UINT>(kIdPlayButton);
  // The first of the button's three plates: play 103, change 109, exit 112, check 106.
  const int first = play                                            ? 103
                    : item.CtlID == static_cast<UINT>(kIdChangeButton) ? 109
                    : item.CtlID == static_cast<UINT>(kIdExitButton)   ? 112
                                                                       : 106;
  const bool disabled = (item.itemState & ODS_DISABLED) != 0;
  const bool pressed = !disabled && (item.itemState & ODS_SELECTED) != 0;
  HDC dc = item.hDC;
  RECT r = item.rcItem;

  // Offset 2 for disabled, 1 for pressed, 0 otherwise; a missing state plate falls back to the
  // normal one, and with no plate at all the panel colour fills the button.
  HBITMAP skin = art_->picture(first + (disabled ? 2 : pressed ? 1 : 0));
  if (!skin) skin = art_->picture(first);
  if (skin) {
    BITMAP info = {};
    GetObjectW(skin, sizeof info, &info);
    MemoryDc source(dc);
    Selected keep(source.get(), skin);
    SetStretchBltMode(dc, COLORONCOLOR);
    // The plate is stretched to the button's size whatever its own size.
    StretchBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, source.get(), 0, 0, info.bmWidth, info.bmHeight,
               SRCCOPY);
  } else {
    Owned<HBRUSH> face(CreateSolidBrush(colour(palette::kPanel)));
    FillRect(dc, &r, face.get());
  }

  Selected keep_font(dc, art_->fonts[play ? kPlay : kButton]);
  SetBkMode(dc, TRANSPARENT);
  const UINT format = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
  // Disabled: muted text without shadow. Play: dark ink without shadow on its light plate. Others:
  // a shadow one pixel down and right. Pressed text moves one pixel down and right in both pressed
  // cases.
  if (disabled) {
    SetTextColor(dc, colour(palette::kMuted));
    DrawTextW(dc, text, -1, &r, format);
  } else if (play) {
    if (pressed) {
      r.left += 1;
      r.top += 1;
    }
    SetTextColor(dc, colour(palette::kInk));
    DrawTextW(dc, text, -1, &r, format);
  } else {
    if (pressed) {
      r.left += 1;
      r.top += 1;
    }
    RECT shadow = {r.left + 1, r.top + 1, r.right + 1, r.bottom + 1};
    SetTextColor(dc, colour(palette::kShadow));
    DrawTextW(dc, text, -1, &shadow, format);
    SetTextColor(dc, colour(pressed ? palette::kGold : palette::kIvory));
    DrawTextW(dc, text, -1, &r, format);
  }
  if ((item.itemState & ODS_FOCUS) != 0) {
    // A thin frame inside the plate's rim, dark on the light play plate, gold on the others.
    RECT mark = item.rcItem;
    // Inset by kFocusInset so the frame lies inside the plate's rim.
    InflateRect(&mark, -kFocusInset, -kFocusInset);
    Owned<HBRUSH> frame(CreateSolidBrush(colour(play ? palette::kInk : palette::kGold)));
    FrameRect(dc, &mark, frame.get());
  }
  return true;
}

LRESULT Win32LauncherView::control_colours(HDC dc, HWND c, bool edit) const {
  palette::Rgb fg = palette::kAmber;
  Brush bg = kPanelBrush;
  // The first match wins: any edit other than the log takes the notice box colours, and unmatched
  // statics such as the headings keep amber on the panel brush.
  if (c == control(Control::kLogBox)) {
    fg = palette::kSand, bg = kTextBoxBrush;
  } else if (c == control(Control::kNoticeBox) || edit) {
    fg = palette::kIvory, bg = kTextBoxBrush;
  } else if (c == control(Control::kGameDirLabel)) {
    fg = palette::kIvory, bg = kDirectoryBrush;
  } else if (c == control(Control::kVersionLabel)) {
    fg = palette::kGold;
  } else if (c == control(Control::kStatusLabel)) {
    fg = palette::kIvory;
  } else if (c == control(Control::kSpeedLabel)) {
    fg = palette::kGreen;
  }
  SetTextColor(dc, colour(fg));
  SetBkColor(dc, colour(kBrushColours[bg]));
  // The brush belongs to Art and outlives the call, as this message requires.
  return reinterpret_cast<LRESULT>(art_->brushes[bg]);
}

// Paints the window's own picture (not its child controls) into a top-down 32-bit DIB and returns
// kClientWidth * kClientHeight pixels, row by row from the top; empty when the DIB cannot be made.
std::vector<uint32_t> Win32LauncherView::render_client() const {
  std::vector<uint32_t> pixels;
  HDC screen = GetDC(nullptr);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = kClientWidth;
  bi.bmiHeader.biHeight = -kClientHeight;  // top row first
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  Owned<HBITMAP> surface(CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (surface.get() && bits) {
    MemoryDc dc(screen);
    Selected keep(dc.get(), surface.get());
    paint(dc.get(), kClientWidth, kClientHeight);
    // GDI may batch drawing; flushing makes sure the bits are written before they are read.
    GdiFlush();
    const auto* p = static_cast<const uint32_t*>(bits);
    pixels.assign(p, p + static_cast<size_t>(kClientWidth) * kClientHeight);
    // Each pixel of a 32-bit BI_RGB DIB reads as 0x00RRGGBB; the top byte is undefined, so masking
    // it makes the result comparable.
    for (uint32_t& px : pixels) px &= 0xFFFFFF;
  }
  ReleaseDC(nullptr, screen);
  return pixels;
}

}  // namespace kex::ui
