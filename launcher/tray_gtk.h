#pragma once
// The tray on Linux desktops: an Ayatana AppIndicator with a GTK 3 menu. The libraries are
// loaded when a tray is asked for, not linked: a headless run never maps them, and a machine
// without them still runs headless.
#include "tray.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace launcher {

// A back end when a graphical session is there, the libraries load and GTK can open the
// display; otherwise null, with the reason in `why_not` (when given). Call it on the thread
// that will call run(): GTK belongs to the thread that initialised it.
//
// Menu actions run one at a time on a worker thread of the back end, so that an action that
// waits (Open dashboard polls the server for up to 8.5 s) never freezes the menu. Actions
// still queued when the loop ends are dropped; the one running is waited for.
std::unique_ptr<TrayBackend> make_desktop_tray_backend(std::string* why_not);

namespace detail {
// A PNG file of an 8-bit RGBA image (row-major, 4 bytes a pixel, no filtering, deflate
// "stored" blocks). Throws std::invalid_argument when the sizes and the buffer disagree.
std::vector<uint8_t> encode_png_rgba(int width, int height, const std::vector<uint8_t>& rgba);
} // namespace detail

} // namespace launcher
