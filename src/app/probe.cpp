#include "app/probe.h"

#include <array>
#include <cstdio>
#include <string>

#include "port/gpio_port.h"

namespace kv {

namespace {

struct probe_section {
    std::string (*text)(); // the section, each line ending in a line feed
};

constexpr std::array<probe_section, 1> sections{{
    {[] { return gpio_probe_text(real_gpio_sys()); }},
}};

} // namespace

int run_probe() {
    for (const probe_section& s : sections) std::fputs(s.text().c_str(), stdout);
    return 0;
}

} // namespace kv
