// The launcher window on GTK 3: a fixed 924 x 622 layout over a painted background, the
// skinned buttons, the text boxes and the dialogs, behind the portable View interface.
//
// Threads: create, use and destroy on the thread that runs the GTK main loop; post() may
// be called from any thread.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ui/view.h"

namespace kex::ui {

class GtkLauncherView final : public View {
 public:
  // Builds the window (hidden) with every control at its place and initial text.
  // REQUIRES: GTK initialised with a display.
  GtkLauncherView();
  ~GtkLauncherView() override;
  GtkLauncherView(const GtkLauncherView&) = delete;
  GtkLauncherView& operator=(const GtkLauncherView&) = delete;

  // Connects the controller and shows the window.
  void show(ViewListener* listener);
  // True once close() ran or the window was destroyed; the main loop has been told to end.
  bool closed() const { return closed_; }

  void set_text(Control control, const std::string& text) override;
  void set_enabled(Control control, bool enabled) override;
  void append_log(const std::string& line) override;
  void show_message(const std::string& text, const std::string& title, MessageIcon icon) override;
  void ask_yes_no(const std::string& text, const std::string& title, std::function<void(bool yes)> answer) override;
  void pick_folder(const std::string& title, std::function<void(const std::string& path)> chosen) override;
  void pick_folder_at(const std::string& title, const std::string& start_folder,
                      std::function<void(const std::string& path)> chosen) override;
  void start_animation() override;
  void stop_animation() override;
  void repaint_bar(BarSpan fill) override;
  void post(std::function<void()> task) override;
  void close() override;

  // For the window tests: the toplevel and the widget of a control.
  GtkWidget* window() const { return window_; }
  GtkWidget* widget(Control control) const;
  // Renders the window's client area as it is now into a PNG file.
  bool save_png(const std::string& path) const;

  struct Art;  // the embedded pictures, loaded once

 private:
  static gboolean on_draw_canvas(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_clicked(GtkButton* button, gpointer self);
  // The check button's context menu (right click, or the menu key while it has focus).
  static gboolean on_check_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_check_popup_menu(GtkWidget* widget, gpointer self);
  static void on_verify_and_repair(GtkMenuItem* item, gpointer self);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean on_tick(gpointer self);

  GtkWidget* add_label(const char* name, const char* text, int x, int y, int w, int h);
  GtkWidget* add_text_box(const char* name, const char* text, int x, int y, int w, int h);
  GtkWidget* add_button(const char* name, int skin, const char* text, int x, int y, int w, int h);
  void paint(cairo_t* cr) const;
  void mark_closed();
  // Dialogs block input to the window as the system's modal boxes do.
  // done gets the response and, for a folder chooser, the chosen folder.
  void run_dialog(GtkWidget* dialog, std::function<void(int response, const std::string& chosen)> done);

  std::unique_ptr<Art> art_;
  ViewListener* listener_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* canvas_ = nullptr;
  GtkWidget* versionLabel_ = nullptr;
  GtkWidget* gameDirLabel_ = nullptr;
  GtkWidget* changeButton_ = nullptr;
  GtkWidget* noticeBox_ = nullptr;  // the GtkTextView inside its scrolled window
  GtkWidget* logBox_ = nullptr;
  GtkWidget* statusLabel_ = nullptr;
  GtkWidget* speedLabel_ = nullptr;
  GtkWidget* exitButton_ = nullptr;
  GtkWidget* checkButton_ = nullptr;
  GtkWidget* playButton_ = nullptr;
  GtkWidget* checkMenu_ = nullptr;  // attached to the check button, destroyed with it
  BarSpan barFill_;
  guint timer_ = 0;
  int openDialogs_ = 0;
  bool closed_ = false;
  // Shared with posted tasks still queued in the main loop, which must not run after
  // close: they check it on the UI thread.
  std::shared_ptr<bool> alive_;
  std::string edition_;
};

}  // namespace kex::ui
