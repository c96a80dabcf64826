// SPDX-License-Identifier: GPL-3.0-or-later
// The real port backends: choosing the device from the kernel's trees, and
// every way opening it can fail, on fake trees and a stand-in kernel; and one
// lifecycle run through every row of the output table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/options.h"
#include "exerciser/run_context.h"
#include "port/output_table.h"
#include "port/ftdi_port.h"
#include "port/gpio_port.h"
#include "port/parport_output.h"
#include "port/output_port.h"
#include "port/parport_sys.h"
#include "process/verbose.h"
#include "support/fake_ftdi.h"
#include "support/fake_gpio.h"
#include "support/bench_rig.h"
#include "support/fakes.h"
#ifdef KV_HAVE_SIMAVR
#include "support/avr_sim.h"
#endif
#include "support/param_name.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A throw-away directory holding fake /proc/sys/dev/parport, /dev, /sys/bus/pnp and /sys/bus/pci trees.
class fake_tree {
public:
    // Only dev is created here. The parport, pnp and pci roots stay absent until a builder method
    // adds something below them, so an untouched tree stands for a machine with no port driver.
    // mkdtemp rewrites the X's in place, which is why the template is a writable array and not a
    // string literal.
    fake_tree() {
        char tmpl[] = "/tmp/kv_ports_XXXXXX";
        root_ = ::mkdtemp(tmpl);
        roots_.parport = root_ + "/proc/sys/dev/parport";
        roots_.dev = root_ + "/dev";
        roots_.pnp = root_ + "/sys/bus/pnp";
        roots_.pci = root_ + "/sys/bus/pci";
        fs::create_directories(roots_.dev);
    }
    // The error_code overload reports a failed removal through ec instead of throwing, which would
    // end the program from inside a destructor.
    ~fake_tree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // A copy would share the directory, and the first of the two to be destroyed would delete it
    // under the other.
    fake_tree(const fake_tree&) = delete;
    fake_tree& operator=(const fake_tree&) = delete;

    const port_roots& roots() const { return roots_; }

    // /proc/sys/dev/parport present, with no port in it yet.
    fake_tree& driver() {
        // The "default" entry sits beside the parportN directories, so a reader of this directory
        // has to tell it from a port. With nothing else there, the tree means a loaded driver that
        // found no port, which is a different case from a missing directory.
        fs::create_directories(roots_.parport + "/default");
        write(roots_.parport + "/default/timeslice", "200\n");
        return *this;
    }
    // parportN with base-addr as the kernel writes it: base, tab, extended base, in decimal.
    fake_tree& kernel_port(int n, unsigned base, std::vector<std::string> holders = {}) {
        const std::string dir = roots_.parport + "/parport" + std::to_string(n);
        fs::create_directories(dir + "/devices");
        // For base 0x378 the file reads "888", a tab, "1912": 0x378 is 888 and the extended base
        // lies 0x400 (1024) above it.
        write(dir + "/base-addr", std::to_string(base) + "\t" + std::to_string(base + 0x400) + "\n");
        // "active" is a plain file next to the holders' directories. It names the first holder or
        // says "none", so a reader that took each entry of devices for a holder would find one too
        // many.
        write(dir + "/devices/active", holders.empty() ? "none\n" : holders[0] + "\n");
        for (const std::string& h : holders) {
            fs::create_directories(dir + "/devices/" + h);
            write(dir + "/devices/" + h + "/timeslice", "200\n");
        }
        return *this;
    }
    // The node is an empty regular file. fake_sys does not look at it, since its open_rw answers
    // from open_errno alone; the node matters to the tests that use the real kernel calls, where
    // it opens but is no ppdev device.
    fake_tree& node(int n) {
        write(roots_.dev + "/parport" + std::to_string(n), "");
        return *this;
    }
    // Replaces the node with a link, so that a real open lands on a character device such as
    // /dev/null. There must be no node of that number yet, because create_symlink throws when the
    // name exists.
    fake_tree& node_links_to(int n, const std::string& target) {
        fs::create_symlink(target, roots_.dev + "/parport" + std::to_string(n));
        return *this;
    }
    // ids and resources are written as given, so a case can hold several ids or several ranges,
    // one to a line. This works without driver(), which lets PnP list an address the parport
    // driver does not know.
    fake_tree& pnp(const std::string& name, const std::string& ids, const std::string& resources) {
        const std::string dir = roots_.pnp + "/devices/" + name;
        fs::create_directories(dir);
        write(dir + "/id", ids);
        write(dir + "/resources", resources);
        return *this;
    }
    fake_tree& pci(const std::string& name, const std::string& cls, const std::string& resource) {
        const std::string dir = roots_.pci + "/devices/" + name;
        fs::create_directories(dir);
        write(dir + "/class", cls);
        write(dir + "/resource", resource);
        return *this;
    }

private:
    // Creates or truncates the file but not its directory. A missing parent makes the stream fail
    // without a word, so callers create the directory first; for node() the constructor has done
    // it.
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    std::string root_;
    port_roots roots_;
};

// A kernel that answers each call as told and remembers what was asked of it.
class fake_sys final : public parport_sys {
public:
    // The errno settings here are positive, 0 meaning success. The methods hand them back negated,
    // in the style of -EACCES.
    int open_errno = 0;
    std::map<unsigned long, int> ioctl_errno; // request -> errno
    int claim_errno = 0;
    unsigned modes = PARPORT_MODE_PCSPP | PARPORT_MODE_TRISTATE;
    int ioperm_errno = 0;
    // By default the process is root, both by effective and by real ids. Raw I/O then gets past
    // its root check, and the sudo variables decide which user root is dropped to.
    unsigned euid = 0;
    invoker real{0, 0};
    int drop_errno = 0;
    int data_writes_left = -1; // PPWDATA: -1 never fails, else fails (ENODEV) once these are used

    std::vector<std::string> calls;  // in order, for the ordering checks
    std::vector<std::uint8_t> written; // PPWDATA and outb bytes
    // This counter and the two after it are balances: up by one when something is taken, down by
    // one when it is given back. A leak leaves one above zero and a second release would push it
    // below, so comparing with 0 catches both.
    int open_fds = 0;
    int claimed = 0;
    int permitted = 0;
    std::optional<invoker> dropped_to;

    int open_rw(const std::string& path) override {
        calls.push_back("open " + path);
        if (open_errno != 0) return -open_errno;
        // The numbers begin at 41 and are not real descriptors. The other methods ignore the
        // descriptor they get, so nothing here reaches the kernel.
        ++open_fds;
        return 40 + open_fds;
    }
    int ioctl_ptr(int, unsigned long request, void* arg) override {
        // Data writes go into written and not into calls, which keeps calls short enough to
        // compare whole against the expected opening sequence. With data_writes_left at 30, thirty
        // bytes are recorded and the count reaches 0; the next write gets -ENODEV and its byte is
        // not recorded.
        if (request == PPWDATA) {
            if (data_writes_left == 0) return -ENODEV;
            if (data_writes_left > 0) --data_writes_left;
            written.push_back(*static_cast<unsigned char*>(arg));
            return 0;
        }
        // Handled before the ioctl_errno lookup, so a release succeeds whatever errors a test has
        // set up, and claimed drops by one.
        if (request == PPRELEASE) {
            calls.push_back("release");
            --claimed;
            return 0;
        }
        // A request outside the three known ones is logged as "?", so an unexpected ioctl shows up
        // as a mismatch in tests that compare calls.
        calls.push_back(request == PPEXCL ? "excl" : request == PPGETMODES ? "getmodes" : request == PPDATADIR ? "datadir" : "?");
        // The told error is returned before the argument is filled in, so a failing PPGETMODES
        // leaves the caller's mode word untouched. The attempt is already in calls by then.
        if (auto e = ioctl_errno.find(request); e != ioctl_errno.end()) return -e->second;
        if (request == PPGETMODES) *static_cast<unsigned*>(arg) = modes;
        if (request == PPDATADIR) {
            EXPECT_EQ(*static_cast<int*>(arg), 0) << "data lines must be driven forward";
        }
        return 0;
    }
    int claim(int, int timeout_ms) override {
        calls.push_back("claim");
        EXPECT_GT(timeout_ms, 0);
        EXPECT_LE(timeout_ms, 10000) << "the wait for another holder must stay a few seconds";
        if (claim_errno != 0) return -claim_errno;
        ++claimed;
        return 0;
    }
    void close_fd(int) override {
        calls.push_back("close");
        --open_fds;
    }
    // ioperm_errno applies to granting only, so giving permission back succeeds. permitted counts
    // grants and not ports: a grant of 3 ports adds 1.
    int io_permission(std::uint16_t base, unsigned count, bool on) override {
        calls.push_back("ioperm " + hex_address(base) + " " + std::to_string(count) + (on ? " on" : " off"));
        if (on && ioperm_errno != 0) return -ioperm_errno;
        permitted += on ? 1 : -1;
        return 0;
    }
    // Unlike PPWDATA, a raw write is logged in calls with its address as well as in written,
    // because here the backend itself chooses the port it writes to.
    void out_byte(std::uint16_t port, std::uint8_t byte) override {
        EXPECT_GT(permitted, 0) << "outb without ioperm";
        calls.push_back("outb " + hex_address(port));
        written.push_back(byte);
    }
    unsigned effective_uid() override { return euid; }
    invoker real_ids() override { return real; }
    // The attempt is logged even when it is told to fail, while dropped_to is set on success only.
    // An empty dropped_to therefore means that root was kept.
    int drop_root(const invoker& user) override {
        calls.push_back("drop " + std::to_string(user.uid) + ":" + std::to_string(user.gid));
        if (drop_errno != 0) return -drop_errno;
        dropped_to = user;
        return 0;
    }

    // After a failed open: nothing written, nothing left open, claimed or permitted.
    void expect_clean() const {
        EXPECT_TRUE(written.empty()) << "a failed open wrote to the port";
        EXPECT_EQ(open_fds, 0) << "descriptor leaked";
        EXPECT_EQ(claimed, 0) << "claim not released";
        EXPECT_EQ(permitted, 0) << "ioperm left on";
    }
};

// SUDO_UID/SUDO_GID for one test, restored afterwards.
class sudo_env {
public:
    // The old values are read in the initializer list, before the body overwrites the variables. A
    // null argument removes the variable, which is not the same as setting it to an empty string.
    sudo_env(const char* uid, const char* gid) : uid_(get("SUDO_UID")), gid_(get("SUDO_GID")) {
        set("SUDO_UID", uid);
        set("SUDO_GID", gid);
    }
    // A variable that was unset before is unset again, not left behind empty.
    ~sudo_env() {
        set("SUDO_UID", uid_ ? uid_->c_str() : nullptr);
        set("SUDO_GID", gid_ ? gid_->c_str() : nullptr);
    }
    sudo_env(const sudo_env&) = delete;
    sudo_env& operator=(const sudo_env&) = delete;

private:
    // Copies the value, because the pointer from getenv may no longer be valid once set() has
    // changed the same variable.
    static std::optional<std::string> get(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void set(const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    std::optional<std::string> uid_, gid_;
};

// Checks the shape every start-up error shares.
void expect_one_line(const std::string& error, const std::string& port) {
    // rfind with position 0 can match at the very start only, so this is a test for the prefix.
    EXPECT_EQ(error.rfind("kvbench: ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_NE(error.find(port), std::string::npos) << "the message must name the port: " << error;
}

// Each missing part is reported by itself, together with the full message. The order of the parts
// is not checked, and the match is case-sensitive.
void expect_has(const std::string& error, const std::vector<std::string>& parts) {
    for (const std::string& p : parts) EXPECT_NE(error.find(p), std::string::npos) << "missing \"" << p << "\" in: " << error;
}

// --- choosing the port -------------------------------------------------------

TEST(PortChoice, KernelListGivesNumberBaseAndHolders) {
    fake_tree tree;
    // The ports are made in the order 1, 0, 2 and expected back in number order, so the result may
    // not depend on the order in which the directory is read. 0xD010 is above 0x7FFF and would
    // turn negative in a signed 16-bit base.
    tree.driver().kernel_port(1, 0x278).kernel_port(0, 0x378, {"lp"}).kernel_port(2, 0xD010, {"ppdev2"});
    const auto ports = read_kernel_ports(tree.roots().parport);
    ASSERT_TRUE(ports.has_value());
    ASSERT_EQ(ports->size(), 3u) << "\"default\" is not a port";
    EXPECT_EQ((*ports)[0].number, 0);
    EXPECT_EQ((*ports)[0].base, 0x378);
    EXPECT_EQ((*ports)[0].holders, std::vector<std::string>{"lp"}) << "\"active\" is not a holder";
    EXPECT_EQ((*ports)[1].base, 0x278);
    EXPECT_EQ((*ports)[2].base, 0xD010);
    EXPECT_EQ(find_port(*ports, 0x278)->number, 1);
    // 0x778 is 0x378 + 0x400, the second number in parport0's base-addr. A lookup must match the
    // first number only.
    EXPECT_EQ(find_port(*ports, 0x778), nullptr) << "the extended base is not the data register";
}

// A port that goes away mid-run (a USB adapter pulled, the driver unloaded)
// ends the program as a lost adapter does: the write loop stops at the
// failed PPWDATA, status 1, and one line naming the node.
TEST(PortChoice, AFailedDataWriteEndsTheRunWithOneLineNamingTheNode) {
    fake_tree tree;
    tree.driver().kernel_port(0, 0x378);
    // Declared before the port, so it is destroyed after it: closing the port still calls into sys
    // to release the claim and close the descriptor.
    fake_sys sys;
    std::string error;
    std::unique_ptr<output_port> port = open_parport(parport_request{0x378, false, false}, tree.roots(), sys, error);
    ASSERT_NE(port, nullptr) << error;
    sys.data_writes_left = 30; // board 0's reset (27 writes), then part of the first pulse
    {
        // The rig borrows the port through a raw pointer, so it lives in an inner block and is
        // gone before the port's state is examined. Four keys are offered and two reads are
        // counted, so the last two stay unread.
        test::rig r(port.get());
        EXPECT_EQ(r.run("0333"), 1);
        EXPECT_EQ(r.console.reads, 2) << "no key was read after the loss";
    }
    EXPECT_EQ(sys.written.size(), 30u) << "nothing was offered to the port after the failed write";
    // The whole message is compared, so the node's path, the failing request, the system's error
    // text and the closing remark about the board are all fixed by this test.
    EXPECT_EQ(port->fault(), "kvbench: lost the parallel port " + tree.roots().dev +
                                 "/parport0 (PPWDATA: No such device): the board could not be reset");
    // The stop state belongs to the process and not to this test. Left set, it would cut short
    // waits in tests that run later in the same process.
    clear_stop();
}

TEST(PortChoice, OpensTheNodeWhoseNumberListsTheAddressAndWritesThroughIt) {
    fake_tree tree;
    // The wanted address is on parport1 while parport0 has another one, so a backend that assumed
    // node 0, or the first port listed, would fail here.
    tree.driver().kernel_port(0, 0x3BC).kernel_port(1, 0x378);
    fake_sys sys;
    std::string error;
    std::unique_ptr<output_port> port = open_parport(parport_request{0x378, false, false}, tree.roots(), sys, error);
    ASSERT_NE(port, nullptr) << error;
    EXPECT_EQ(std::string(port->describe()), tree.roots().dev + "/parport1");
    // The order matters to ppdev: PPEXCL asks for exclusive use and takes effect at the claim that
    // follows, and the data direction can be set only by the holder of the claim.
    EXPECT_EQ(sys.calls, (std::vector<std::string>{"open " + tree.roots().dev + "/parport1", "excl", "claim",
                                                   "getmodes", "datadir"}));
    EXPECT_TRUE(sys.written.empty()) << "opening writes nothing";
    {
        // run_context refers to the port, so it has to end with this block, before port.reset()
        // destroys the port below.
        test::hook_clock clock;
        test::scripted_console console;
        run_context run(*port, clock, console, nullptr);
        EXPECT_EQ(port->address(), 0x378);
        test::send_byte(run.output, 0x7F);
        test::send_byte(run.output, 0x00);
        test::send_byte(run.output, 0xA5);
    }
    EXPECT_EQ(sys.written, (std::vector<std::uint8_t>{0x7F, 0x00, 0xA5}));
    // Destroying the port is what closes it. The last two calls must be the release and then the
    // close, since the release needs a descriptor that is still open.
    port.reset();
    EXPECT_EQ(sys.calls.back(), "close");
    EXPECT_EQ(sys.calls[sys.calls.size() - 2], "release");
    EXPECT_EQ(sys.open_fds, 0);
    EXPECT_EQ(sys.claimed, 0);
}

// --- every way the ppdev path fails ------------------------------------------

struct ppdev_case {
    // what names the case and becomes the test's name through by_what. The three errno fields are
    // positive with 0 for a step that succeeds, and says lists the fragments the error message has
    // to contain.
    const char* what;
    std::vector<std::string> holders; // devices registered on parport0
    int open_errno;
    unsigned long failing_ioctl; // 0: none
    int ioctl_errno;
    int claim_errno;
    unsigned modes;
    std::vector<std::string> says;
};

class PpdevFailure : public ::testing::TestWithParam<ppdev_case> {};

TEST_P(PpdevFailure, OneLineNamingPortAndFixNothingWrittenNothingLeftOpen) {
    const ppdev_case& c = GetParam();
    fake_tree tree;
    tree.driver().kernel_port(0, 0x378, c.holders);
    fake_sys sys;
    sys.open_errno = c.open_errno;
    // With no failing request the map stays empty, so fake_sys lets the ioctls succeed and fills
    // in the modes.
    if (c.failing_ioctl != 0) sys.ioctl_errno[c.failing_ioctl] = c.ioctl_errno;
    sys.claim_errno = c.claim_errno;
    sys.modes = c.modes;
    std::string error;
    EXPECT_EQ(open_parport(parport_request{0x378, false, false}, tree.roots(), sys, error), nullptr) << c.what;
    // Addresses appear in messages as bare hexadecimal digits, so 0x378 is looked for as "378".
    expect_one_line(error, "378");
    expect_has(error, c.says);
    // The later a row fails, the more this proves: a refused mode or direction comes after the
    // open and the claim, so both must have been undone by the time open_parport returns null.
    sys.expect_clean();
}

// The modes for rows that are not about modes. It includes plain output, so such a row does not
// fail at the mode check by accident.
constexpr unsigned SPP = PARPORT_MODE_PCSPP;

// The rows follow the order of opening: the node, PPEXCL, the claim, the modes, the direction. The
// advice depends on more than the errno. ENXIO at the claim blames the lp driver when "lp" is
// registered, but another program when "ppdev0" is; EBUSY with no holder listed still suggests
// removing lp.
INSTANTIATE_TEST_SUITE_P(
    Table, PpdevFailure,
    ::testing::Values(
        ppdev_case{"node missing", {}, ENOENT, 0, 0, 0, SPP, {"/dev/parport0", "modprobe ppdev"}},
        ppdev_case{"no driver behind the node", {}, ENXIO, 0, 0, 0, SPP, {"/dev/parport0", "modprobe ppdev"}},
        ppdev_case{"ENODEV from open", {}, ENODEV, 0, 0, 0, SPP, {"modprobe ppdev"}},
        ppdev_case{"no permission", {}, EACCES, 0, 0, 0, SPP, {"/dev/parport0", "group lp", "log in again", "root"}},
        ppdev_case{"node is no ppdev device", {}, 0, PPEXCL, ENOTTY, 0, SPP, {"/dev/parport0", "not a ppdev device"}},
        ppdev_case{"lp registered: exclusive refused at the claim", {"lp"}, 0, 0, 0, ENXIO, SPP,
                   {"another driver (lp)", "rmmod lp"}},
        ppdev_case{"refused, EBUSY, holder unknown", {}, 0, 0, 0, EBUSY, SPP, {"another driver", "rmmod lp"}},
        ppdev_case{"refused, another ppdev user registered", {"ppdev0"}, 0, 0, 0, ENXIO, SPP,
                   {"another program holds", "/dev/parport0"}},
        ppdev_case{"claim timed out", {}, 0, 0, 0, ETIMEDOUT, SPP, {"another program holds", "/dev/parport0"}},
        ppdev_case{"no plain output mode", {}, 0, 0, 0, 0, PARPORT_MODE_EPP, {"plain (SPP) output"}},
        ppdev_case{"modes unreadable", {}, 0, PPGETMODES, EIO, 0, SPP, {"PPGETMODES", "Input/output error"}},
        ppdev_case{"data lines cannot go forward", {}, 0, PPDATADIR, EINVAL, 0, SPP, {"PPDATADIR"}}),
    test::by_what());

TEST(PpdevFailure, NoDriverLoadedSaysModprobeAndTouchesNothing) {
    fake_tree tree; // no /proc/sys/dev/parport at all
    fake_sys sys;
    std::string error;
    EXPECT_EQ(open_parport(parport_request{0x378, false, false}, tree.roots(), sys, error), nullptr);
    expect_one_line(error, "378");
    expect_has(error, {"modprobe parport_pc ppdev", "PCI card", "--sim"});
    // The missing directory alone settles the outcome, so no node is even tried.
    EXPECT_TRUE(sys.calls.empty());
}

TEST(PpdevFailure, NoPortAtTheAddressListsTheKnownOnes) {
    fake_tree tree;
    // Both listed ports have a node, so the refusal comes from the address and not from a missing
    // device.
    tree.driver().kernel_port(0, 0x3BC).kernel_port(1, 0x278).node(0).node(1);
    fake_sys sys;
    std::string error;
    EXPECT_EQ(open_parport(parport_request{0x378, false, false}, tree.roots(), sys, error), nullptr);
    expect_one_line(error, "378");
    expect_has(error, {"parport0 at 3BC and parport1 at 278", "--sim"});
    EXPECT_TRUE(sys.calls.empty()) << "no other port is opened instead";
}

TEST(PpdevFailure, AnAddressThatReadsAsAnotherNamesWhatWasTyped) {
    fake_tree tree;
    tree.driver().kernel_port(0, 0x378).node(0);
    fake_sys sys;
    std::string error;
    // The last field is the text as typed. It is quoted when it does not say the same number as
    // the parsed address: "zz" against 000 is quoted, while "0x0278" against 278 is not.
    EXPECT_EQ(open_parport(parport_request{0x000, false, false, "zz"}, tree.roots(), sys, error), nullptr);
    expect_has(error, {"no parallel port at 000 (read from \"zz\")", "parport0 at 378"});
    // The same number written another way is not repeated.
    EXPECT_EQ(open_parport(parport_request{0x278, false, false, "0x0278"}, tree.roots(), sys, error), nullptr);
    expect_has(error, {"no parallel port at 278:"});
    fake_tree bare;
    // 12345 in hexadecimal cut to its low 16 bits is 2345. This tree has no driver at all, which
    // shows that the remark about the typed text is part of that message too.
    EXPECT_EQ(open_parport(parport_request{0x2345, false, false, "12345"}, bare.roots(), sys, error), nullptr);
    expect_has(error, {"port 2345 (read from \"12345\")"});
}

TEST(PpdevFailure, DriverWithoutPortsSaysSo) {
    fake_tree tree;
    // The parport directory exists but holds only "default". The message must differ from the one
    // for a driver that is not loaded, although neither case has a port to offer.
    tree.driver();
    fake_sys sys;
    std::string error;
    EXPECT_EQ(open_parport(parport_request{0x278, false, false}, tree.roots(), sys, error), nullptr);
    expect_one_line(error, "278");
    expect_has(error, {"knows no port", "--sim"});
}

// The same paths with the real kernel calls, on nodes that are not ppdev devices.
struct real_node_case {
    // make_node false leaves dev empty. With make_node true, link_to chooses between a symbolic
    // link to that target and a plain empty file.
    const char* what;
    bool make_node;
    const char* link_to; // null: a plain empty file
    std::vector<std::string> says;
};

class RealKernelOnFakeNode : public ::testing::TestWithParam<real_node_case> {};

TEST_P(RealKernelOnFakeNode, FailsWithAClearMessage) {
    const real_node_case& c = GetParam();
    fake_tree tree;
    tree.driver().kernel_port(0, 0x378);
    if (c.make_node) {
        if (c.link_to != nullptr) tree.node_links_to(0, c.link_to);
        else tree.node(0);
    }
    std::string error;
    // The real system calls run here, but on paths inside the temporary tree. Both the empty file
    // and /dev/null can be opened, so the refusal has to come from an ioctl that such a file does
    // not understand.
    EXPECT_EQ(open_parport(parport_request{0x378, false, false}, tree.roots(), real_parport_sys(), error), nullptr);
    expect_one_line(error, "378");
    expect_has(error, c.says);
}

INSTANTIATE_TEST_SUITE_P(Nodes, RealKernelOnFakeNode,
                         ::testing::Values(real_node_case{"missing", false, nullptr, {"is missing", "modprobe ppdev"}},
                                           real_node_case{"/dev/null", true, "/dev/null", {"not a ppdev device"}},
                                           real_node_case{"plain file", true, nullptr, {"not a ppdev device"}}),
                         test::by_what());

TEST(RealKernelClaim, LeavesTheAlarmAsItFoundIt) {
    // A non-ppdev descriptor fails the claim at once; the wake-up timer and
    // its handler must be gone again afterwards.
    struct sigaction ignore {}, before {}, after {};
    // SIG_IGN serves as a marker. It is neither the default action nor a handler function, so
    // finding it again afterwards shows that claim() put back what it had replaced.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGALRM, &ignore, &before), 0);
    const std::string probe = ::testing::TempDir() + "kv_claim_probe_" + std::to_string(::getpid());
    std::ofstream(probe) << "";
    const int fd = real_parport_sys().open_rw(probe);
    ASSERT_GE(fd, 0);
    // Allows half a second, but the descriptor is refused with ENOTTY at once, so this checks the
    // clean-up on the early way out and not after a timeout.
    EXPECT_EQ(real_parport_sys().claim(fd, 500), -ENOTTY);
    real_parport_sys().close_fd(fd);
    ::unlink(probe.c_str());
    // One call does two things: it restores the handler from before the test and hands out the one
    // that claim() left, to be checked next.
    ASSERT_EQ(::sigaction(SIGALRM, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    itimerval timer{};
    ::getitimer(ITIMER_REAL, &timer);
    // A remaining time of zero means that the timer is disarmed. One left running would raise
    // SIGALRM in some later test.
    EXPECT_EQ(timer.it_value.tv_sec, 0);
    EXPECT_EQ(timer.it_value.tv_usec, 0);
}

// --- raw I/O -------------------------------------------------------------------

struct raw_case {
    // listed puts parport0 at 0x378 into the tree; without it nothing there vouches for the
    // address. force stands for the --force option, and euid and ioperm_errno are passed on to
    // fake_sys.
    const char* what;
    bool force;
    unsigned euid;
    int ioperm_errno;
    bool listed;
    std::vector<std::string> says;
};

class RawFailure : public ::testing::TestWithParam<raw_case> {};

TEST_P(RawFailure, RefusedBeforeAnyWrite) {
    // Without I/O instructions raw I/O cannot be opened for any of the reasons in the table, so
    // the expected messages would not apply.
    if (!raw_io_supported()) GTEST_SKIP() << "no I/O instructions on this machine";
    const raw_case& c = GetParam();
    fake_tree tree;
    if (c.listed) tree.driver().kernel_port(0, 0x378);
    fake_sys sys;
    sys.euid = c.euid;
    sys.ioperm_errno = c.ioperm_errno;
    std::string error;
    EXPECT_EQ(open_parport(parport_request{0x378, true, c.force}, tree.roots(), sys, error), nullptr) << c.what;
    expect_one_line(error, "378");
    expect_has(error, c.says);
    sys.expect_clean();
    // A refused open must also leave the process's identity alone, so the drop may not come before
    // the step that failed.
    EXPECT_FALSE(sys.dropped_to.has_value());
}

// The forced row shows that force lifts the check of the listing but not the need for root. The
// third row is root with nothing listed and no force, where the message points to the option.
// ENOSYS and EPERM from ioperm lead to different explanations, and both send the user to ppdev.
INSTANTIATE_TEST_SUITE_P(
    Table, RawFailure,
    ::testing::Values(raw_case{"not root", false, 1000, 0, true, {"needs root", "ppdev"}},
                      raw_case{"not root, forced", true, 1000, 0, false, {"needs root", "ppdev"}},
                      raw_case{"address nobody lists", false, 0, 0, false, {"refused", "--force"}},
                      raw_case{"kernel without ioperm", false, 0, ENOSYS, true, {"no raw port I/O", "ppdev"}},
                      raw_case{"lockdown", false, 0, EPERM, true, {"lockdown", "ppdev"}}),
    test::by_what());

TEST(RawFailure, UnlistedAddressNeverReachesIoperm) {
    if (!raw_io_supported()) GTEST_SKIP();
    fake_tree tree;
    tree.driver().kernel_port(0, 0x378);
    fake_sys sys;
    std::string error;
    // 0x1F0 is the disk controller's: a slip of the finger away from 0x278 in hex.
    EXPECT_EQ(open_parport(parport_request{0x1F0, true, false}, tree.roots(), sys, error), nullptr);
    expect_has(error, {"1F0", "refused"});
    // Stricter than looking for leaks afterwards: permission for the foreign address may not be
    // held even for a moment.
    EXPECT_TRUE(sys.calls.empty());
}

// Each listing that makes an address a parallel port's, and near misses that must not.
struct listing_case {
    // build is a plain function pointer, so the lambdas in the table cannot capture anything; they
    // work on the tree passed to them.
    const char* what;
    void (*build)(fake_tree&);
    std::string want; // empty: not listed
};

class RawListing : public ::testing::TestWithParam<listing_case> {};

TEST_P(RawListing, NamesTheListingOrNothing) {
    fake_tree tree;
    // Every case asks about the same address, 0x378. Only the contents of the tree differ.
    GetParam().build(tree);
    EXPECT_EQ(parallel_port_listing(tree.roots(), 0x378), GetParam().want) << GetParam().what;
}

// A PnP device counts when one of its ids is a parallel port's and one of its ranges starts at the
// address. A range of 0x370-0x37f contains 0x378 but starts elsewhere, so it is no match. The ECP
// row has the matching id second and the matching range second, so both lists must be read to the
// end.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawListing,
    ::testing::Values(
        listing_case{"kernel parport", [](fake_tree& ft) { ft.driver().kernel_port(3, 0x378); }, "parport3"},
        listing_case{"PnP SPP", [](fake_tree& ft) { ft.pnp("00:05", "PNP0400\n", "state = active\nio 0x378-0x37f\nirq 7\n"); },
                     "PnP 00:05"},
        listing_case{"PnP ECP, second id, second range",
                     [](fake_tree& ft) { ft.pnp("00:06", "ABC1234\nPNP0401\n", "state = active\nio 0x778-0x77a\nio 0x378-0x37f\n"); },
                     "PnP 00:06"},
        listing_case{"PCI parallel controller, I/O BAR",
                     [](fake_tree& ft) {
                         // The first resource line is a memory range elsewhere and the I/O range
                         // is on the second, so the search may not stop at the first line. The
                         // near misses below keep the address and change one thing each: a serial
                         // controller's class, or flags that mark the range as memory.
                         ft.pci("0000:03:00.0", "0x070102\n",
                               "0x00000000fe000000 0x00000000fe000fff 0x0000000000040200\n"
                               "0x0000000000000378 0x000000000000037f 0x0000000000040101\n");
                     },
                     "PCI 0000:03:00.0"},
        listing_case{"PnP serial port at the address", [](fake_tree& ft) { ft.pnp("00:01", "PNP0501\n", "io 0x378-0x37f\n"); }, ""},
        listing_case{"PnP parallel port elsewhere", [](fake_tree& ft) { ft.pnp("00:05", "PNP0400\n", "io 0x3bc-0x3be\n"); }, ""},
        listing_case{"range inside, not starting there", [](fake_tree& ft) { ft.pnp("00:05", "PNP0400\n", "io 0x370-0x37f\n"); }, ""},
        listing_case{"PCI serial controller",
                     [](fake_tree& ft) { ft.pci("0000:04:00.0", "0x070002\n", "0x0000000000000378 0x000000000000037f 0x0000000000040101\n"); },
                     ""},
        listing_case{"PCI parallel controller, memory BAR there",
                     [](fake_tree& ft) { ft.pci("0000:05:00.0", "0x070100\n", "0x0000000000000378 0x000000000000037f 0x0000000000040200\n"); },
                     ""},
        listing_case{"nothing at all", [](fake_tree&) {}, ""}),
    test::by_what());

TEST(RawOpen, ListedAddressGetsIopermThenRootIsDroppedToTheSudoUser) {
    if (!raw_io_supported()) GTEST_SKIP();
    fake_tree tree;
    tree.pnp("00:05", "PNP0400\n", "io 0x378-0x37f\n");
    fake_sys sys;
    // fake_sys reports real ids 0 and 0, as under sudo, so the user to drop to is taken from these
    // variables. The different uid and gid would reveal a mix-up of the two.
    sudo_env env("1000", "1001");
    std::string error;
    std::unique_ptr<output_port> port = open_parport(parport_request{0x378, true, false}, tree.roots(), sys, error);
    ASSERT_NE(port, nullptr) << error;
    // The permission comes first because granting it needs root. The 3 covers 378, 379 and 37A:
    // the data, status and control registers.
    EXPECT_EQ(sys.calls, (std::vector<std::string>{"ioperm 378 3 on", "drop 1000:1001"}));
    EXPECT_TRUE(sys.written.empty());
    EXPECT_EQ(std::string(port->describe()), "raw I/O at 378");
    {
        test::hook_clock clock;
        test::scripted_console console;
        run_context run(*port, clock, console, nullptr);
        EXPECT_EQ(port->address(), 0x378);
        // The backend only ever writes the port it was opened for.
        test::send_byte(run.output, 0x55);
        test::send_byte(run.output, 0xAA);
    }
    EXPECT_EQ(sys.written, (std::vector<std::uint8_t>{0x55, 0xAA}));
    // Calls 0 and 1 are the grant and the drop, so the two bytes sent land at 2 and 3.
    EXPECT_EQ(sys.calls[2], "outb 378");
    EXPECT_EQ(sys.calls[3], "outb 378");
    port.reset();
    // The permission is given back after root is gone. That works because Linux asks for privilege
    // when port access is turned on, not when it is turned off.
    EXPECT_EQ(sys.calls.back(), "ioperm 378 3 off");
}

TEST(RawOpen, ForceAcceptsAnUnlistedCard) {
    if (!raw_io_supported()) GTEST_SKIP();
    fake_tree tree;
    fake_sys sys;
    // With both variables unset the invoking user is root itself. The exact list of calls below
    // then shows that no drop was tried.
    sudo_env env(nullptr, nullptr); // root logged in as root: nothing to drop to
    std::string error;
    std::unique_ptr<output_port> port = open_parport(parport_request{0xE010, true, true}, tree.roots(), sys, error);
    ASSERT_NE(port, nullptr) << error;
    EXPECT_EQ(sys.calls, std::vector<std::string>{"ioperm E010 3 on"});
}

TEST(RawOpen, FailedDropGivesTheIoPermissionBack) {
    if (!raw_io_supported()) GTEST_SKIP();
    fake_tree tree;
    tree.driver().kernel_port(0, 0x378);
    fake_sys sys;
    // The permission has already been granted when the drop fails, so the error path must turn it
    // off again. expect_clean sees this in permitted, which goes to 1 and has to return to 0.
    sys.drop_errno = EPERM;
    sudo_env env("1000", "1000");
    std::string error;
    EXPECT_EQ(open_parport(parport_request{0x378, true, false}, tree.roots(), sys, error), nullptr);
    expect_one_line(error, "378");
    expect_has(error, {"give up root"});
    sys.expect_clean();
}

// What -v and -vv say of a parallel port, read back from standard error.
std::string verbose_text(int level, const std::function<void()>& run) {
    // The file loses its name straight after it is made and lives on through fd alone, so nothing
    // stays behind in /tmp.
    char name[] = "/tmp/kv-ports-verbose-XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    // Keeps the real standard error on a second descriptor, so that it can be put back after
    // run().
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // The verbosity is shared by the process, so it is raised only around run() and set back to 0
    // for later tests.
    set_verbosity(level);
    run();
    set_verbosity(0);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // Standard error and fd share one file offset after dup2, so the text just written has left it
    // at the end. Without the seek back to 0 the loop would read nothing.
    std::string text;
    char b[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) text.append(b, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

TEST(PortChoice, VerboseSaysWhatWasOpenedAndEachWriteAtTwo) {
    fake_tree tree;
    tree.driver().kernel_port(1, 0x378);
    tree.pnp("00:05", "PNP0400\n", "io 0x378-0x37f\n");
    for (const bool raw : {false, true}) {
        if (raw && !raw_io_supported()) continue;
        for (const int level : {0, 1, 2}) {
            // A new fake for each round, so counters and calls do not carry over from the level
            // before.
            fake_sys sys;
            const std::string text = verbose_text(level, [&] {
                std::string error;
                std::unique_ptr<output_port> port = open_parport(parport_request{0x378, raw, false}, tree.roots(), sys, error);
                // ASSERT_NE leaves the lambda and not the test, so verbose_text still restores
                // standard error. The port is a local of the lambda, so its closing messages are
                // captured as well.
                ASSERT_NE(port, nullptr) << error;
                test::hook_clock clock;
                test::scripted_console console;
                run_context run(*port, clock, console, nullptr);
                test::send_byte(run.output, 0x7F);
            });
            // The end of the range is base + 2: for 378 the three registers run to 37A.
            const std::string opened = raw ? " raw I/O: ioperm 378-37A granted (data, status, control)\n"
                                           : " ppdev: " + tree.roots().dev +
                                                 "/parport1 (port 378): PPEXCL, PPCLAIM, PPGETMODES 03 (PCSPP TRISTATE), "
                                                 "PPDATADIR forward: D0-D7 driven\n";
            const std::string write = raw ? " raw I/O: outb 378 7F\n" : " ppdev: PPWDATA 7F\n";
            if (!raw) {
                // Comparing "was found" with "level is high enough" checks both directions: the
                // line must appear from its level on and must be absent below it.
                EXPECT_EQ(text.find("/parport1: PPRELEASE, close\n") != std::string::npos, level >= 2) << text;
            }
            EXPECT_EQ(text.find(opened) != std::string::npos, level >= 1) << raw << level << "\n" << text;
            EXPECT_EQ(text.find(write) != std::string::npos, level >= 2) << raw << level << "\n" << text;
            // At level 0 nothing at all may be written, which is more than the absence of the
            // lines looked for above.
            if (level == 0) {
                EXPECT_EQ(text, "");
            }
        }
    }
}

struct invoker_case {
    unsigned real_uid, real_gid;
    // The variables' text as getenv gives it; null stands for an unset variable.
    const char *sudo_uid, *sudo_gid;
    unsigned want_uid, want_gid;
};

class InvokingUser : public ::testing::TestWithParam<invoker_case> {};

TEST_P(InvokingUser, SudoIdsOnlyForRootWithBoth) {
    const invoker_case& c = GetParam();
    const invoker who = invoking_user(c.real_uid, c.real_gid, c.sudo_uid, c.sudo_gid);
    EXPECT_EQ(who.uid, c.want_uid);
    EXPECT_EQ(who.gid, c.want_gid);
}

// The sudo ids are used only when the real uid is 0 and both are valid numbers. One id without the
// other, or a name such as "bob", falls back to 0 and 0. 4294967295 is the value -1 takes as a
// 32-bit id, which the system calls read as "leave unchanged", so it cannot name a user.
INSTANTIATE_TEST_SUITE_P(Cases, InvokingUser,
                         ::testing::Values(invoker_case{0, 0, "1000", "1001", 1000, 1001},
                                           invoker_case{0, 0, nullptr, nullptr, 0, 0},
                                           invoker_case{0, 0, "1000", nullptr, 0, 0},
                                           invoker_case{0, 0, "bob", "1000", 0, 0},
                                           invoker_case{0, 0, "4294967295", "1000", 0, 0},
                                           // set-uid root: the real ids are the invoker, whatever sudo left behind
                                           invoker_case{1000, 100, "0", "0", 1000, 100}),
                         [](const ::testing::TestParamInfo<invoker_case>& i) {
                             const invoker_case& c = i.param;
                             // Null is turned into "None" first, since a string cannot be built
                             // from a null pointer. The second row becomes "Uid0SudoNone_None".
                             const auto id = [](const char* s) { return s != nullptr ? test::param_name(s) : std::string("None"); };
                             return "Uid" + std::to_string(c.real_uid) + "Sudo" + id(c.sudo_uid) + "_" + id(c.sudo_gid);
                         });

TEST(RealKernelDrop, GivesUpRootForGood) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Giving up root cannot be undone, so it happens in a child and the test process keeps its
    // rights. The child reports through its exit status, using _exit so that it does not run the
    // parent's exit handlers or flush its buffered output a second time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (real_parport_sys().drop_root(invoker{65534, 65534}) != 0) ::_exit(1);
        if (::getuid() != 65534 || ::geteuid() != 65534 || ::getgid() != 65534 || ::getegid() != 65534) ::_exit(2);
        // Both calls must fail. Success would mean that a saved id of 0 had survived, from which
        // the process could become root again.
        if (::setuid(0) == 0 || ::setgid(0) == 0) ::_exit(3);
        gid_t groups[64];
        const int n = ::getgroups(64, groups);
        for (int i = 0; i < n; ++i) {
            // Supplementary groups are separate from the gid, so changing the gid alone would
            // leave root's group in this list.
            if (groups[i] == 0) ::_exit(4);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this is checked before the status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: drop failed, 2: ids not changed, 3: root regained, 4: root group kept";
}

// --- the output table ----------------------------------------------------------

TEST(OutputRows, TableSelfCheck) {
    std::size_t defaults = 0;
    for (std::size_t i = 0; i < output_rows.size(); ++i) {
        const output_row& r = *output_rows[i];
        ASSERT_NE(r.name, nullptr) << "row " << i;
        EXPECT_NE(r.configure, nullptr) << r.name;
        EXPECT_NE(r.open, nullptr) << r.name;
        for (const output_option& o : r.options) {
            EXPECT_TRUE(well_formed(o.form)) << r.name << " " << o.form.name;
            EXPECT_NE(o.take, nullptr) << r.name << " " << o.form.name;
        }
        // A row without options cannot be asked for on the command line, which makes it the one
        // used by default. Counting such rows catches both a table without a default and one with
        // two.
        defaults += r.options.empty() ? 1 : 0;
        // Each row is compared with those before it, so every pair is checked once. The names must
        // differ because the lifecycle test looks up its fake by name.
        for (std::size_t j = 0; j < i; ++j) EXPECT_STRNE(output_rows[j]->name, r.name);
    }
    EXPECT_EQ(defaults, 1u) << "one output, and only one, is used when none is asked for";
    EXPECT_TRUE(default_output().options.empty());
    // The outputs' options and the program's others share one parser: a name
    // taken twice would leave one of them unreachable.
    std::vector<std::string> listed;
    const std::string help = help_text();
    // An option line in the help starts with a line break, two spaces and two dashes, so a mention
    // of an option in running text is not picked up.
    for (std::size_t at = help.find("\n  --"); at != std::string::npos; at = help.find("\n  --", at + 1)) {
        // at is the line break, so at + 3 is the first dash and the name keeps its dashes. It ends
        // at a space, a bracket, an equals sign or the end of the line: a line starting with
        // "--raw-io" yields just that word.
        const std::size_t end = help.find_first_of(" [=\n", at + 3);
        listed.push_back(help.substr(at + 3, end - at - 3));
    }
    // Exactly one match per option: none would mean that the help leaves it out, two that the name
    // is taken twice.
    for (const output_row* r : output_rows)
        for (const output_option& o : r->options)
            EXPECT_EQ(std::count(listed.begin(), listed.end(), o.form.name), 1) << o.form.name;
    for (std::size_t i = 0; i < listed.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(listed[i], listed[j]);
}

// Each output's stand-in for the machine in the lifecycle test: the words
// that select it, where its settings are pointed instead of the running
// system, what its device took, and the state closing left it in.
class output_fake {
public:
    // The fakes are owned and destroyed through pointers to this base class.
    virtual ~output_fake() = default;
    virtual std::vector<std::string> args() const = 0;
    // Why this machine cannot run it; empty when it can.
    virtual std::string skip() const { return {}; }
    // Called after the command line is parsed, which creates the settings object, and before the
    // row's open reads it. The port may keep using the fake until it is closed, so the fake has to
    // outlive it.
    virtual void attach(output_config& config) = 0;
    // The bytes the device took, in order; nullopt for an output without a device.
    virtual std::optional<std::vector<std::uint8_t>> device_bytes() const = 0;
    // The device after closing is as `declared` says.
    virtual void expect_closed(output_exit declared) const = 0;
};

class sim_fake final : public output_fake {
public:
    std::vector<std::string> args() const override { return {"--sim"}; }
    void attach(output_config&) override {}
    // With nullopt the lifecycle test skips its checks of the device's bytes. For this output the
    // recorded events alone show what was sent.
    std::optional<std::vector<std::uint8_t>> device_bytes() const override { return std::nullopt; }
    void expect_closed(output_exit declared) const override { EXPECT_EQ(declared, output_exit::drives_nothing); }
};

// The kernel's trees and calls for ppdev and raw I/O.
class parport_fake final : public output_fake {
public:
    explicit parport_fake(bool raw) : raw_(raw) {
        // The one address is listed both by the kernel and by PnP, so the same tree serves ppdev
        // and raw I/O without --force.
        tree_.driver().kernel_port(0, 0x378).pnp("00:05", "PNP0400\n", "io 0x378-0x37f\n");
    }
    std::vector<std::string> args() const override {
        // ppdev is chosen by giving no option, so it adds no words.
        return raw_ ? std::vector<std::string>{"--raw-io"} : std::vector<std::string>{};
    }
    std::string skip() const override {
        return raw_ && !raw_io_supported() ? "no I/O instructions on this machine" : "";
    }
    void attach(output_config& config) override {
        // Casting to a reference throws if the parsed options produced another output's settings,
        // so a wrong row cannot pass unnoticed.
        auto& c = dynamic_cast<parport_config&>(config);
        c.roots = tree_.roots();
        c.sys = &sys_;
    }
    std::optional<std::vector<std::uint8_t>> device_bytes() const override { return sys_.written; }
    void expect_closed(output_exit declared) const override {
        EXPECT_EQ(declared, output_exit::keeps_last_byte);
        EXPECT_EQ(sys_.claimed, 0) << "claim not released";
        EXPECT_EQ(sys_.open_fds, 0) << "descriptor left open";
        EXPECT_EQ(sys_.permitted, 0) << "I/O permission left on";
        // Concerns raw I/O, since ppdev writes are not logged as "outb". It makes sure that no
        // other register of the port was written.
        for (const std::string& c : sys_.calls) {
            if (c.rfind("outb", 0) == 0) {
                EXPECT_EQ(c, "outb 378");
            }
        }
        if (raw_) {
            EXPECT_EQ(sys_.calls.back(), "ioperm 378 3 off");
        }
    }

private:
    bool raw_;
    fake_tree tree_;
    fake_sys sys_;
    sudo_env root_login_{nullptr, nullptr}; // raw I/O: nothing to drop to
};

// A modelled Raspberry Pi chip.
class gpio_fake final : public output_fake {
public:
    gpio_fake() { gpio_.add_chip(0, "pinctrl-bcm2711", 58); }
    // A chip and eight line offsets, one for each bit of the byte.
    std::vector<std::string> args() const override { return {"--gpio", "gpiochip0:17,18,27,22,23,24,25,4"}; }
    void attach(output_config& config) override { dynamic_cast<gpio_config&>(config).sys = &gpio_; }
    std::optional<std::vector<std::uint8_t>> device_bytes() const override {
        std::vector<std::uint8_t> b;
        // Both operations carry a byte: switching the lines to output sets their first levels, and
        // later changes set new ones. Leaving out the first kind would lose a byte.
        for (const test::gpio_event& e : gpio_.events)
            if (e.op == test::gpio_op::outputs || e.op == test::gpio_op::values) b.push_back(e.byte);
        return b;
    }
    void expect_closed(output_exit declared) const override {
        EXPECT_EQ(declared, output_exit::releases_lines);
        // The release must be the final operation. The next two checks then look at the result: no
        // line still held under the program's name and no handle left open.
        EXPECT_EQ(gpio_.ops().back(), test::gpio_op::release);
        EXPECT_EQ(gpio_.lines_used_by(GPIO_CONSUMER), 0);
        EXPECT_EQ(gpio_.open_handles, 0);
    }

private:
    mutable test::fake_gpio gpio_;
};

// A USB bus with one FT232H.
class ftdi_fake final : public output_fake {
public:
    std::vector<std::string> args() const override { return {"--ftdi"}; }
    void attach(output_config& config) override {
        // The setting is a function that makes the bus, so the bus belongs to the port and
        // disappears with it. The log is a member of this fake, and so calls and transfers can
        // still be read after closing.
        dynamic_cast<ftdi_config&>(config).usb = [this] {
            auto bus = std::make_unique<test::fake_ftdi>(usb_);
            bus->attached = {test::ft232h()};
            return std::unique_ptr<ftdi_sys>(std::move(bus));
        };
    }
    std::optional<std::vector<std::uint8_t>> device_bytes() const override {
        std::vector<std::uint8_t> b;
        // Joins the transfers into one run of bytes, as the pins see them. How they were split is
        // checked in expect_closed.
        for (const auto& t : usb_.transfers) b.insert(b.end(), t.begin(), t.end());
        return b;
    }
    void expect_closed(output_exit declared) const override {
        EXPECT_EQ(declared, output_exit::keeps_last_byte);
        // One transfer for the send, and the bit mode kept: the pins hold the last byte.
        EXPECT_EQ(usb_.transfers.size(), 1u);
        EXPECT_EQ(usb_.calls.back(), "close");
        EXPECT_EQ(std::count_if(usb_.calls.begin(), usb_.calls.end(),
                                [](const std::string& c) { return c.rfind("bitbang", 0) == 0; }),
                  1)
            << "the bit mode is entered once and never left";
    }

private:
    test::fake_ftdi_log usb_;
};

// The bridge's own firmware on an ATmega328P in simavr, its UART on a pty.
class bridge_fake final : public output_fake {
public:
    bridge_fake() {
#ifdef KV_HAVE_SIMAVR
        // Without a firmware file sim_ stays null, and skip() reports that instead of letting the
        // test fail.
        const std::string elf = test::firmware_elf("atmega328p");
        if (!elf.empty()) sim_ = std::make_unique<test::avr_sim>(elf, "atmega328p");
#endif
    }
    std::vector<std::string> args() const override {
#ifdef KV_HAVE_SIMAVR
        if (sim_ != nullptr) return {"--bridge", sim_->port()};
#endif
        // Only fills the place of the device name. The lifecycle test asks skip() first and does
        // not get as far as args() when there is no simulator.
        return {"--bridge", "/dev/null"};
    }
    std::string skip() const override {
#ifdef KV_HAVE_SIMAVR
        if (sim_ == nullptr) return "the build made no bridge firmware (gcc-avr missing)";
        return sim_->ok() ? "" : "simavr cannot run the firmware: " + sim_->error();
#else
        return "no libsimavr to run the bridge firmware in";
#endif
    }
    void attach(output_config&) override {}
    std::optional<std::vector<std::uint8_t>> device_bytes() const override {
        std::vector<std::uint8_t> b;
#ifdef KV_HAVE_SIMAVR
        // A state of the pins counts as a byte only when the event completes it and all eight
        // lines are driven. Half-finished changes, and the pins before they become outputs, are
        // left out.
        for (const test::line_event& e : sim_->events())
            if (e.completes && e.driven == 0xFF) b.push_back(e.lines);
#endif
        return b;
    }
    void expect_closed(output_exit declared) const override {
        EXPECT_EQ(declared, output_exit::keeps_last_byte);
#ifdef KV_HAVE_SIMAVR
        // 0xFF is the last byte the lifecycle test sends, so changing the end of that list means
        // changing this value too.
        EXPECT_EQ(sim_->lines(), 0xFF) << "the pins hold the last byte";
#endif
    }

private:
#ifdef KV_HAVE_SIMAVR
    std::unique_ptr<test::avr_sim> sim_;
#endif
};

// Every output's fake, by the name of its row.
const std::pair<const char*, std::unique_ptr<output_fake> (*)()> OUTPUT_FAKES[] = {
    {"ppdev", [] { return std::unique_ptr<output_fake>(std::make_unique<parport_fake>(false)); }},
    {"simulated", [] { return std::unique_ptr<output_fake>(std::make_unique<sim_fake>()); }},
    {"raw I/O", [] { return std::unique_ptr<output_fake>(std::make_unique<parport_fake>(true)); }},
    {"GPIO", [] { return std::unique_ptr<output_fake>(std::make_unique<gpio_fake>()); }},
    {"FTDI", [] { return std::unique_ptr<output_fake>(std::make_unique<ftdi_fake>()); }},
    {"bridge", [] { return std::unique_ptr<output_fake>(std::make_unique<bridge_fake>()); }},
};

class OutputLifecycle : public ::testing::TestWithParam<std::size_t> {};

// From the command line through open, one channel send, flush and close: the
// words select the row, the device takes exactly the send's bytes at the port's
// address (the simulated port only records them), closing writes nothing more
// and leaves the device as the row declares.
TEST_P(OutputLifecycle, SelectOpenWriteFlushClose) {
    const output_row& row = *output_rows[GetParam()];
    const auto* f = std::find_if(std::begin(OUTPUT_FAKES), std::end(OUTPUT_FAKES),
                                 [&](const auto& e) { return std::string(e.first) == row.name; });
    // A new row in output_rows gets its test without further work, and fails here until a fake of
    // the same name is added.
    ASSERT_NE(f, std::end(OUTPUT_FAKES)) << "the output " << row.name
                                         << " has no fake: add one to OUTPUT_FAKES (HACKING.md, Adding an output)";
    const std::unique_ptr<output_fake> fake = f->second();
    // Asked before the options are built, so an output this machine cannot run is never opened.
    if (!fake->skip().empty()) GTEST_SKIP() << fake->skip();

    std::vector<std::string> words{"kvbench"};
    for (const std::string& a : fake->args()) words.push_back(a);
    words.push_back("378");
    // The pointers are taken only after the last word is in place, because a growing vector moves
    // its strings. For raw I/O the words are "kvbench", "--raw-io" and "378".
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    options opt;
    std::string error;
    ASSERT_TRUE(parse_options(static_cast<int>(argv.size()), argv.data(), opt, error)) << error;
    // Compares addresses, so the options must point at this very entry of the table and not at an
    // equal copy.
    ASSERT_EQ(opt.output, &row) << row.name;
    fake->attach(*opt.output_settings);

    std::unique_ptr<output_port> port = row.open(*opt.output_settings, error);
    ASSERT_NE(port, nullptr) << row.name << ": " << error;
    EXPECT_EQ(port->address(), 0x378) << row.name;
    if (const auto b = fake->device_bytes()) {
        EXPECT_TRUE(b->empty()) << row.name << ": opening wrote";
    }

    // The values include both extremes, 00 and FF, and the complements A5 and 5A, so a stuck,
    // swapped or inverted data line would alter at least one of them.
    const std::vector<std::uint8_t> bytes{0x7F, 0x00, 0xA5, 0x5A, 0xFF};
    port_bytes send;
    for (std::uint8_t b : bytes) send.add(b);
    // Declared outside the block, so the recorded events are still there after the recorder and
    // the run have ended.
    test::event_list trace;
    {
        test::hook_clock clock;
        test::scripted_console console;
        port_recorder recorder(0);
        recorder.add_sink(trace);
        run_context run(*port, clock, console, &recorder);
        run.output.send(send);
    }
    std::vector<std::uint8_t> traced;
    for (const port_event& e : trace.events) {
        // The recording can hold events of other buses; only those of the parallel port are
        // compared with the bytes sent.
        if (e.bus != port_bus::lpt) continue;
        EXPECT_EQ(e.address, 0x378) << row.name;
        traced.push_back(e.byte);
    }
    EXPECT_EQ(traced, bytes) << row.name;
    if (const auto b = fake->device_bytes()) {
        EXPECT_EQ(*b, bytes) << row.name;
    }
    EXPECT_TRUE(port->fault().empty()) << row.name;
    // --check-lines takes the row's word for it.
    EXPECT_EQ(port->read_lines().has_value(), row.reads_back) << row.name << ": reads_back says otherwise";

    port.reset();
    if (const auto b = fake->device_bytes()) {
        // Compared with the full list once more after closing, so a final byte written on the way
        // out would be noticed.
        EXPECT_EQ(*b, bytes) << row.name << ": closing wrote";
    }
    fake->expect_closed(row.at_exit);
}

// The range follows the size of the table, so the number of tests grows with it.
INSTANTIATE_TEST_SUITE_P(EveryRow, OutputLifecycle, ::testing::Range<std::size_t>(0, output_rows.size()),
                         [](const ::testing::TestParamInfo<std::size_t>& row) {
                             // Test names may not hold spaces or slashes, so only letters and
                             // digits are kept: "raw I/O" becomes "rawIO".
                             std::string n;
                             for (const char* c = output_rows[row.param]->name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                             return n;
                         });

// HACKING.md's checklist for a new output names files that exist, and the
// fakes above are the ones it points to.
TEST(OutputRows, AddingAnOutputChecklistNamesRealFiles) {
    // The source root is whatever precedes the last "/tests/" in this file's path, so the test
    // depends on the path the compiler was given and on the source tree still being there at run
    // time.
    const std::string root = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/"));
    std::ifstream in(root + "/HACKING.md");
    ASSERT_TRUE(in);
    const std::string hacking((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t start = hacking.find("\n## Adding an output\n");
    ASSERT_NE(start, std::string::npos) << "HACKING.md has no section '## Adding an output'";
    // The section runs to the next line that starts with "#", of whatever level. Searching from
    // start + 1 steps over the line break that begins its own heading.
    const std::string section = hacking.substr(start, hacking.find("\n#", start + 1) - start);
    std::size_t paths = 0;
    for (std::size_t at = section.find('`'); at != std::string::npos; at = section.find('`', at + 1)) {
        const std::size_t end = section.find('`', at + 1);
        ASSERT_NE(end, std::string::npos);
        const std::string word = section.substr(at + 1, end - at - 1);
        // Moves on to the closing backtick, so that the loop's next search finds the opening one
        // of the following word and not the text between two words.
        at = end;
        // A word without a slash is taken for an identifier, and one with a space for a command.
        // What is left is treated as a path relative to the source root.
        if (word.find('/') == std::string::npos || word.find(' ') != std::string::npos) continue;
        ++paths;
        EXPECT_TRUE(fs::exists(root + "/" + word)) << "the checklist names " << word << ", which is not there";
    }
    // Without a lower bound the loop would pass on a section in which it recognised no path at
    // all.
    EXPECT_GE(paths, 4u) << "the checklist names the files to touch";
    EXPECT_NE(section.find("OUTPUT_FAKES"), std::string::npos);
    EXPECT_NE(section.find("output_rows"), std::string::npos);
}

} // namespace
} // namespace kv
