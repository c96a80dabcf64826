// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --bridge: an Arduino (Uno, Nano, Mega 2560) running kvbench's own firmware
// (firmware/) on a serial port drives D0-D7 at 5 V, runs each pulse and burst
// on its crystal, and plays the board's silent sequence by itself when the
// host stops renewing its lease. The protocol is port/bridge_protocol.h.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "port/access_fix.h"
#include "port/output_port.h"
#include "port/output_table.h"

namespace kv {

// Serial ports are group dialout's on Debian already; the rule keeps
// ModemManager from probing the boards (it sends them AT commands).
inline constexpr udev_grant BRIDGE_GRANT{
    "60-kvbench-bridge.rules", "dialout", "Arduino boards",
    "join group dialout (sudo usermod -aG dialout $USER, then log in again); install "
    "contrib/udev/60-kvbench-bridge.rules to keep ModemManager off the board"};

// What the firmware said of itself.
struct bridge_identity {
    int version = 0;
    int mcu = 0; // bridge_mcu
    std::uint32_t f_cpu = 0;
    int byte_cycles = 0;
    int max_payload = 0;
    int silent_len = 0;
    std::uint16_t silent_crc = 0;
    int reset_cause = 0;
    std::array<std::uint8_t, 8> pins{};
};

// "Arduino Uno/Nano (ATmega328P)" for a bridge_mcu.
const char* bridge_board_name(int mcu);
// The avrdude line that writes this kvbench's firmware for `mcu` (0: not
// known, the Uno/Nano's and the Mega's both) through `port`.
std::string bridge_flash_line(const std::string& port, int mcu);

// One frame from the firmware.
struct bridge_frame {
    std::uint8_t seq = 0;
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
};

// The framed exchange over an open serial port (raw, BRIDGE_BAUD). One
// exchange at a time (the caller holds the port's lock).
class bridge_link {
public:
    explicit bridge_link(int fd) : fd_(fd) {}
    // Sends a request and waits for the answer with its number, resending
    // on silence (a lost or corrupted frame either way). nullopt once every
    // try went unanswered or the line failed (`why` says which).
    std::optional<bridge_frame> exchange(std::uint8_t type, const std::uint8_t* payload, std::size_t len,
                                         std::string& why);
    // The next frame within `ms` (unsolicited: HELLO); nullopt at the deadline.
    std::optional<bridge_frame> next_frame(int ms, bool& line_failed);
    // Bytes seen that made no frame (another firmware talking).
    std::size_t stray_bytes() const { return stray_; }
    // A HELLO came in the middle of an exchange: the MCU restarted.
    bool restarted() const { return restarted_; }
    // An exchange that sees a HELLO gives up at once (restarted() then).
    bool stop_at_hello = false;

private:
    bool write_all(const std::vector<std::uint8_t>& bytes);
    std::optional<bridge_frame> take_frame();
    void resync();

    int fd_;
    std::uint8_t seq_ = 0;
    std::vector<std::uint8_t> in_;
    std::size_t stray_ = 0;
    bool restarted_ = false;
};

class bridge_port final : public output_port {
public:
    // `fd` is the open port, identified as `id` over `link` (which goes on
    // numbering the frames); `lease_ms` the lease.
    bridge_port(bridge_link link, int fd, std::string name, std::uint16_t address, const bridge_identity& id,
                int lease_ms);
    // Ends the lease and closes the port: the lines keep the last byte (the
    // board's reset, sent by the quit path), the firmware keeps running.
    ~bridge_port() override;
    bridge_port(const bridge_port&) = delete;
    bridge_port& operator=(const bridge_port&) = delete;

    bool out(std::uint8_t byte) override;
    // The queued bytes as one SEND frame, answered once they are on the lines.
    flush_result flush() override;
    // The sequence as one SEQUENCE frame run by the firmware's timer; the
    // host sleeps (with `watch`) for its length, then asks for its times.
    // A stop during the sleep sends STOP: the firmware ends it at once with
    // its off and the silent sequence, and says how many sends had begun.
    std::optional<std::size_t> send_sequence(const timed_send* sends, std::size_t n, send_report* reports,
                                             wait_watcher& watch) override;
    std::optional<std::uint8_t> read_lines() override;
    void silent_sequence(const port_bytes* sends, std::size_t n) override;
    void inputs_on(bool on) override;
    std::string fault() const override;
    const char* describe() const override { return name_.c_str(); }

    // Drives the lines in `outputs` at `levels` and leaves the others inputs
    // (a wiring check drives one line alone); the next send drives all eight.
    bool drive_lines(std::uint8_t outputs, std::uint8_t levels) override;
    const bridge_identity& identity() const { return id_; }

private:
    std::optional<bridge_frame> exchange(std::uint8_t type, const std::uint8_t* payload, std::size_t len);
    void check_flags(std::uint8_t flags);
    void lose(const std::string& why);
    void renew_loop();

    int fd_;
    std::string name_;
    bridge_identity id_;
    int lease_ms_;
    mutable std::mutex io_; // one exchange at a time; guards link_ and failure_
    bridge_link link_;
    std::string failure_;
    std::atomic<bool> lost_{false}; // failure_ is set: out() reads it without the lock
    std::vector<std::uint8_t> queue_;
    std::vector<std::uint8_t> silent_; // as last handed over
    bool on_ = false;                  // an input is on: every send leaves a lease

    // The lease's renewals: a thread that wakes only while an input is on or
    // a sequence runs, and otherwise waits without a timeout.
    std::mutex lease_mu_;
    std::condition_variable lease_cv_;
    bool renewing_ = false;
    bool quit_ = false;
    std::thread renewer_;
};

// Opens `device` ("auto": the one port that answers as a bridge), waits
// out the board's reset and identifies the firmware. nullptr with a one-line
// `error` naming the port and the fix.
std::unique_ptr<output_port> open_bridge_port(const std::string& device, std::uint16_t address, int lease_ms,
                                              std::string& error);

// The serial ports a bridge can be on (/dev/ttyACM*, /dev/ttyUSB*).
std::vector<std::string> serial_ports();
// --probe's lines for `ports`: each with its USB name, whether it answers as
// a bridge (opening it resets the board; nothing is written to it), and the
// command line for it.
std::vector<std::string> probe_bridges(const std::vector<std::string>& ports);

struct bridge_config final : output_config {
    std::string device;
    int lease_ms = 1000;
};

extern const output_row bridge_output;

} // namespace kv
