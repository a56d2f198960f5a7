// Every route the console serves: each module's list, from its own file, in one vector. The
// patterns of the table that none of them serves answer 404 (NOT_YET_BUILT in route_table.h).
#pragma once

#include <vector>

#include "channel/web/core/route_table.h"

namespace kiv {
class Bridge;
}  // namespace kiv

namespace kiv::web {

class ConsoleChat;

// `chat` and `bridge` (null: the process bridge) are borrowed and must outlive every request the
// routes serve.
std::vector<Route> console_routes(ConsoleChat& chat, Bridge* bridge);

// The static layer in front of the table: GET /static/<path> answers files under the folder
// `static` of the working directory, with an ETag from the modification time (304 when the
// client has it). Nothing outside that folder is ever served. Open without sign-in.
std::vector<Route> static_file_routes();

}  // namespace kiv::web
