// Colours, fonts and control geometry of the launcher window on GTK.
#pragma once

#include <pango/pango.h>

namespace kex::ui::gtk_palette {

struct Rgb {
  int r, g, b;
};

inline constexpr Rgb kWindowFallback{16, 15, 14};
inline constexpr Rgb kPanel{39, 38, 44};
inline constexpr Rgb kTextBox{22, 21, 26};
inline constexpr Rgb kDirectory{15, 16, 20};
inline constexpr Rgb kShadow{12, 10, 9};
inline constexpr Rgb kGold{244, 222, 158};
inline constexpr Rgb kAmber{212, 168, 83};
inline constexpr Rgb kGreen{82, 196, 154};
inline constexpr Rgb kIvory{242, 232, 210};
inline constexpr Rgb kSand{184, 172, 150};
inline constexpr Rgb kMuted{122, 113, 98};
inline constexpr Rgb kInk{20, 16, 11};

// The layout was drawn for this face; a system CJK face stands in where it is missing.
inline constexpr char kFontFamilies[] = "Microsoft YaHei UI,WenQuanYi Micro Hei,Noto Sans CJK SC,Droid Sans Fallback,sans-serif";

// A font of the given character height in pixels and weight. Free with
// pango_font_description_free.
inline PangoFontDescription* font(int pixels, int weight) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, kFontFamilies);
  pango_font_description_set_weight(d, static_cast<PangoWeight>(weight));
  pango_font_description_set_absolute_size(d, pixels * PANGO_SCALE);
  return d;
}

}  // namespace kex::ui::gtk_palette
