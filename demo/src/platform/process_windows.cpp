#include <windows.h>

#include "platform/process.h"

namespace quorlan::platform {

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }
void hold_show_requests() {}
void request_show(long) {}

}  // namespace quorlan::platform
