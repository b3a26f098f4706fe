// The account's tasks root: a folder named after the account inside the
// tasks folder given on the command line.
#pragma once

#include <string>
#include <string_view>

namespace tessary::node {

// Makes {tasks}/{account} and every missing parent (mode 0700) and gives
// its computer path; empty when either text is empty, the account is not
// one plain folder name, or the folder cannot be made.
std::string OpenTasks(std::string_view tasks_dir, std::string_view account);

}  // namespace tessary::node
