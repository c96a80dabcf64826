/*
 * Yields no console: each call sets the error text and returns null.
 */
#include "platform/terminal.h"

namespace kv {

std::unique_ptr<console_device> open_terminal(std::string& error) {
    error = "kvbench: the terminal console is not built yet";
    return nullptr;
}

} // namespace kv
