#include "platform/memory.h"

#include <malloc.h>

namespace lc::platform {

void ReleaseFreeMemory() { (void)::_heapmin(); }

}  // namespace lc::platform
