// SPDX-License-Identifier: GPL-3.0-or-later
// The permission fix names the rule udev actually reads: the administrator's
// copy before the package's, and the group as that copy sets it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "port/access_fix.h"

namespace kv {
namespace {

// Compares the whole message from access_fix at three stages: no rule file, a rule in usr only,
// then rules in both directories. Each stage leaves its file in place for the next, so the order
// of the steps matters. The process id in the path keeps parallel runs apart.
TEST(AccessFix, InstalledRuleNamedWithItsGroupElseTheInstallSteps) {
    const std::filesystem::path root = ::testing::TempDir() + "/rules-" + std::to_string(::getpid());
    std::filesystem::create_directories(root / "etc");
    std::filesystem::create_directories(root / "usr");
    const std::vector<std::string> dirs{(root / "etc").string(), (root / "usr").string()};
    EXPECT_EQ(access_fix(FTDI_GRANT, dirs), FTDI_GRANT.uninstalled);
    // The commented-out GROUP comes first on purpose: a search that did not skip comment lines
    // would name the group "comment" instead of plugdev.
    std::ofstream(root / "usr" / "60-kvbench.rules") << "# GROUP=\"comment\"\nSUBSYSTEM==\"usb\", GROUP=\"plugdev\"\n";
    EXPECT_EQ(access_fix(FTDI_GRANT, dirs), "the udev rule " + (root / "usr/60-kvbench.rules").string() +
                                                " gives FTDI adapters to group plugdev: join it (sudo usermod -aG "
                                                "plugdev $USER), then log in again");
    // The usr rule is still there, so the answer dialout shows that the directory listed first
    // wins.
    std::ofstream(root / "etc" / "60-kvbench.rules") << "SUBSYSTEM==\"usb\", MODE=\"0660\", GROUP=\"dialout\"\n";
    EXPECT_EQ(access_fix(FTDI_GRANT, dirs), "the udev rule " + (root / "etc/60-kvbench.rules").string() +
                                                " gives FTDI adapters to group dialout: join it (sudo usermod -aG "
                                                "dialout $USER), then log in again");
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace kv
