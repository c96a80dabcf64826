// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/access_fix.h"

#include <fstream>

namespace kv {

std::vector<std::string> udev_rule_dirs() { return {"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}; }

namespace {

// The GROUP="..." of the rule's first line that sets one: an administrator
// may have changed it.
std::string group_in(std::ifstream& in) {
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto at = line.find("GROUP=\"");
        if (at == std::string::npos) continue;
        // `at + 7` steps over the seven characters of GROUP=" to the name's first letter. An empty
        // or unclosed name is not taken, and the search goes on with the next line.
        const auto from = at + 7, to = line.find('"', from);
        if (to != std::string::npos && to > from) return line.substr(from, to - from);
    }
    return {};
}

} // namespace

std::string access_fix(const udev_grant& grant, const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        const std::string path = dir + "/" + grant.rule;
        std::ifstream in(path);
        // The first folder whose rule file opens wins, so the order of `dirs` matters.
        if (!in) continue;
        std::string group = group_in(in);
        // A rule that opens but names no group still counts as installed, and the grant's own
        // group fills the gap.
        if (group.empty()) group = grant.group;
        return "the udev rule " + path + " gives " + grant.devices + " to group " + group +
               ": join it (sudo usermod -aG " + group + " $USER), then log in again";
    }
    return grant.uninstalled;
}

} // namespace kv
