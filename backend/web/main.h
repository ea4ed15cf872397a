#pragma once
// The web application object: building it loads the configuration once, computes the
// cross-origin list and registers every route and the start-up and shutdown steps.
#include "web/app.h"

#include <memory>

namespace backend::web {

inline constexpr const char* APP_TITLE = "Sorvane";
inline constexpr const char* APP_DECLARED_VERSION = "0.1.0";

std::unique_ptr<App> create_app();

// The allowed origins: the two loopback origins on the port the server is bound to, then the
// site URL.
std::vector<std::string> allowed_origins_for(const std::string& site_url, uint16_t port);

} // namespace backend::web
