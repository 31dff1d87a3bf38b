// The window's colours, the same for every view.
#pragma once

namespace kex::ui::palette {

struct Rgb {
  int r, g, b;
};

inline constexpr Rgb kWindowFallback{16, 15, 14};  // client area without the background picture
inline constexpr Rgb kPanel{39, 38, 44};           // labels and headings; button face fallback
inline constexpr Rgb kTextBox{22, 21, 26};         // notice and log boxes
inline constexpr Rgb kDirectory{15, 16, 20};       // the game directory line
inline constexpr Rgb kShadow{12, 10, 9};
inline constexpr Rgb kGold{244, 222, 158};
inline constexpr Rgb kAmber{212, 168, 83};
inline constexpr Rgb kGreen{82, 196, 154};
inline constexpr Rgb kIvory{242, 232, 210};
inline constexpr Rgb kSand{184, 172, 150};
inline constexpr Rgb kMuted{122, 113, 98};
inline constexpr Rgb kInk{20, 16, 11};

}  // namespace kex::ui::palette
