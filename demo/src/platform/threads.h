// Thread scheduling hints that differ between operating systems.
#pragma once

namespace quorlan::platform {

// Lowers the calling thread's scheduling priority (background work that must not delay
// interactive threads). Best effort: a refusal is ignored.
void lower_thread_priority();

}  // namespace quorlan::platform
