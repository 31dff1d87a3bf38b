// A vertical scroll bar in the window's colours for a multi-line edit box, in place of the
// system's light one. The box keeps its WS_VSCROLL and so its own scrolling and layout; its
// window region cuts the system bar off, and a sibling window painted in the skin's
// colours takes the bar's strip, shows the box's scroll position and scrolls it through
// WM_VSCROLL when dragged or clicked.
#pragma once

#include <windows.h>

#include "ui/palette.h"

namespace kex::ui {

struct ScrollBarColours {
  palette::Rgb trough, thumb, thumbActive;
};

// Puts the skinned bar over edit's scroll bar strip; the bar lives as long as the box's
// parent. Null when it cannot be made (the box keeps the system bar then).
HWND attach_skinned_scroll_bar(HWND edit, HINSTANCE instance, const ScrollBarColours& colours);

}  // namespace kex::ui
