// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The fix a "permission denied" on a device node points to: the udev rule
// that gives the nodes to a group (installed or still in the source tree),
// the group to join, and logging in again for the membership to count.
#include <string>
#include <vector>

namespace kv {

// A rule kvbench ships in contrib/udev and the package installs.
struct udev_grant {
    const char* rule;      // file name, "60-kvbench.rules"
    const char* group;     // the group the rule names, when it cannot be read
    const char* devices;   // what it gives ("FTDI adapters")
    const char* uninstalled; // the fix while no rules folder holds it
};

inline constexpr udev_grant FTDI_GRANT{
    "60-kvbench.rules", "plugdev", "FTDI adapters",
    "install contrib/udev/60-kvbench.rules into /etc/udev/rules.d/, run 'sudo udevadm control --reload && sudo "
    "udevadm trigger', join group plugdev (sudo usermod -aG plugdev $USER, then log in again)"};
// Raspberry Pi OS gives its chips to group gpio by a rule of its own.
inline constexpr udev_grant GPIO_GRANT{
    "61-kvbench-gpio.rules", "gpio", "the GPIO chips",
    "join group gpio (sudo usermod -aG gpio $USER, then log in again) or install contrib/udev/61-kvbench-gpio.rules"};

// Where udev reads rules from: the administrator's folder, then the packages'.
std::vector<std::string> udev_rule_dirs();

// "the udev rule /usr/lib/udev/rules.d/60-kvbench.rules gives FTDI adapters
// to group plugdev: join it (sudo usermod -aG plugdev $USER), then log in
// again" when `dirs` hold the rule (the group as the rule names it), else
// the grant's `uninstalled` text.
std::string access_fix(const udev_grant& grant, const std::vector<std::string>& dirs = udev_rule_dirs());

} // namespace kv
