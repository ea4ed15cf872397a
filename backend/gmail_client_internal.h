#pragma once
// Pieces the Gmail client's files share: reading Gmail's answers and its error bodies.
#include "gmail_client.h"
#include "support/http_client.h"

#include <string>
#include <vector>

namespace backend::gmail_internal {

// The body as JSON; an empty object for an empty or unreadable body.
json parse_json(const std::string& body);
// The GmailHttpError an error answer stands for (Gmail's reason and message).
[[noreturn]] void throw_gmail_error(const support::http::Response& r);
// The id and thread id of each message of a list answer.
std::vector<MessageRef> refs_of(const json& response);
// "messages/<id>", the id escaped.
std::string message_path(const std::string& id);

} // namespace backend::gmail_internal
