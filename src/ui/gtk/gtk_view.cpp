#include "ui/gtk/gtk_view.h"

#include <cstdio>
#include <string>
#include <utility>

#include "session/launcher_identity.h"
#include "ui/gtk/gtk_palette.h"
#include "ui/gtk/gtk_skin_button.h"
#include "ui/progress_bar.h"
#include "ui/repair_messages.h"
#include "ui/status_line.h"
#include "ui/ui_messages.h"
#include "ui/window_texts.h"

// The pictures compiled into the program by glib-compile-resources.
extern "C" void kex_artwork_register_resource(void);

namespace kex::ui {


using palette::Rgb;

namespace {

constexpr int kWidth = 924, kHeight = 622;
constexpr int kLogLimit = 512000;  // characters

// A closure on its way to the UI thread.
struct PostedTask {
  std::shared_ptr<bool> alive;
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<PostedTask*>(data);
  if (*p->alive) p->task();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedTask*>(data); }

void set_source(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

std::string css_rgb(Rgb c) {
  return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// One CSS rule giving a named widget its colours and font.
std::string css_rule(const char* selector, Rgb fg, int pixels, int weight, const Rgb* bg = nullptr) {
  std::string families;
  std::string list = gtk_palette::kFontFamilies;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    if (!families.empty()) families += ", ";
    families += name == "sans-serif" ? name : "\"" + name + "\"";
    start = end + 1;
  }
  std::string rule = std::string(selector) + " { color: " + css_rgb(fg) + "; font-family: " + families +
                     "; font-size: " + std::to_string(pixels) + "px; font-weight: " + std::to_string(weight) + ";";
  if (bg) rule += " background-color: " + css_rgb(*bg) + "; background-image: none;";
  return rule + " }\n";
}

// A message box as the system's: the kind's icon left of the text, and room around the
// text (the toolkit's message dialogs show neither icon nor top margin).
void dress_message_box(GtkWidget* dialog, const char* icon_name) {
  constexpr int kPad = 16;
  GtkWidget* text_area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  gtk_widget_set_margin_top(text_area, kPad);
  gtk_widget_set_margin_bottom(text_area, kPad / 2);
  gtk_widget_set_margin_end(text_area, kPad);
  GtkWidget* row = gtk_widget_get_parent(text_area);
  if (!GTK_IS_BOX(row)) return;
  GtkWidget* image = gtk_image_new_from_icon_name(icon_name, GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_name(image, "messageIcon");
  gtk_widget_set_valign(image, GTK_ALIGN_START);
  gtk_widget_set_margin_top(image, kPad);
  gtk_widget_set_margin_start(image, kPad);
  gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(row), image, 0);
}

// Keeps the log's end in view with the top row whole, as an edit box scrolls by rows. A
// blank row's worth of margin below the text leaves room to round the top up to a row.
void follow_log_end(GtkWidget* view) {
  PangoLayout* probe = gtk_widget_create_pango_layout(view, "字");
  int row = 0;
  pango_layout_get_pixel_size(probe, nullptr, &row);
  g_object_unref(probe);
  gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(view), row);
  g_signal_connect(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view)), "changed",
                   G_CALLBACK(+[](GtkAdjustment* adj, gpointer data) {
                     auto* text_view = GTK_TEXT_VIEW(data);
                     double page = gtk_adjustment_get_page_size(adj);
                     double last = gtk_adjustment_get_upper(adj) - page;
                     // Where the top would be with the last row at the bottom edge.
                     int top = static_cast<int>(last) - gtk_text_view_get_bottom_margin(text_view);
                     if (top <= 0) {
                       gtk_adjustment_set_value(adj, 0);
                       return;
                     }
                     GtkTextIter at;
                     gtk_text_view_get_iter_at_location(text_view, &at, 0, top);
                     if (!gtk_text_view_starts_display_line(text_view, &at)) {
                       gtk_text_view_backward_display_line_start(text_view, &at);
                     }
                     GdkRectangle cell;
                     gtk_text_view_get_iter_location(text_view, &at, &cell);
                     // A row cut by the top edge: start at the next one instead.
                     if (cell.y < top) top = cell.y + cell.height;
                     gtk_adjustment_set_value(adj, top < last ? top : last);
                   }),
                   view);
}

GdkPixbuf* load_picture(const char* name) {
  static const bool registered = [] {
    kex_artwork_register_resource();
    return true;
  }();
  (void)registered;
  std::string path = std::string("/kex/launcher/") + name;
  return gdk_pixbuf_new_from_resource(path.c_str(), nullptr);
}

// Where the static controls sit, for painting their backgrounds as the system paints a
// static control's rectangle with its brush.
struct StaticRect {
  int x, y, w, h;
  Rgb bg;
};
constexpr StaticRect kStaticRects[] = {
    {428, 56, 460, 22, palette::kPanel},      // versionLabel
    {436, 90, 352, 18, palette::kDirectory},  // gameDirLabel
    {428, 132, 460, 22, palette::kPanel},     // notice heading
    {428, 289, 460, 22, palette::kPanel},     // log heading
    {428, 440, 270, 22, palette::kPanel},     // statusLabel
    {698, 440, 190, 22, palette::kPanel},     // speedLabel
};

}  // namespace

struct GtkLauncherView::Art {
  GdkPixbuf* icon = nullptr;
  GdkPixbuf* logo = nullptr;  // the icon at 48 x 48
  GdkPixbuf* background = nullptr;
  GdkPixbuf* skins[12] = {};  // bitmaps 103 to 114
  GdkPixbuf* barFill = nullptr;
  PangoFontDescription* title = gtk_palette::font(34, 700);
  PangoFontDescription* tagline = gtk_palette::font(15, 600);
  PangoFontDescription* footer = gtk_palette::font(13, 600);
  PangoFontDescription* play = gtk_palette::font(20, 700);
  PangoFontDescription* button = gtk_palette::font(16, 700);

  Art() {
    icon = load_picture("icon_101.png");
    if (icon) logo = gdk_pixbuf_scale_simple(icon, 48, 48, GDK_INTERP_BILINEAR);
    background = load_picture("bitmap_102.png");
    for (int i = 0; i < 12; ++i) skins[i] = load_picture(("bitmap_" + std::to_string(103 + i) + ".png").c_str());
    barFill = load_picture("bitmap_115.png");
  }
  ~Art() {
    g_clear_object(&icon);
    g_clear_object(&logo);
    g_clear_object(&background);
    for (GdkPixbuf*& p : skins) g_clear_object(&p);
    g_clear_object(&barFill);
    for (PangoFontDescription* f : {title, tagline, footer, play, button}) pango_font_description_free(f);
  }
};

GtkLauncherView::GtkLauncherView() : art_(std::make_unique<Art>()), alive_(std::make_shared<bool>(true)) {
  edition_ = edition_line(launcher_flavor());
  // Dialogs and scroll bars in the dark variant, to sit with the dark skin.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), shown_text(window_title(launcher_flavor())).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  if (art_->icon) gtk_window_set_icon(GTK_WINDOW(window_), art_->icon);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);

  std::string css;
  Rgb text_box = palette::kTextBox;
  css += css_rule("#versionLabel", palette::kGold, 17, 700);
  css += css_rule("#gameDirLabel", palette::kIvory, 14, 400);
  css += css_rule("#noticeHeading, #logHeading", palette::kAmber, 16, 700);
  css += css_rule("#statusLabel", palette::kIvory, 15, 700);
  css += css_rule("#speedLabel", palette::kGreen, 15, 700);
  css += css_rule("#noticeBox, #noticeBox text", palette::kIvory, 16, 400, &text_box);
  css += css_rule("#logBox, #logBox text", palette::kSand, 14, 400, &text_box);
  css += "scrolledwindow.kex-box { background-color: " + css_rgb(text_box) + "; border: none; }\n";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window_), fixed);
  canvas_ = gtk_drawing_area_new();
  gtk_widget_set_size_request(canvas_, kWidth, kHeight);
  g_signal_connect(canvas_, "draw", G_CALLBACK(on_draw_canvas), this);
  gtk_fixed_put(GTK_FIXED(fixed), canvas_, 0, 0);

  // The controls in the order of the layout, which is also the keyboard order.
  versionLabel_ = add_label("versionLabel", kTextVersionInitial, 428, 56, 460, 22);
  gameDirLabel_ = add_label("gameDirLabel", "游戏目录: ", 436, 90, 352, 18);
  gtk_label_set_ellipsize(GTK_LABEL(gameDirLabel_), PANGO_ELLIPSIZE_MIDDLE);
  changeButton_ = add_button("changeButton", 109 - 103, kTextChange, 804, 84, 84, 30);
  add_label("noticeHeading", kTextNoticeHeading, 428, 132, 460, 22);
  noticeBox_ = add_text_box("noticeBox", kTextNoticeInitial, 436, 163, 444, 112);
  add_label("logHeading", kTextLogHeading, 428, 289, 460, 22);
  logBox_ = add_text_box("logBox", "", 436, 321, 444, 102);
  // The text view measures new lines lazily, so scrolling to the end right after an
  // append stops short of it. Follow the end whenever the content grows instead, as the
  // Windows edit box does when text is added at its caret: with a whole line at the top.
  follow_log_end(logBox_);
  statusLabel_ = add_label("statusLabel", kTextStatusInitial, kStatusLineX, 440, status_line_width(false), 22);
  // A status that still does not fit keeps its end, which says what to do or why.
  gtk_label_set_ellipsize(GTK_LABEL(statusLabel_), PANGO_ELLIPSIZE_MIDDLE);
  speedLabel_ = add_label("speedLabel", "", 698, 440, 190, 22);
  gtk_label_set_xalign(GTK_LABEL(speedLabel_), 1.0f);
  exitButton_ = add_button("exitButton", 112 - 103, kTextExit, 428, 504, 86, 52);
  checkButton_ = add_button("checkButton", 106 - 103, kTextCheck, 526, 504, 138, 52);
  checkMenu_ = gtk_menu_new();
  GtkWidget* verify_item = gtk_menu_item_new_with_label(kMenuVerifyAndRepair);
  gtk_widget_set_name(verify_item, "verifyAndRepairItem");
  g_signal_connect(verify_item, "activate", G_CALLBACK(on_verify_and_repair), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(checkMenu_), verify_item);
  gtk_widget_show_all(checkMenu_);
  gtk_menu_attach_to_widget(GTK_MENU(checkMenu_), checkButton_, nullptr);
  g_signal_connect(checkButton_, "button-press-event", G_CALLBACK(on_check_button_press), this);
  g_signal_connect(checkButton_, "popup-menu", G_CALLBACK(on_check_popup_menu), this);
  playButton_ = add_button("playButton", 0, kTextPlay, 676, 502, 212, 56);
}

GtkLauncherView::~GtkLauncherView() {
  stop_animation();
  *alive_ = false;
  if (window_) {
    GtkWidget* w = window_;
    gtk_widget_destroy(w);
  }
}

GtkWidget* GtkLauncherView::add_label(const char* name, const char* text, int x, int y, int w, int h) {
  GtkWidget* label = gtk_label_new(text);
  gtk_widget_set_name(label, name);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
  // Ellipsizing lets the label be exactly its box, whatever the text. The fixed layout
  // gives each child its natural width, which is the whole text's unless capped: a long
  // text would widen the window. One character's worth of natural width leaves the
  // size request below to decide.
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
  gtk_widget_set_size_request(label, w, h);
  gtk_fixed_put(GTK_FIXED(gtk_bin_get_child(GTK_BIN(window_))), label, x, y);
  return label;
}

GtkWidget* GtkLauncherView::add_text_box(const char* name, const char* text, int x, int y, int w, int h) {
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_style_context_add_class(gtk_widget_get_style_context(scroll), "kex-box");
  // A scroll bar that is always there, as the boxes were laid out with one.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroll), FALSE);
  gtk_widget_set_size_request(scroll, w, h);
  GtkWidget* view = gtk_text_view_new();
  gtk_widget_set_name(view, name);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 2);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 2);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_text_buffer_set_text(buffer, text, -1);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_create_mark(buffer, "end", &end, FALSE);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  gtk_fixed_put(GTK_FIXED(gtk_bin_get_child(GTK_BIN(window_))), scroll, x, y);
  return view;
}

GtkWidget* GtkLauncherView::add_button(const char* name, int skin, const char* text, int x, int y, int w, int h) {
  bool play = skin == 0;
  GtkWidget* button = kex_skin_button_new(text, art_->skins[skin], art_->skins[skin + 1], art_->skins[skin + 2], w, h,
                                          play, play ? art_->play : art_->button);
  gtk_widget_set_name(button, name);
  g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), this);
  gtk_fixed_put(GTK_FIXED(gtk_bin_get_child(GTK_BIN(window_))), button, x, y);
  return button;
}

void GtkLauncherView::show(ViewListener* listener) {
  listener_ = listener;
  gtk_widget_show_all(window_);
}

GtkWidget* GtkLauncherView::widget(Control control) const {
  switch (control) {
    case Control::kVersionLabel: return versionLabel_;
    case Control::kGameDirLabel: return gameDirLabel_;
    case Control::kChangeButton: return changeButton_;
    case Control::kNoticeBox: return noticeBox_;
    case Control::kLogBox: return logBox_;
    case Control::kStatusLabel: return statusLabel_;
    case Control::kSpeedLabel: return speedLabel_;
    case Control::kExitButton: return exitButton_;
    case Control::kCheckButton: return checkButton_;
    case Control::kPlayButton: return playButton_;
  }
  return nullptr;
}

void GtkLauncherView::set_text(Control control, const std::string& text) {
  GtkWidget* w = widget(control);
  if (!w) return;
  if (GTK_IS_TEXT_VIEW(w)) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), text.c_str(), -1);
  } else if (GTK_IS_BUTTON(w)) {
    gtk_button_set_label(GTK_BUTTON(w), text.c_str());
    gtk_widget_queue_draw(w);
  } else {
    gtk_label_set_text(GTK_LABEL(w), text.c_str());
  }
  // An empty speed label draws nothing, so the status line may run under it.
  if (control == Control::kSpeedLabel) {
    gtk_widget_set_size_request(statusLabel_, status_line_width(!text.empty()), 22);
  }
}

void GtkLauncherView::set_enabled(Control control, bool enabled) {
  if (GtkWidget* w = widget(control)) gtk_widget_set_sensitive(w, enabled);
}

void GtkLauncherView::append_log(const std::string& line) {
  if (!logBox_) return;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(logBox_));
  int room = kLogLimit - gtk_text_buffer_get_char_count(buffer);
  if (room <= 0) return;
  // The box holds a fixed number of characters; what does not fit is cut off.
  const char* start = line.c_str();
  glong chars = g_utf8_strlen(start, static_cast<gssize>(line.size()));
  const char* stop = chars > room ? g_utf8_offset_to_pointer(start, room) : start + line.size();
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_insert(buffer, &end, start, static_cast<int>(stop - start));
  // follow_log_end scrolls once the new rows are measured.
}

void GtkLauncherView::run_dialog(GtkWidget* dialog, std::function<void(int, const std::string&)> done) {
  struct DialogState {
    GtkLauncherView* view;
    std::function<void(int, const std::string&)> done;
  };
  ++openDialogs_;
  auto* state = new DialogState{this, std::move(done)};
  // Freed with the dialog, also when the window takes the dialog down with it.
  g_object_set_data_full(G_OBJECT(dialog), "kex-dialog", state, [](gpointer p) {
    auto* st = static_cast<DialogState*>(p);
    --st->view->openDialogs_;
    delete st;
  });
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer) {
                     auto* st = static_cast<DialogState*>(g_object_get_data(G_OBJECT(d), "kex-dialog"));
                     std::function<void(int, const std::string&)> callback = std::move(st->done);
                     // A folder chooser's answer is read while the dialog still exists.
                     std::string chosen;
                     if (GTK_IS_FILE_CHOOSER(d) && response == GTK_RESPONSE_ACCEPT) {
                       char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                       if (!path) path = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d));
                       if (path) chosen = path;
                       g_free(path);
                     }
                     gtk_widget_destroy(GTK_WIDGET(d));  // frees st
                     if (callback) callback(response, chosen);
                   }),
                   nullptr);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show_all(dialog);
}

void GtkLauncherView::show_message(const std::string& text, const std::string& title, MessageIcon icon) {
  if (!window_) return;
  GtkMessageType type = icon == MessageIcon::kError     ? GTK_MESSAGE_ERROR
                        : icon == MessageIcon::kWarning ? GTK_MESSAGE_WARNING
                                                        : GTK_MESSAGE_INFO;
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                        text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  dress_message_box(d, icon == MessageIcon::kError     ? "dialog-error"
                       : icon == MessageIcon::kWarning ? "dialog-warning"
                                                       : "dialog-information");
  gtk_dialog_add_button(GTK_DIALOG(d), kButtonOk, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  run_dialog(d, nullptr);
}

void GtkLauncherView::ask_yes_no(const std::string& text, const std::string& title,
                                 std::function<void(bool)> answer) {
  if (!window_) return;
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                        GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  dress_message_box(d, "dialog-question");
  // Yes first and default, so Return answers it; Escape closes the box, which is a No.
  gtk_dialog_add_button(GTK_DIALOG(d), kButtonYes, GTK_RESPONSE_YES);
  gtk_dialog_add_button(GTK_DIALOG(d), kButtonNo, GTK_RESPONSE_NO);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_YES);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_YES));
  run_dialog(d, [answer = std::move(answer)](int response, const std::string&) { answer(response == GTK_RESPONSE_YES); });
}

void GtkLauncherView::pick_folder(const std::string& title, std::function<void(const std::string&)> chosen) {
  pick_folder_at(title, std::string(), std::move(chosen));
}

void GtkLauncherView::pick_folder_at(const std::string& title, const std::string& start_folder,
                                     std::function<void(const std::string&)> chosen) {
  if (!window_) return;
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                             kButtonCancel, GTK_RESPONSE_CANCEL, kButtonChoose, GTK_RESPONSE_ACCEPT,
                                             nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  // Inside the current game folder, so Choose alone keeps it and its neighbours are one
  // level up. A folder that is gone leaves the chooser where it would start anyway.
  if (!start_folder.empty() && g_file_test(start_folder.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start_folder.c_str());
  }
  run_dialog(d, [chosen = std::move(chosen)](int response, const std::string& path) {
    if (response == GTK_RESPONSE_ACCEPT && !path.empty()) chosen(path);
  });
}

void GtkLauncherView::start_animation() {
  stop_animation();
  timer_ = g_timeout_add(kBarTickMs, on_tick, this);
}

void GtkLauncherView::stop_animation() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

void GtkLauncherView::repaint_bar(BarSpan fill) {
  barFill_ = fill;
  if (canvas_) {
    gtk_widget_queue_draw_area(canvas_, kBarDirtyLeft, kBarDirtyTop, kBarDirtyRight - kBarDirtyLeft,
                               kBarDirtyBottom - kBarDirtyTop);
  }
}

void GtkLauncherView::post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedTask{alive_, std::move(task)}, free_posted);
}

void GtkLauncherView::close() {
  if (closed_) return;
  mark_closed();
  if (window_) {
    gtk_widget_hide(window_);
    gtk_widget_destroy(window_);  // on_destroy forgets the widgets
  }
}

void GtkLauncherView::mark_closed() {
  closed_ = true;
  *alive_ = false;
  stop_animation();
  if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean GtkLauncherView::on_tick(gpointer data) {
  auto* self = static_cast<GtkLauncherView*>(data);
  if (self->listener_) self->listener_->on_animation_tick();
  return G_SOURCE_CONTINUE;
}

gboolean GtkLauncherView::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkLauncherView*>(data);
  // While a box is open the window takes no commands, as under a system modal box.
  if (self->openDialogs_ == 0 && self->listener_) self->listener_->on_close_request();
  return TRUE;  // the controller decides; close() destroys
}

void GtkLauncherView::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkLauncherView*>(data);
  if (!self->closed_) self->mark_closed();
  self->window_ = self->canvas_ = self->versionLabel_ = self->gameDirLabel_ = self->changeButton_ = nullptr;
  self->noticeBox_ = self->logBox_ = self->statusLabel_ = self->speedLabel_ = nullptr;
  self->exitButton_ = self->checkButton_ = self->playButton_ = self->checkMenu_ = nullptr;
}

gboolean GtkLauncherView::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkLauncherView*>(data);
  // Tab and Return are the toolkit's own: focus moves through the buttons and the text
  // boxes, and a focused button is pressed by Return.
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  if (self->listener_ && self->openDialogs_ == 0) self->listener_->on_command(Command::kEscape);
  return TRUE;
}

void GtkLauncherView::on_clicked(GtkButton* button, gpointer data) {
  auto* self = static_cast<GtkLauncherView*>(data);
  if (!self->listener_ || self->openDialogs_ > 0) return;
  GtkWidget* w = GTK_WIDGET(button);
  if (w == self->exitButton_) self->listener_->on_command(Command::kExit);
  else if (w == self->changeButton_) self->listener_->on_command(Command::kChangeFolder);
  else if (w == self->checkButton_) self->listener_->on_command(Command::kCheckOrInstall);
  else if (w == self->playButton_) self->listener_->on_command(Command::kPlay);
}

gboolean GtkLauncherView::on_check_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkLauncherView*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_SECONDARY) return FALSE;
  if (!self->listener_ || self->openDialogs_ > 0) return TRUE;
  gtk_menu_popup_at_pointer(GTK_MENU(self->checkMenu_), reinterpret_cast<GdkEvent*>(event));
  return TRUE;
}

gboolean GtkLauncherView::on_check_popup_menu(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkLauncherView*>(data);
  if (!self->listener_ || self->openDialogs_ > 0) return TRUE;
  gtk_menu_popup_at_widget(GTK_MENU(self->checkMenu_), widget, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_SOUTH_WEST,
                           nullptr);
  return TRUE;
}

void GtkLauncherView::on_verify_and_repair(GtkMenuItem*, gpointer data) {
  auto* self = static_cast<GtkLauncherView*>(data);
  if (self->listener_ && self->openDialogs_ == 0) self->listener_->on_command(Command::kVerifyAndRepair);
}

gboolean GtkLauncherView::on_draw_canvas(GtkWidget*, cairo_t* cr, gpointer data) {
  static_cast<GtkLauncherView*>(data)->paint(cr);
  return TRUE;
}

void GtkLauncherView::paint(cairo_t* cr) const {
  // Background picture, or a flat fill without it.
  if (art_->background) {
    gdk_cairo_set_source_pixbuf(cr, art_->background, 0, 0);
    cairo_paint(cr);
  } else {
    set_source(cr, palette::kWindowFallback);
    cairo_paint(cr);
  }
  for (const StaticRect& r : kStaticRects) {
    set_source(cr, r.bg);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_fill(cr);
  }

  // The bar: the part of the fill the model asks for, in the groove.
  BarSpan span = barFill_;
  if (art_->barFill && span.width > 0) {
    cairo_save(cr);
    cairo_rectangle(cr, kBarX + span.srcX, kBarY, span.width, kBarHeight);
    cairo_clip(cr);
    gdk_cairo_set_source_pixbuf(cr, art_->barFill, kBarX, kBarY);
    cairo_paint(cr);
    cairo_restore(cr);
  }

  if (art_->logo) {
    gdk_cairo_set_source_pixbuf(cr, art_->logo, 22, 16);
    cairo_paint(cr);
  }

  auto text = [&](const char* s, const PangoFontDescription* font, int sx, int sy, int x, int y, Rgb colour) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, s, -1);
    set_source(cr, palette::kShadow);
    cairo_move_to(cr, sx, sy);
    pango_cairo_show_layout(cr, layout);
    set_source(cr, colour);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  };
  text(kTextProductName, art_->title, 80, 15, 78, 13, palette::kGold);
  text(kTextTagline, art_->tagline, 80, 52, 79, 51, palette::kAmber);
  text(edition_.c_str(), art_->footer, 49, 580, 48, 579, palette::kIvory);

  set_source(cr, palette::kGreen);
  cairo_arc(cr, 36, 588, 4, 0, 2 * G_PI);
  cairo_fill(cr);
}

bool GtkLauncherView::save_png(const std::string& path) const {
  if (!window_) return false;
  // Lay out what changed since the last frame, as the next frame would.
  gtk_container_check_resize(GTK_CONTAINER(window_));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(gtk_bin_get_child(GTK_BIN(window_)), cr);
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace kex::ui
