// The numeric identifier of the calling thread, as the start lines show it.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

namespace talmer {

inline long current_thread_id() {
  return static_cast<long>(syscall(SYS_gettid));
}

}  // namespace talmer
