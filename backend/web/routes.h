#pragma once
// Route registration, one function per API area.
#include "config.h"
#include "web/app.h"

namespace backend::web {

void register_page_routes(App& app);
void register_auth_routes(App& app);
void register_account_routes(App& app);
void register_push_routes(App& app);
void register_briefing_routes(App& app);
void register_inbox_routes(App& app);
void register_schedule_routes(App& app);
void register_backlog_routes(App& app);
void register_setup_routes(App& app);
void register_tunnel_routes(App& app);
void register_update_routes(App& app);
void register_draft_routes(App& app);
void register_chat_routes(App& app);

// Adds the session cookie for `install_id` to a response.
void set_session_cookie(Response& response, const std::string& install_id, bool secure);
void clear_session_cookie(Response& response);

// The configured account named by the {name} path parameter; 404 "Unknown account: {name}".
AccountConfig resolve_account(const Request& request);

} // namespace backend::web
