#include "ui/win32/skinned_scroll_bar.h"

#include <algorithm>
#include <memory>

namespace kex::ui {

namespace {

constexpr wchar_t kBarClassName[] = L"KexSkinnedScrollBar";
constexpr wchar_t kBarProperty[] = L"KexSkinnedScrollBar";  // on the box: its bar
constexpr wchar_t kProcProperty[] = L"KexEditProcedure";     // on the box: its own procedure
constexpr int kMinThumb = 18;  // pixels: a long text still leaves a thumb to grab

struct Bar {
  HWND edit = nullptr;
  ScrollBarColours colours{};
  SCROLLINFO shown{};  // what the bar shows now
  bool dragging = false;
  int grab = 0;       // pointer's distance from the thumb's top while dragging
  int dragTop = 0;    // the thumb's top while dragging: the box does not report it meanwhile
};

COLORREF colour(palette::Rgb c) { return RGB(c.r, c.g, c.b); }

Bar* bar_of(HWND hwnd) { return reinterpret_cast<Bar*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

SCROLLINFO scroll_info(HWND edit) {
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_ALL;
  if (!GetScrollInfo(edit, SB_VERT, &si)) si = SCROLLINFO{sizeof si, 0, 0, 0, 0, 0, 0};
  return si;
}

// The thumb's top and height in a strip of the given height; height 0 when there is
// nothing to scroll.
struct Thumb {
  int top, height;
};
Thumb thumb_of(const SCROLLINFO& si, int strip) {
  const int range = si.nMax - si.nMin + 1;
  const int page = static_cast<int>(si.nPage);
  if (page <= 0 || range <= page || strip <= 0) return {0, 0};
  const int height = std::clamp(static_cast<int>(static_cast<long long>(strip) * page / range), kMinThumb, strip);
  const int travel = strip - height, steps = range - page;
  const int pos = std::clamp(si.nPos - si.nMin, 0, steps);
  return {static_cast<int>(static_cast<long long>(travel) * pos / steps), height};
}

void paint(HWND hwnd, const Bar& bar) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  HBRUSH trough = CreateSolidBrush(colour(bar.colours.trough));
  FillRect(dc, &r, trough);
  DeleteObject(trough);
  Thumb t = thumb_of(bar.shown, r.bottom);
  if (bar.dragging && t.height > 0) t.top = bar.dragTop;
  if (t.height > 0) {
    // A rounded plate narrower than the strip, so the trough frames it.
    HBRUSH face = CreateSolidBrush(colour(bar.dragging ? bar.colours.thumbActive : bar.colours.thumb));
    HPEN rim = CreatePen(PS_SOLID, 1, colour(bar.dragging ? bar.colours.thumbActive : bar.colours.thumb));
    HGDIOBJ old_brush = SelectObject(dc, face), old_pen = SelectObject(dc, rim);
    const int inset = r.right > 8 ? 3 : 0;
    RoundRect(dc, inset, t.top + 1, r.right - inset, t.top + t.height - 1, 6, 6);
    SelectObject(dc, old_brush);
    SelectObject(dc, old_pen);
    DeleteObject(face);
    DeleteObject(rim);
  }
  EndPaint(hwnd, &ps);
}

// Repaints the bar when the box scrolled or its text changed.
void follow(HWND hwnd, Bar& bar) {
  const SCROLLINFO si = scroll_info(bar.edit);
  if (si.nMin == bar.shown.nMin && si.nMax == bar.shown.nMax && si.nPage == bar.shown.nPage &&
      si.nPos == bar.shown.nPos) {
    return;
  }
  bar.shown = si;
  InvalidateRect(hwnd, nullptr, FALSE);
}

LRESULT CALLBACK edit_proc(HWND edit, UINT msg, WPARAM wp, LPARAM lp) {
  const auto original = reinterpret_cast<WNDPROC>(reinterpret_cast<LONG_PTR>(GetPropW(edit, kProcProperty)));
  if (!original) return DefWindowProcW(edit, msg, wp, lp);
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
    RemovePropW(edit, kBarProperty);
    RemovePropW(edit, kProcProperty);
    return CallWindowProcW(original, edit, msg, wp, lp);
  }
  const LRESULT result = CallWindowProcW(original, edit, msg, wp, lp);
  // The bar goes first when the window is taken down.
  HWND hwnd = static_cast<HWND>(GetPropW(edit, kBarProperty));
  Bar* bar = hwnd && IsWindow(hwnd) ? bar_of(hwnd) : nullptr;
  // Text, keys, the wheel and EM_ messages all move the box's scroll position.
  if (bar && msg != WM_PAINT && msg != WM_NCHITTEST && msg != WM_SETCURSOR && msg != WM_GETTEXT &&
      msg != WM_GETTEXTLENGTH) {
    follow(hwnd, *bar);
  }
  return result;
}

int position_at(const Bar& bar, int top, int strip) {
  const SCROLLINFO& si = bar.shown;
  const Thumb t = thumb_of(si, strip);
  const int travel = strip - t.height, steps = si.nMax - si.nMin + 1 - static_cast<int>(si.nPage);
  if (travel <= 0 || steps <= 0) return si.nPos;
  return si.nMin + static_cast<int>((static_cast<long long>(std::clamp(top, 0, travel)) * steps + travel / 2) / travel);
}

LRESULT CALLBACK bar_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Bar* bar = bar_of(hwnd);
  if (!bar) return DefWindowProcW(hwnd, msg, wp, lp);
  RECT r;
  GetClientRect(hwnd, &r);
  switch (msg) {
    case WM_PAINT:
      paint(hwnd, *bar);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_LBUTTONDOWN: {
      follow(hwnd, *bar);
      const int y = static_cast<short>(HIWORD(lp));
      const Thumb t = thumb_of(bar->shown, r.bottom);
      if (t.height == 0) return 0;
      if (y < t.top) {
        SendMessageW(bar->edit, WM_VSCROLL, MAKEWPARAM(SB_PAGEUP, 0), 0);
      } else if (y >= t.top + t.height) {
        SendMessageW(bar->edit, WM_VSCROLL, MAKEWPARAM(SB_PAGEDOWN, 0), 0);
      } else {
        bar->dragging = true;
        bar->grab = y - t.top;
        bar->dragTop = t.top;
        SetCapture(hwnd);
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    }
    case WM_MOUSEMOVE:
      if (bar->dragging) {
        const Thumb t = thumb_of(bar->shown, r.bottom);
        bar->dragTop = std::clamp(static_cast<short>(HIWORD(lp)) - bar->grab, 0, static_cast<int>(r.bottom) - t.height);
        SendMessageW(bar->edit, WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, position_at(*bar, bar->dragTop, r.bottom)), 0);
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    case WM_LBUTTONUP:
      if (bar->dragging) {
        const int pos = position_at(*bar, bar->dragTop, r.bottom);
        bar->dragging = false;
        ReleaseCapture();
        SendMessageW(bar->edit, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, pos), 0);
        SendMessageW(bar->edit, WM_VSCROLL, MAKEWPARAM(SB_ENDSCROLL, 0), 0);
        bar->shown.nPos = -1;  // repaint from the box's own position
        follow(hwnd, *bar);
      }
      return 0;
    case WM_CAPTURECHANGED:
      if (bar->dragging && reinterpret_cast<HWND>(lp) != hwnd) {
        bar->dragging = false;
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    case WM_MOUSEWHEEL:
      return SendMessageW(bar->edit, msg, wp, lp);
    case WM_NCDESTROY:
      RemovePropW(bar->edit, kBarProperty);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      delete bar;
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

HWND attach_skinned_scroll_bar(HWND edit, HINSTANCE instance, const ScrollBarColours& colours) {
  HWND parent = GetParent(edit);
  if (!edit || !parent) return nullptr;
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = bar_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = kBarClassName;
  RegisterClassExW(&wc);  // already there for a second box or view

  // The system bar is the strip right of the client area (the box has no border).
  RECT outer, client;
  GetWindowRect(edit, &outer);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&outer), 2);
  GetClientRect(edit, &client);
  const int height = outer.bottom - outer.top;
  int width = (outer.right - outer.left) - client.right;
  if (width <= 0) width = GetSystemMetrics(SM_CXVSCROLL);
  const int text_width = (outer.right - outer.left) - width;

  auto bar = std::make_unique<Bar>();
  bar->edit = edit;
  bar->colours = colours;
  bar->shown = scroll_info(edit);
  HWND hwnd = CreateWindowExW(0, kBarClassName, L"", WS_CHILD | WS_VISIBLE, outer.left + text_width, outer.top, width,
                              height, parent, nullptr, instance, nullptr);
  if (!hwnd) return nullptr;
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(bar.release()));  // freed on WM_NCDESTROY
  SetPropW(edit, kBarProperty, hwnd);
  SetPropW(edit, kProcProperty, reinterpret_cast<HANDLE>(GetWindowLongPtrW(edit, GWLP_WNDPROC)));
  SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(edit_proc));
  // The box shows no more than its text area; outside it, the pointer reaches the bar.
  SetWindowRgn(edit, CreateRectRgn(0, 0, text_width, height), TRUE);
  return hwnd;
}

}  // namespace kex::ui
