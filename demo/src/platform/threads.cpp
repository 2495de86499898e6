#include "platform/threads.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace quorlan::platform {

void lower_thread_priority() {
#if defined(__linux__)
  // On Linux the nice value belongs to the thread, named by its thread id.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
#endif
}

}  // namespace quorlan::platform
