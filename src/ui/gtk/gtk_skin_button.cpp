/*
 * A GTK button subclass that paints its own face: a pixbuf skin picked by the widget's state,
 * stretched to the allocation, then the label centred in a font the button owns.
 * kex_skin_button_new sets the skins, size, style and font after construction, and the draw, size
 * and finalize handlers read them from the instance. Draw returns TRUE, so GTK's default button
 * face and label child never appear. The instance holds a reference to each skin and its own copy
 * of the font until finalize releases them.
 */
#include "ui/gtk/gtk_skin_button.h"

#include "ui/gtk/gtk_palette.h"

struct _KexSkinButton {
  GtkButton parent;
  // Slot 0 is normal, 1 pressed, 2 disabled; any slot may be null.
  GdkPixbuf* skins[3];
  int width;
  int height;
  gboolean playStyle;
  PangoFontDescription* font;
};

G_DEFINE_TYPE(KexSkinButton, kex_skin_button, GTK_TYPE_BUTTON)

namespace {

using kex::ui::gtk_palette::Rgb;
namespace palette = kex::ui::gtk_palette;

void set_source(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

// The keyboard focus: a dotted frame inside the skins' own engraved border, in a colour
// that stands out from the plate.
void draw_focus_mark(cairo_t* cr, int w, int h, Rgb colour) {
  constexpr double kInset = 7.5;  // half-pixel: crisp one-pixel lines
  static const double dash[] = {2.0, 2.0};
  cairo_save(cr);
  set_source(cr, colour);
  cairo_set_line_width(cr, 1.0);
  cairo_set_dash(cr, dash, 2, 0.0);
  cairo_rectangle(cr, kInset, kInset, w - 2 * kInset, h - 2 * kInset);
  cairo_stroke(cr);
  cairo_restore(cr);
}

gboolean skin_button_draw(GtkWidget* widget, cairo_t* cr) {
  KexSkinButton* self = KEX_SKIN_BUTTON(widget);
  int w = gtk_widget_get_allocated_width(widget);
  int h = gtk_widget_get_allocated_height(widget);
  // Disabled wins over pressed, pressed over normal.
  bool disabled = !gtk_widget_is_sensitive(widget);
  bool pressed = !disabled && (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_ACTIVE);
  // A missing pressed or disabled skin falls back to the normal one; with no normal skin either, a
  // flat panel fill stands in.
  GdkPixbuf* skin = self->skins[disabled ? 2 : pressed ? 1 : 0];
  if (!skin) skin = self->skins[0];
  if (skin) {
    cairo_save(cr);
    // Stretches the skin's pixels to the allocation, e.g. a 120x40 skin in a 240x40 widget scales
    // x by 2. The save and restore keep the label unscaled.
    cairo_scale(cr, static_cast<double>(w) / gdk_pixbuf_get_width(skin),
                static_cast<double>(h) / gdk_pixbuf_get_height(skin));
    gdk_cairo_set_source_pixbuf(cr, skin, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  } else {
    set_source(cr, palette::kPanel);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
  }

  const char* label = gtk_button_get_label(GTK_BUTTON(widget));
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, label ? label : "");
  pango_layout_set_font_description(layout, self->font);
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  // The halves are integer divisions, so the label lands on whole pixels: w 101 and tw 40 give x
  // 30.
  double x = (w - tw) / 2, y = (h - th) / 2;
  if (pressed) x += 1, y += 1;
  if (disabled) {
    set_source(cr, palette::kMuted);
  } else if (self->playStyle) {
    set_source(cr, palette::kInk);
  } else {
    // Enabled buttons without play style get a shadow copy one pixel down and right, then the face
    // colour on top.
    set_source(cr, palette::kShadow);
    cairo_move_to(cr, x + 1, y + 1);
    pango_cairo_show_layout(cr, layout);
    set_source(cr, pressed ? palette::kGold : palette::kIvory);
  }
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  if (gtk_widget_has_visible_focus(widget)) draw_focus_mark(cr, w, h, self->playStyle ? palette::kInk : palette::kGold);
  return TRUE;  // the default face and the label child are not drawn
}

// Minimum and natural are both the fixed width, so layout neither shrinks nor grows the button
// away from its skin size.
void skin_button_preferred_width(GtkWidget* widget, int* minimum, int* natural) {
  *minimum = *natural = KEX_SKIN_BUTTON(widget)->width;
}

void skin_button_preferred_height(GtkWidget* widget, int* minimum, int* natural) {
  *minimum = *natural = KEX_SKIN_BUTTON(widget)->height;
}

void skin_button_finalize(GObject* object) {
  KexSkinButton* self = KEX_SKIN_BUTTON(object);
  // Unrefs each skin and nulls its slot; empty slots are skipped.
  for (GdkPixbuf*& skin : self->skins) g_clear_object(&skin);
  if (self->font) pango_font_description_free(self->font);
  G_OBJECT_CLASS(kex_skin_button_parent_class)->finalize(object);
}

}  // namespace

static void kex_skin_button_class_init(KexSkinButtonClass* klass) {
  GTK_WIDGET_CLASS(klass)->draw = skin_button_draw;
  GTK_WIDGET_CLASS(klass)->get_preferred_width = skin_button_preferred_width;
  GTK_WIDGET_CLASS(klass)->get_preferred_height = skin_button_preferred_height;
  G_OBJECT_CLASS(klass)->finalize = skin_button_finalize;
}

static void kex_skin_button_init(KexSkinButton* self) {
  for (GdkPixbuf*& skin : self->skins) skin = nullptr;
  self->font = nullptr;
}

GtkWidget* kex_skin_button_new(const char* label, GdkPixbuf* normal, GdkPixbuf* pressed, GdkPixbuf* disabled,
                               int width, int height, gboolean play_style, const PangoFontDescription* font) {
  auto* self = KEX_SKIN_BUTTON(g_object_new(KEX_TYPE_SKIN_BUTTON, "label", label, nullptr));
  GdkPixbuf* skins[3] = {normal, pressed, disabled};
  // Takes its own reference, so the caller may drop theirs.
  for (int i = 0; i < 3; ++i) self->skins[i] = skins[i] ? GDK_PIXBUF(g_object_ref(skins[i])) : nullptr;
  self->width = width;
  self->height = height;
  self->playStyle = play_style;
  // Copies the font, so the caller keeps and frees its own description.
  self->font = pango_font_description_copy(font);
  return GTK_WIDGET(self);
}
