// Stand-in of the local-file listener (see local_files.h).
#include "desktop/supervisor/local_files.h"

namespace tessary::desktop::supervisor {

Status install_local_files(framework::App&, framework::Window&, const framework::Url&) { return {}; }

}  // namespace tessary::desktop::supervisor
