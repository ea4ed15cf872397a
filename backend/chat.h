#pragma once
// The chat agent: the user talks to a Claude model about the mailbox of the account they are
// triaging. Over one WebSocket the model's reply streams token by token, the local tools run
// when it asks for them (a write only after the user approved that very call), and Google's
// hosted Gmail MCP server is handed to the model, whose tools Anthropic's servers call. The
// conversation lives as long as the connection.
#include "support/text_socket.h"

#include <memory>
#include <string>

namespace backend {

inline constexpr const char* CHAT_MODEL = "claude-haiku-4-5-20251001";
inline constexpr int MAX_TOKENS = 2048;
inline constexpr const char* GMAIL_MCP_BETA_HEADER_VALUE = "mcp-client-2025-11-20";
// Google's hosted Gmail MCP endpoint; GMAIL_MCP_URL (environment or .env) replaces it.
inline constexpr const char* DEFAULT_GMAIL_MCP_URL = "https://gmailmcp.googleapis.com/mcp/v1";
// Messages a connection may send within CHAT_RATE_WINDOW before the next ones are refused.
inline constexpr int CHAT_RATE_LIMIT = 20;
inline constexpr int CHAT_RATE_WINDOW_SECONDS = 10;

extern const char* const SYSTEM_PROMPT;

std::string gmail_mcp_url();

// The session that serves one connection until it closes.
std::shared_ptr<support::SocketSession> chat_session(std::shared_ptr<support::TextSocket> socket);

} // namespace backend
