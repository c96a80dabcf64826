/*
 * Answers --decode and --list with one line on standard error and returns status 2.
 */
#include "front/tools.h"

#include <cstdio>

namespace kv {

int run_decode(const options&) {
    std::fputs("kvbench: --decode is not built yet\n", stderr);
    return 2;
}

int print_wiring(const options&) {
    std::fputs("kvbench: --list is not built yet\n", stderr);
    return 2;
}

} // namespace kv
