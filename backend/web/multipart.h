#pragma once
// The parts of a multipart/form-data body (uploads from the dashboard's forms).
#include "web/http.h"

#include <string_view>
#include <vector>

namespace backend::web {

// The parts in order, from the Content-Type value (with its boundary) and the body; nothing
// when the type is not multipart/form-data or any part cannot be read.
std::vector<FormPart> parse_form_data(std::string_view content_type, std::string_view body);

} // namespace backend::web
