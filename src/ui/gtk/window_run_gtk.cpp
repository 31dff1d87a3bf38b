// The window run on Linux: GTK's main loop around the launcher window.
#include <gtk/gtk.h>

#include <cstdio>

#include "core/run_modes.h"
#include "ui/gtk/gtk_view.h"
#include "ui/ui_messages.h"
#include "ui/window_controller.h"
#include "ui/window_operations.h"

namespace kex {

int window_run(UpdateSession* s, const GameLaunchOptions& launch) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs(ui::kNoDisplay, stderr);
    session_cleanup(s);
    return 1;
  }
  std::unique_ptr<ui::WindowOperations> ops = ui::make_launcher_operations(launch);
  {
    ui::GtkLauncherView view;
    // Declared after the view: it goes first and waits for its worker while the view's
    // posts still have somewhere to go.
    ui::WindowController controller(s, ops.get());
    view.show(&controller);
    controller.attach(&view);
    gtk_main();
  }
  session_cleanup(s);
  return 0;
}

}  // namespace kex
