#pragma once
// Desktop integration: opening a URL or a file with the user's default handler.
#include <string>
#include <vector>

namespace support {

// True when a graphical session is available to show a browser.
bool has_display();

// Opens the URL with the desktop's default handler (xdg-open on Linux, open on macOS).
// Returns false when the handler could not be started. Never throws.
bool open_url(const std::string& url);

// Starts a program (argument vector, no shell) with its output discarded and reaps it in the
// background. Returns false when it could not be started.
bool spawn_and_forget(const std::vector<std::string>& argv);

} // namespace support
