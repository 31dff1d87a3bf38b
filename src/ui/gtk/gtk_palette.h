// Fonts of the launcher window on GTK, beside the colours every view shares.
#pragma once

#include <pango/pango.h>

#include "ui/palette.h"

namespace kex::ui::gtk_palette {

using namespace kex::ui::palette;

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
