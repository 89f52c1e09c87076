#pragma once

#include <string>
#include <string_view>

namespace tarnwell::ssh {

// The name of the calling thread as log lines show it. Kept per thread in full; the kernel's
// 15-character limit applies only to what pthread_setname_np shows in tools like top.
namespace ThreadNames {

// Sets the calling thread's name (and the truncated kernel name).
void setCurrent(std::string_view name);
// The calling thread's name: as set, else "main" for the process's first thread, else
// "Thread-" and a process-wide number given at first ask.
const std::string& current();

}  // namespace ThreadNames

}  // namespace tarnwell::ssh
