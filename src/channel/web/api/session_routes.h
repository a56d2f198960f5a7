// The console's conversation routes: the sidebar list, rename/pin and delete, clearing the model
// context, the context-usage chart, and the replay of stored history with its user-message index
// and message deletion.
//
//   GET    /api/sessions                         ("SessionsHandler")
//   POST   /api/sessions/<id>/clear_context      ("SessionClearContextHandler")
//   GET    /api/sessions/<id>/context_usage      ("SessionContextUsageHandler")
//   PUT    /api/sessions/<id>, DELETE ...        ("SessionDetailHandler")
//   GET    /api/history/user_messages            ("UserMessagesHandler")
//   GET    /api/history                          ("HistoryHandler")
//   POST   /api/messages/delete                  ("MessageDeleteHandler")
//
// Every route answers HTTP 200 with a JSON object whose `status` is "success" or "error" (errors
// carry `message`). The handlers keep no state: the conversation store, the preference and
// project stores, the cancel registry and the AgentBridge guard themselves. Sign-in and the
// cross-site checks are enforced by the server's guard before a handler runs; the routes that
// change state take a JSON body (DELETE included), so they must be sent as application/json.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "channel/web/core/route_table.h"

namespace kiv::web {

class ConsoleChat;

// A stored conversation time as Unix seconds: an integer text as it is, a decimal number cut
// towards zero, otherwise the trimmed text read as local time in the forms
// "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DDTHH:MM:SS" or "YYYY-MM-DD"; an empty or unreadable text is 0.
// Old databases hold such texts where newer ones hold integers.
int64_t session_time_seconds(std::string_view text);

// The routes above, each asking for sign-in. `channel` (its Bridge, its resumable streams and poll
// queues) is borrowed and must outlive every request the table serves.
std::vector<Route> session_routes(ConsoleChat& channel);
// Adds session_routes() to `table`.
void register_session_routes(RouteTable& table, ConsoleChat& channel);

}  // namespace kiv::web
