#pragma once
// Giving memory back to the system. After a burst of many short-lived objects (a flood of flows),
// the allocator keeps the freed memory for later; this hands what it can back.

namespace lc::platform {

// Returns the allocator's free memory to the system where it can (Linux: malloc_trim; Windows: the
// C runtime's heap minimisation). May take some milliseconds on a large heap: not for a thread that
// moves packets.
void ReleaseFreeMemory();

}  // namespace lc::platform
