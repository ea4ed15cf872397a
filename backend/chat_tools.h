#pragma once
// The local tools the chat agent offers the model: search the mailbox, read one message, label
// or archive messages, find sent threads awaiting a reply, count classified mail, and draft a
// body in the user's voice. Their definitions as the model sees them, their dispatch, and their
// execution against the account's Gmail client and the local store.
#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace backend {

// The tools that run only after the user approved the call.
extern const std::set<std::string> WRITE_TOOLS;

struct ToolResult {
    std::string content; // what the model reads
    std::string summary; // the short text the user sees ("" shows as "ok")
};

// The seven tool definitions (name, description, input_schema), as sent to the Messages API.
nlohmann::json tool_schemas();

// Runs the named tool for the account. Throws std::invalid_argument "Unknown tool: {name}"
// for another name; the errors a tool raises (missing inputs, an unknown account, credentials,
// Gmail failures of the listing or of the one message read) pass through.
ToolResult execute_tool(const std::string& name, const nlohmann::json& tool_input,
                        const std::string& account_name);

// Result texts, exposed for the tests.
namespace detail {
// Rows as a tab-separated table with a header line of the first row's keys; "(no rows)".
std::string format_table(const nlohmann::ordered_json& rows);
} // namespace detail

} // namespace backend
