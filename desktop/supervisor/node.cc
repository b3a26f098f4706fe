// Stand-in of the node supervisor (see node.h).
#include "desktop/supervisor/node.h"

namespace tessary::desktop::supervisor {

Status start_node(framework::App&, std::string_view) { return {}; }

void stop_node(framework::App&) {}

}  // namespace tessary::desktop::supervisor
