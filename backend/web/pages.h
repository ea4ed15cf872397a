#pragma once
// Page templates and static files of the front end.
#include "web/http.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace backend::web {

// The newest modification time (whole seconds) of any file under frontend/, as text; the
// current time when there is none.
std::string asset_version();

// The template with every "{{ name }}" replaced by its value ("" for unknown names).
std::optional<std::string> render_template(const std::string& name,
                                           const std::map<std::string, std::string>& vars);
std::string render_template_text(const std::string& text,
                                 const std::map<std::string, std::string>& vars);

// A file below `root` named by the URL remainder `relative`; 404 for anything outside it.
Response serve_static_file(const std::filesystem::path& root, const std::string& relative,
                           const Request& request);

std::string content_type_for(const std::filesystem::path& path);

} // namespace backend::web
