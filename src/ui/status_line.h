// The status line's width. It shares its row with the speed estimate, which is empty
// except while downloading; then the status line takes the whole row, so the long
// texts of the idle states (the offer's size and what to press) are seen.
#pragma once

namespace kex::ui {

inline constexpr int kStatusLineX = 428;
inline constexpr int kStatusLineNarrow = 270;  // beside the speed estimate
inline constexpr int kStatusLineWide = 460;    // the row, when the estimate is empty

inline constexpr int status_line_width(bool speed_shown) { return speed_shown ? kStatusLineNarrow : kStatusLineWide; }

}  // namespace kex::ui
