#include "platform/realtime.h"

namespace kv {

bool try_realtime() { return false; }

} // namespace kv
