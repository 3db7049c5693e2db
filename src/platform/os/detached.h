#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vocanta::os {

// Starts `arguments[0]` with `arguments` twice removed, in a session of its own, with its
// standard streams on /dev/null, and does not wait for it: the program belongs to no one here
// and outlives the caller. Returns the program's process id once it has been executed.
// Throws std::system_error with the errno of a failed fork or exec.
pid_t startDetached(const std::vector<std::string>& arguments);

}  // namespace vocanta::os
