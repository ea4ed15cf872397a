#pragma once
// The tray icon and its three-item menu: open the dashboard, switch run-at-login, quit. The
// image is drawn in code (no image files). The menu and its actions are shared by every
// system; a back end shows them (a desktop tray), or, without one, the process waits for a
// termination signal as a headless server does.
#include "autostart.h"
#include "process.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace launcher {

inline constexpr const char* TRAY_ID = "nimbal_email";
inline constexpr int TRAY_ICON_SIZE = 64;

struct Rgb {
    uint8_t r, g, b;
};
inline constexpr Rgb TRAY_GREEN{90, 141, 90};

struct TrayMenuItem {
    enum class Kind { Action, Check, Separator };
    Kind kind = Kind::Action;
    std::string label;
    bool is_default = false; // run when the icon itself is activated
    bool checked = false;
    std::function<void()> action;
};

// Shows the menu and runs the event loop on the calling thread until stop().
class TrayBackend {
  public:
    virtual ~TrayBackend() = default;
    virtual void run(const std::vector<uint8_t>& rgba,
                     const std::function<std::vector<TrayMenuItem>()>& menu) = 0;
    // Asks for the menu again (its check marks changed).
    virtual void refresh_menu() = 0;
    // Ends run(). Any thread.
    virtual void stop() = 0;
};

class LauncherTray {
  public:
    LauncherTray(AppServer& server, Autostart autostart, TrayBackend& backend)
        : server_(server), autostart_(std::move(autostart)), backend_(backend) {}

    // Draws the image, builds the menu and runs the back end until Quit.
    void run();
    // The menu as it is shown now (the run-at-login mark read afresh).
    std::vector<TrayMenuItem> menu();

    void open_dashboard();
    void toggle_autostart();
    void quit();
    bool autostart_checked() const { return autostart_.is_enabled(); }

  private:
    AppServer& server_;
    Autostart autostart_;
    TrayBackend& backend_;
};

namespace detail {
// The 64 x 64 RGBA image: a filled disc of `color` on transparency with a white envelope
// outline (body and flap) inside it. Row-major, 4 bytes a pixel.
std::vector<uint8_t> make_icon_image(Rgb color = TRAY_GREEN);
} // namespace detail

} // namespace launcher
