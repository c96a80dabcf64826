#pragma once
// `--probe`: what this machine offers the port drivers.

namespace kv {

// Prints one section per kind of device on stdout; exit status 0.
int run_probe();

} // namespace kv
