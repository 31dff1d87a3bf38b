// The window run on Windows: the message loop around the launcher window.
#include <objbase.h>
#include <windows.h>
#include <commctrl.h>

#include <memory>

#include "core/run_modes.h"
#include "net/http.h"
#include "session/launcher_identity.h"
#include "ui/win32/win32_view.h"
#include "ui/window_controller.h"
#include "ui/window_operations.h"
#include "ui/window_texts.h"

namespace kex {

int window_run(UpdateSession* s, const GameLaunchOptions& launch) {
  // The folder picker needs an apartment-threaded COM on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);

  int code = 1;
  std::unique_ptr<ui::WindowOperations> ops = ui::make_launcher_operations(launch);
  {
    ui::Win32LauncherView view(GetModuleHandleW(nullptr));
    if (view.create(ui::window_title(launcher_flavor()), ui::edition_line(launcher_flavor()))) {
      // Declared after the view: it goes first and waits for its worker while the view's
      // posts still have somewhere to go.
      ui::WindowController controller(s, ops.get());
      controller.attach(&view);
      view.show(&controller);
      MSG msg;
      BOOL got;
      while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        if (view.handle_key(msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      code = got == 0 ? static_cast<int>(msg.wParam) : 1;
    }
  }
  session_cleanup(s);
  http_release_thread_handles();
  if (SUCCEEDED(com)) CoUninitialize();
  return code;
}

}  // namespace kex
