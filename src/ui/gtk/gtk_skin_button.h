// A GtkButton that paints itself from three pictures (normal, pressed, disabled) with its
// label centred on top, as the launcher's owner-drawn buttons look. Being a GtkButton it
// keeps the toolkit's keyboard, focus and click handling.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define KEX_TYPE_SKIN_BUTTON (kex_skin_button_get_type())
G_DECLARE_FINAL_TYPE(KexSkinButton, kex_skin_button, KEX, SKIN_BUTTON, GtkButton)

// The skins may be null: a missing pressed or disabled picture falls back to the normal
// one, a missing normal one to a flat panel-coloured face. The button holds references
// to them. Its size is fixed at width x height. play_style draws the label in dark ink
// without a shadow, for the bronze play plate.
GtkWidget* kex_skin_button_new(const char* label, GdkPixbuf* normal, GdkPixbuf* pressed, GdkPixbuf* disabled,
                               int width, int height, gboolean play_style, const PangoFontDescription* font);

G_END_DECLS
