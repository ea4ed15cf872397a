/*
 * Draws the tray icon pixel by pixel and connects the menu entries to the server, the autostart
 * setting and the back end. run() hands the back end a callback instead of a finished list, so
 * each request builds the menu again with the current autostart mark. The actions and the callback
 * capture `this`, so the LauncherTray must outlive their use by the back end.
 */
#include "tray.h"

#include "support/desktop.h"
#include "support/logging.h"

#include <cmath>
#include <cstdlib>

namespace launcher {
namespace {

support::Logger log_("launcher.tray");

struct Canvas {
    std::vector<uint8_t> px = std::vector<uint8_t>(TRAY_ICON_SIZE * TRAY_ICON_SIZE * 4, 0);
    void set(int x, int y, Rgb c) {
        if (x < 0 || y < 0 || x >= TRAY_ICON_SIZE || y >= TRAY_ICON_SIZE) return;
        // Row-major offset of the pixel's red byte: (14, 18) gives (18 * 64 + 14) * 4 = 4664.
        const size_t i = (static_cast<size_t>(y) * TRAY_ICON_SIZE + static_cast<size_t>(x)) * 4;
        px[i] = c.r;
        px[i + 1] = c.g;
        px[i + 2] = c.b;
        px[i + 3] = 255;
    }
    // A line one pixel wide between two points, both included.
    void line(int x0, int y0, int x1, int y1, Rgb c) {
        // Bresenham's algorithm with dy kept negative, so one error term serves all directions.
        // For (14, 18) to (32, 32), dx = 18, dy = -14 and err = 4; e2 = 8 passes both tests, so
        // the next pixel is (15, 19).
        const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
        const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
        int err = dx + dy;
        for (;;) {
            set(x0, y0, c);
            if (x0 == x1 && y0 == y1) return;
            const int e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y0 += sy;
            }
        }
    }
};

constexpr Rgb WHITE{255, 255, 255};

} // namespace

std::vector<uint8_t> detail::make_icon_image(Rgb color) {
    Canvas canvas;
    // The disc: every pixel whose centre lies inside the ellipse of the box (2, 2)-(62, 62).
    const double cx = 32.0, cy = 32.0, radius = 30.5;
    for (int y = 2; y <= 62; ++y)
        for (int x = 2; x <= 62; ++x)
            if (std::hypot(x - cx, y - cy) <= radius) canvas.set(x, y, color);
    // The envelope body: an outline 3 pixels wide, drawn inward from the box (14, 18)-(50, 46).
    for (int w = 0; w < 3; ++w) {
        // Each pass moves all four sides in by one pixel: w = 2 draws the box (16, 20)-(48, 44).
        canvas.line(14 + w, 18 + w, 50 - w, 18 + w, WHITE);
        canvas.line(14 + w, 46 - w, 50 - w, 46 - w, WHITE);
        canvas.line(14 + w, 18 + w, 14 + w, 46 - w, WHITE);
        canvas.line(50 - w, 18 + w, 50 - w, 46 - w, WHITE);
    }
    // The flap: a closed outline through (14, 18), (32, 32) and (50, 18).
    canvas.line(14, 18, 32, 32, WHITE);
    canvas.line(32, 32, 50, 18, WHITE);
    canvas.line(50, 18, 14, 18, WHITE);
    return canvas.px;
}

std::vector<TrayMenuItem> LauncherTray::menu() {
    using Kind = TrayMenuItem::Kind;
    return {
        {Kind::Action, "Open dashboard", true, false, [this] { open_dashboard(); }},
        {Kind::Separator, "", false, false, {}},
        {Kind::Check, "Run at login", false, autostart_checked(), [this] { toggle_autostart(); }},
        {Kind::Separator, "", false, false, {}},
        {Kind::Action, "Quit", false, false, [this] { quit(); }},
    };
}

void LauncherTray::run() {
    backend_.run(detail::make_icon_image(), [this] { return menu(); });
}

void LauncherTray::open_dashboard() {
    // A short probe first; the wait of up to 8 seconds is for a server that is still starting.
    if (!server_.is_healthy(std::chrono::duration<double>(0.5)))
        server_.wait_until_ready(std::chrono::duration<double>(8.0));
    support::open_url(server_.url()); // opened whether or not it answered
}

void LauncherTray::toggle_autostart() {
    if (autostart_.is_enabled())
        autostart_.disable();
    else
        autostart_.enable();
    // The back end asks for the menu again, which reads the real autostart state back into the
    // check mark.
    backend_.refresh_menu();
}

void LauncherTray::quit() {
    log_.info("quit requested from the tray; stopping the server");
    // The server goes first, while the tray is still running; this call can wait for STOP_GRACE.
    // Only then is the back end told to end run().
    server_.stop();
    backend_.stop();
}

} // namespace launcher
