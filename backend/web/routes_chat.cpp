// The assistant's socket: /ws/chat. The App opens it only for the dashboard's own pages (Host,
// Origin) and, with an access PIN set, only with a valid session cookie; a refused upgrade is
// answered as any refused request is, before the socket exists.
#include "chat.h"
#include "web/routes.h"

namespace backend::web {

void register_chat_routes(App& app) {
    app.websocket("/ws/chat", [](const Request&, std::shared_ptr<support::TextSocket> socket) {
        return chat_session(std::move(socket));
    });
}

} // namespace backend::web
