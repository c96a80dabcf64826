// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/bridge_port.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "port/bridge_protocol.h"
#include "process/stop.h"
#include "process/verbose.h"
#include "time/clock.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

// One byte on the line at 115200 baud, 8N1: ten bits.
constexpr std::uint64_t WIRE_BYTE_NS = 10 * 1'000'000'000ull / BRIDGE_BAUD;
// Kept as a double because a cycle need not be a whole number of nanoseconds: at 16 MHz it is
// 62.5.
constexpr double CYCLE_NS = 1e9 / static_cast<double>(BRIDGE_F_CPU);
// An Arduino's bootloader runs for up to two seconds after the open's reset
// (the old Nano's longest) before the firmware says HELLO.
constexpr int BOOT_WAIT_MS = 3000;
// An answer takes a frame each way on the wire; a USB-serial adapter adds
// its latency (an FT232R's timer: 16 ms). Silence for this long past that
// is a lost frame, and the request goes again, each time waiting twice as
// long, up to TRIES times (3.1 s in all): long enough for a firmware its
// watchdog restarts to say HELLO, so that kvbench can tell which it was.
constexpr int ANSWER_GRACE_MS = 100;
constexpr int TRIES = 5;

// The steady clock, so setting the system's time of day cannot stretch or cut short a wait for an
// answer. Times reported to the caller come from sys_clock() instead.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Low byte first, built byte by byte, so neither the host's byte order nor the alignment of p
// matters. The caller checks that four bytes are there.
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The counterpart of get32: 0x01020304 goes out as 04 03 02 01.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Cycles for `ns`, rounded up: a phase is never shorter than asked.
std::uint64_t cycles_for(std::uint64_t ns) { return (ns * (BRIDGE_F_CPU / 1'000'000) + 999) / 1000; }

std::string hex(std::uint8_t b) {
    char s[4];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

// Any mcu but the ATmega2560 gets the ATmega328P file, so a caller with an unknown board has to
// offer both names itself, as bridge_flash_line does.
std::string firmware_file(int mcu) {
    const std::string name = std::string("kvbench-bridge-") + (mcu == BRIDGE_MCU_ATMEGA2560 ? "atmega2560" : "atmega328p") + ".hex";
    const std::string installed = std::string(KV_FIRMWARE_INSTALL_DIR) + "/" + name;
#ifdef KV_FIRMWARE_BUILD_DIR
    // A build that has not been installed names its own copy.
    if (!fs::exists(installed) && fs::exists(std::string(KV_FIRMWARE_BUILD_DIR) + "/" + name))
        return std::string(KV_FIRMWARE_BUILD_DIR) + "/" + name;
#endif
    return installed;
}

// IDENT and HELLO share one payload layout, so a greeting after a reset identifies the board as
// well as an answer does. The size test comes before any field is read, and on false `id` is
// untouched. A longer payload is accepted and its extra bytes ignored.
bool parse_identity(const bridge_frame& f, bridge_identity& id) {
    if ((f.type != BRIDGE_IDENT && f.type != BRIDGE_HELLO) || f.payload.size() < BRIDGE_IDENT_SIZE) return false;
    const std::uint8_t* p = f.payload.data();
    id.version = p[0];
    id.mcu = p[1];
    id.f_cpu = get32(p + 2);
    id.byte_cycles = p[6];
    id.max_payload = p[7];
    id.silent_len = p[8];
    id.silent_crc = static_cast<std::uint16_t>(p[9] | p[10] << 8);
    id.reset_cause = p[11];
    std::copy(p + 12, p + 20, id.pins.begin());
    return true;
}

// The answer each request gets when the firmware carries it out.
std::uint8_t answer_to(std::uint8_t request) {
    // bridge_port::exchange takes any other type, except an ERROR, as a sign of foreign firmware.
    // A new request that is answered with something other than an ACK therefore needs its case
    // here.
    switch (request) {
    case BRIDGE_IDENTIFY: return BRIDGE_IDENT;
    case BRIDGE_QUERY:
    case BRIDGE_STOP: return BRIDGE_STATUS;
    case BRIDGE_READ: return BRIDGE_LINES;
    default: return BRIDGE_ACK;
    }
}

} // namespace

const char* bridge_board_name(int mcu) {
    switch (mcu) {
    case BRIDGE_MCU_ATMEGA328P: return "an ATmega328P (Uno, Nano)";
    case BRIDGE_MCU_ATMEGA2560: return "an ATmega2560 (Mega 2560)";
    default: return "an unknown MCU";
    }
}

std::string bridge_flash_line(const std::string& port, int mcu) {
    const std::string uno = "avrdude -c arduino -p m328p -P " + port + " -b 115200 -U flash:w:" +
                            firmware_file(BRIDGE_MCU_ATMEGA328P) + ":i";
    const std::string mega = "avrdude -c wiring -p m2560 -P " + port + " -b 115200 -D -U flash:w:" +
                             firmware_file(BRIDGE_MCU_ATMEGA2560) + ":i";
    // With the MCU known the text holds one command. Any other value, such as the 0 from
    // mcu_by_usb, gets both, each marked with its boards.
    if (mcu == BRIDGE_MCU_ATMEGA328P) return uno + " (an old Nano's bootloader: -b 57600)";
    if (mcu == BRIDGE_MCU_ATMEGA2560) return mega;
    return uno + " (Uno, Nano; an old Nano's bootloader: -b 57600), or " + mega + " (Mega 2560)";
}

// --- frames --------------------------------------------------------------

bool bridge_link::write_all(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    // The descriptor is non-blocking, so a write may take part of the frame or nothing. The loop
    // goes on from where the last write stopped.
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            // With the output buffer full, waits up to a second for room. If none comes the frame
            // counts as failed, and errno still holds the write's EAGAIN for the caller's message.
            if (::poll(&p, 1, 1000) > 0) continue;
        }
        return false;
    }
    return true;
}

// Takes the first whole frame off in_. A frame is the sync byte, payload length, sequence number,
// type, payload and a CRC with its low byte first. Bytes that cannot start one are dropped and
// counted in stray_. An incomplete frame stays in in_ until more bytes arrive.
std::optional<bridge_frame> bridge_link::take_frame() {
    while (!in_.empty()) {
        if (in_[0] != BRIDGE_SYNC) {
            in_.erase(in_.begin());
            ++stray_;
            continue;
        }
        if (in_.size() < 2) return std::nullopt;
        // A length no frame can have means this sync byte was noise. Waiting for that many bytes
        // would hold back the real frames behind it.
        if (in_[1] > BRIDGE_MAX_PAYLOAD) {
            in_.erase(in_.begin());
            ++stray_;
            continue;
        }
        const std::size_t size = in_[1] + std::size_t{BRIDGE_FRAME_OVERHEAD};
        if (in_.size() < size) return std::nullopt;
        std::uint16_t crc = 0xFFFF;
        // The CRC covers everything from the length byte to the end of the payload, leaving out
        // the sync byte and the CRC itself. exchange computes it over the same range.
        for (std::size_t i = 1; i < size - 2; ++i) crc = bridge_crc16(crc, in_[i]);
        if (in_[size - 2] != (crc & 0xFF) || in_[size - 1] != crc >> 8) {
            // Drops just the sync byte, not the supposed frame: a real frame may begin among the
            // bytes that followed it.
            in_.erase(in_.begin());
            ++stray_;
            continue;
        }
        bridge_frame f;
        f.seq = in_[2];
        f.type = in_[3];
        f.payload.assign(in_.begin() + 4, in_.begin() + static_cast<std::ptrdiff_t>(size - 2));
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(size));
        if (verbose(2)) {
            char text[80];
            verbose_line("bridge: <- seq %u type %02X: %s", f.seq, f.type,
                         hex_bytes(f.payload.data(), f.payload.size(), text, sizeof text));
        }
        return f;
    }
    return std::nullopt;
}

// Called after a silence, when take_frame has left something incomplete at the front of in_. The
// search starts at 1 because the front is what is stuck. The caller runs take_frame again
// afterwards to fetch what was found.
void bridge_link::resync() {
    // A sync byte whose length runs past what came (noise, or a frame cut
    // short) holds back any frame behind it: look for a whole one further on.
    for (std::size_t j = 1; j < in_.size(); ++j) {
        if (in_[j] != BRIDGE_SYNC || j + 1 >= in_.size() || in_[j + 1] > BRIDGE_MAX_PAYLOAD) continue;
        const std::size_t size = in_[j + 1] + std::size_t{BRIDGE_FRAME_OVERHEAD};
        if (j + size > in_.size()) continue;
        std::uint16_t crc = 0xFFFF;
        for (std::size_t i = j + 1; i < j + size - 2; ++i) crc = bridge_crc16(crc, in_[i]);
        // Sync byte and length alone could be chance inside a payload, so a candidate must also
        // pass its CRC before the bytes ahead of it are given up.
        if (in_[j + size - 2] != (crc & 0xFF) || in_[j + size - 1] != crc >> 8) continue;
        stray_ += j;
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(j));
        return;
    }
    // No whole frame anywhere: everything goes, a half-received one included. The request is then
    // sent again, which brings a fresh answer.
    stray_ += in_.size();
    in_.clear();
}

// Empty with line_failed false means the time ran out; with line_failed true the port itself is
// gone and waiting longer is pointless.
std::optional<bridge_frame> bridge_link::next_frame(int ms, bool& line_failed) {
    line_failed = false;
    const std::uint64_t until = now_ns() + static_cast<std::uint64_t>(ms) * 1'000'000;
    for (;;) {
        // Frames already buffered come before the clock and the port are looked at, since one read
        // can bring several.
        if (auto f = take_frame()) return f;
        const std::uint64_t t = now_ns();
        if (t >= until) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // Rounded up to whole milliseconds: with 0.3 ms left poll gets 1, where 0 would make the
        // loop spin until the deadline.
        const int r = ::poll(&p, 1, static_cast<int>((until - t + 999'999) / 1'000'000));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            line_failed = true;
            return std::nullopt;
        }
        // Back to the top, where the deadline test ends the wait.
        if (r == 0) continue;
        std::uint8_t buf[256];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // poll reported something to read, so an end of file here is treated like an error: the
        // port is gone.
        if (n <= 0) {
            line_failed = true;
            return std::nullopt;
        }
        in_.insert(in_.end(), buf, buf + n);
    }
}

// Sends one request and waits for the frame that carries its sequence number. Each retry repeats
// the same bytes with the same number, so a late answer to an earlier try still counts. On failure
// `why` says what happened, except when a HELLO ended the wait: then it stays unset and
// restarted() tells.
std::optional<bridge_frame> bridge_link::exchange(std::uint8_t type, const std::uint8_t* payload, std::size_t len,
                                                  std::string& why) {
    // Runs from 1 to 255 and back to 1, so a frame numbered 0 cannot pass for an answer.
    seq_ = static_cast<std::uint8_t>(seq_ == 255 ? 1 : seq_ + 1);
    std::vector<std::uint8_t> frame{BRIDGE_SYNC, static_cast<std::uint8_t>(len), seq_, type};
    frame.insert(frame.end(), payload, payload + len);
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 1; i < frame.size(); ++i) crc = bridge_crc16(crc, frame[i]);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    // Each way: the frame, then the longest answer (a STATUS).
    const int wire = static_cast<int>((frame.size() + 64) * WIRE_BYTE_NS / 1'000'000);
    // An empty request is 6 bytes, so wire is 70 * 86805 ns, cut to 6 ms. The tries then wait 106,
    // 212, 424, 848 and 1696 ms.
    for (int attempt = 0, patience = ANSWER_GRACE_MS + wire; attempt < TRIES; ++attempt, patience *= 2) {
        if (verbose(2)) {
            char text[80];
            verbose_line("bridge: -> seq %u type %02X%s: %s", seq_, type, attempt > 0 ? " (again)" : "",
                         hex_bytes(payload, len, text, sizeof text));
        }
        if (!write_all(frame)) {
            why = std::string("write: ") + std::strerror(errno);
            return std::nullopt;
        }
        // One deadline for the whole try: frames that are not the answer use up its time and do
        // not extend it.
        const std::uint64_t until = now_ns() + static_cast<std::uint64_t>(patience) * 1'000'000;
        for (std::uint64_t t = now_ns(); t < until; t = now_ns()) {
            bool failed = false;
            const std::optional<bridge_frame> f = next_frame(static_cast<int>((until - t) / 1'000'000) + 1, failed);
            if (failed) {
                why = "the port went away";
                return std::nullopt;
            }
            if (!f) break;
            if (f->type == BRIDGE_HELLO) restarted_ = true;
            // Tested before the sequence number, so that nothing received after a restart is taken
            // as the answer of the firmware that was asked.
            if (restarted_ && stop_at_hello) return std::nullopt;
            if (f->seq == seq_) return f;
            // An answer to an earlier try, or a HELLO: not this one's.
        }
        // Before sending again, looks for an answer that did arrive but sits behind a false sync
        // byte. Without this the same obstacle could hide the answer to each retry.
        resync();
        while (std::optional<bridge_frame> f = take_frame()) {
            if (f->type == BRIDGE_HELLO) restarted_ = true;
            if (restarted_ && stop_at_hello) return std::nullopt;
            if (f->seq == seq_) return f;
        }
    }
    why = "no answer to " + std::to_string(TRIES) + " tries";
    return std::nullopt;
}

// --- the port ------------------------------------------------------------

bridge_port::bridge_port(bridge_link link, int fd, std::string name, std::uint16_t address, const bridge_identity& id,
                         int lease_ms)
    : output_port(address), fd_(fd), name_(std::move(name)), id_(id), lease_ms_(lease_ms), link_(std::move(link)) {
    // Room for the longest queue out() lets build up, so that queueing a byte between sends does
    // not allocate.
    queue_.reserve(BRIDGE_MAX_PAYLOAD);
    // A restart in the middle of a run: nothing more is sent to a firmware
    // that has forgotten the run (a resent request would be carried out).
    link_.stop_at_hello = true;
    // The renewals' thread takes no signal: the main thread's waits see them.
    sigset_t all, old;
    // A new thread inherits its creator's signal mask, so all signals are blocked just while it is
    // created and the old mask is put back afterwards. The thread starts last because it uses
    // link_ and lease_ms_ at once.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    renewer_ = std::thread([this] { renew_loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bridge_port::~bridge_port() {
    // Bytes still queued go out first, while the port is open, with the lease that matches on_.
    flush();
    {
        std::lock_guard l(lease_mu_);
        quit_ = true;
    }
    lease_cv_.notify_all();
    // Must come before the close: the thread may be in the middle of a renewal on fd_. The join
    // then waits until that exchange is answered or given up.
    renewer_.join();
    // An input still on keeps its lease, which then runs out: the firmware
    // silences the board itself.
    ::close(fd_);
}

// Keeps the first reason, since later failures are mere consequences of it. Call with io_ held:
// fault() reads failure_ under that lock from another thread. Nothing here clears the failure, so
// a lost bridge stays lost for the life of this object.
void bridge_port::lose(const std::string& why) {
    if (failure_.empty()) failure_ = "kvbench: lost the bridge on " + name_ + " (" + why + ")";
    lost_ = true;
}

// Returns a copy made under the lock, because the renewals' thread can set the text at any moment.
std::string bridge_port::fault() const {
    std::lock_guard l(io_);
    return failure_;
}

void bridge_port::check_flags(std::uint8_t flags) {
    if ((flags & BRIDGE_FLAG_EXPIRED) != 0)
        lose("it silenced the board: kvbench said nothing for longer than the lease, " + std::to_string(lease_ms_) +
             " ms (--bridge-lease)");
}

// All requests to the firmware pass through here. io_ keeps the main thread's sends and the other
// thread's renewals from mixing their frames or taking each other's answers. After the first
// failure nothing more is sent. An empty result means the bridge is lost, and fault() has the
// reason.
std::optional<bridge_frame> bridge_port::exchange(std::uint8_t type, const std::uint8_t* payload, std::size_t len) {
    std::lock_guard l(io_);
    if (!failure_.empty()) return std::nullopt;
    std::string why;
    std::optional<bridge_frame> f = link_.exchange(type, payload, len, why);
    // Looked at before the empty result, because the link gives no reason when a HELLO stopped it.
    if (link_.restarted()) {
        lose("it restarted (reset, power or its watchdog) and silenced the board");
        return std::nullopt;
    }
    if (!f) {
        lose(why + "; unplugged?");
        return std::nullopt;
    }
    if (f->type != BRIDGE_ERROR && f->type != answer_to(type)) {
        lose("it answered request " + hex(type) + " with " + hex(f->type) + "; is its firmware this kvbench's?");
        return std::nullopt;
    }
    if (f->type == BRIDGE_ERROR) {
        lose("it refused request " + hex(type) + " with error " + std::to_string(f->payload.empty() ? 0 : f->payload[0]) +
             "; is its firmware this kvbench's?");
        return std::nullopt;
    }
    // In both ACK and STATUS the first payload byte holds the flags. An answer can thus be well
    // formed and still report an expired lease, which is why failure_ is tested once more below.
    if ((f->type == BRIDGE_ACK || f->type == BRIDGE_STATUS) && !f->payload.empty()) check_flags(f->payload[0]);
    if (!failure_.empty()) return std::nullopt;
    return f;
}

// Just queues the byte; the lines change when flush() sends it. False means the bridge is lost.
bool bridge_port::out(std::uint8_t byte) {
    // flush() puts two lease bytes ahead of the queue, so the queue may hold at most
    // BRIDGE_MAX_PAYLOAD - 2 bytes. At that size it is sent before the next byte is added.
    if (queue_.size() + 2 >= BRIDGE_MAX_PAYLOAD && flush() == flush_result::lost) return false;
    queue_.push_back(byte);
    return !lost_;
}

// Sends the queued bytes as one SEND, which also sets the firmware's lease. inputs_on must
// therefore be called before the flush whose state it describes.
flush_result bridge_port::flush() {
    if (queue_.empty()) return flush_result::none;
    // The lease after the send: on while an input is, otherwise ended.
    const int lease = on_ ? lease_ms_ : 0;
    std::vector<std::uint8_t> p{static_cast<std::uint8_t>(lease & 0xFF), static_cast<std::uint8_t>(lease >> 8)};
    p.insert(p.end(), queue_.begin(), queue_.end());
    // Emptied before the exchange, so a send that fails is not queued for a second try.
    queue_.clear();
    return exchange(BRIDGE_SEND, p.data(), p.size()) ? flush_result::sent : flush_result::lost;
}

// Has the firmware time a whole run of sends. An empty result means the run cannot be done this
// way and none of it was sent, so the caller may send it otherwise. A number is how many sends
// began, with that many reports filled in; 0 also covers a bridge lost on the way.
std::optional<std::size_t> bridge_port::send_sequence(const timed_send* sends, std::size_t n, send_report* reports,
                                                      wait_watcher& watch) {
    if (n == 0 || n > BRIDGE_MAX_SENDS || !fault().empty()) return std::nullopt;
    std::vector<std::uint8_t> p;
    const int lease = lease_ms_;
    // With no input left on after the sequence, the flag has the lease end with it. on_ must
    // therefore already describe the state after the last send.
    p.push_back(on_ ? 0 : BRIDGE_SEQ_LEASE_ENDS);
    p.push_back(static_cast<std::uint8_t>(lease & 0xFF));
    p.push_back(static_cast<std::uint8_t>(lease >> 8));
    p.push_back(static_cast<std::uint8_t>(n));
    // Adds up how long the firmware will take, to know how long to sleep. With B cycles a byte, a
    // send of 3 bytes, a gap G longer than B and a send of 2 bytes come to BRIDGE_START_CYCLES +
    // 2B + G + B.
    std::uint64_t cycles = BRIDGE_START_CYCLES;
    for (std::size_t k = 0; k < n; ++k) {
        const port_bytes& s = *sends[k].send;
        // An empty send has no byte to time the next from: the write loop's.
        if (s.count == 0) return std::nullopt;
        // The first send has nothing before it to keep a distance from, so its gap_ns is ignored.
        const std::uint64_t gap = k == 0 ? 0 : cycles_for(sends[k].gap_ns);
        // The gap travels as 32 bits, which at 16 MHz reaches about 268 s.
        if (gap > 0xFFFFFFFFu) return std::nullopt;
        put32(p, static_cast<std::uint32_t>(gap));
        p.push_back(static_cast<std::uint8_t>(s.count));
        p.insert(p.end(), s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(s.count));
        cycles += std::max<std::uint64_t>(gap, k == 0 ? 0 : BRIDGE_BYTE_CYCLES) + (s.count - 1) * BRIDGE_BYTE_CYCLES;
    }
    if (p.size() > BRIDGE_MAX_PAYLOAD) return std::nullopt;
    // Bytes queued earlier must reach the lines before the sequence does. From here on something
    // may have been sent, so failures return 0 and no longer the empty result.
    if (flush() == flush_result::lost) return 0;

    clock_source& clock = sys_clock();
    const std::uint64_t submit = clock.now_ns();
    if (!exchange(BRIDGE_SEQUENCE, p.data(), p.size())) return 0;
    // The firmware's times count from its ACK going out, which took seven
    // bytes' time on the wire to reach the host.
    const std::uint64_t acked = clock.now_ns();
    // Seven bytes take 7 * 86805 ns, about 0.61 ms. The firmware cannot have begun before it was
    // asked, so submit is the lower bound.
    const std::uint64_t start = std::max(submit, acked - 7 * WIRE_BYTE_NS);
    {
        std::lock_guard l(lease_mu_);
        // Renewals run during the sequence even with on_ false, since an input may be on in its
        // middle and the sequence may outlast one lease.
        renewing_ = true;
    }
    lease_cv_.notify_all();

    // A stop requested by now skips the sleep and goes straight to STOP.
    bool slept = stop_code() == 0;
    if (slept) {
        watch.before_sleep();
        slept = clock.sleep_until_ns(start + static_cast<std::uint64_t>(static_cast<double>(cycles) * CYCLE_NS), watch);
    }
    std::optional<bridge_frame> st;
    if (!slept) {
        // STOP is answered with a STATUS as QUERY is, so the sends that began before the stop are
        // reported by the same code below.
        st = exchange(BRIDGE_STOP, nullptr, 0);
    } else {
        // Asleep for the sequence's length: it is done, or all but so.
        const std::uint64_t give_up = clock.now_ns() + 1'000'000'000ull;
        for (;;) {
            st = exchange(BRIDGE_QUERY, nullptr, 0);
            // The second byte is 0 once the sequence has ended. A lost bridge or too short an
            // answer also leaves the loop, and the size test below turns those into 0.
            if (!st || st->payload.size() < 4 || st->payload[1] == 0) break;
            if (clock.now_ns() > give_up) {
                // exchange() has released io_ by now, and lose() needs it held.
                std::lock_guard l(io_);
                lose("its sequence did not end a second after its length");
                st.reset();
                break;
            }
            // Asks again after a millisecond, so that the questions do not fill the line while the
            // last bytes go out.
            clock.sleep_until_ns(clock.now_ns() + 1'000'000, plain_watch());
        }
    }
    {
        std::lock_guard l(lease_mu_);
        // Back to what the inputs call for: renewals go on when one stays on, and otherwise the
        // thread sleeps.
        renewing_ = on_;
    }
    const std::uint64_t done = clock.now_ns();
    // Four bytes of head, then eight for each send asked for: the cycle counts of its first and
    // last byte. All n entries must be there even when fewer sends began.
    if (!st || st->type != BRIDGE_STATUS || st->payload.size() < 4 + 8 * n) return 0;
    const std::uint8_t* q = st->payload.data();
    // Limited to n, because sends and reports have no more entries than that.
    const std::size_t begun = std::min<std::size_t>(q[2], n);
    for (std::size_t k = 0; k < begun; ++k) {
        const port_bytes& s = *sends[k].send;
        send_report& r = reports[k];
        r = send_report{};
        r.wrote = true;
        r.first_ns = start + static_cast<std::uint64_t>(get32(q + 4 + 8 * k) * CYCLE_NS);
        r.last_ns = r.mark_ns = start + static_cast<std::uint64_t>(get32(q + 8 + 8 * k) * CYCLE_NS);
        // Counted from the send's first byte at the firmware's fixed pace: taken = 2 puts it two
        // byte times after first_ns.
        r.taken_ns = r.first_ns + static_cast<std::uint64_t>(static_cast<double>(s.taken * BRIDGE_BYTE_CYCLES) * CYCLE_NS);
        // The same submit and done times for each send, since they all travelled in one request.
        r.submit_ns = submit;
        r.done_ns = done;
    }
    return begun;
}

// Bytes still in the queue are not sent first, so the levels are those of the last flush.
std::optional<std::uint8_t> bridge_port::read_lines() {
    const std::optional<bridge_frame> f = exchange(BRIDGE_READ, nullptr, 0);
    if (!f || f->type != BRIDGE_LINES || f->payload.size() < 2) return std::nullopt;
    return f->payload[0];
}

bool bridge_port::drive_lines(std::uint8_t outputs, std::uint8_t levels) {
    // Queued bytes go first: sent after the DRIVE they would change the levels it set.
    if (flush() == flush_result::lost) return false;
    const std::uint8_t p[2] = {outputs, levels};
    return exchange(BRIDGE_DRIVE, p, 2).has_value();
}

// Joins the bytes of all sends into one run, without their gaps, and hands it to the firmware to
// keep for when the lease runs out.
void bridge_port::silent_sequence(const port_bytes* sends, std::size_t n) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t k = 0; k < n; ++k) bytes.insert(bytes.end(), sends[k].bytes.begin(), sends[k].bytes.begin() + static_cast<std::ptrdiff_t>(sends[k].count));
    // silent_ is what the firmware already holds, so the same sequence given again costs no
    // exchange.
    if (bytes.empty() || bytes == silent_ || bytes.size() > BRIDGE_MAX_SILENT) return;
    if (flush() == flush_result::lost) return;
    // Remembered once the firmware has accepted it. Set any earlier, a failed exchange would leave
    // silent_ naming bytes the firmware does not have.
    if (exchange(BRIDGE_SILENT, bytes.data(), bytes.size())) silent_ = bytes;
}

// Sends nothing by itself. The firmware learns of the change from the lease in the next flush(),
// while the renewals start or stop here.
void bridge_port::inputs_on(bool on) {
    if (on == on_) return;
    on_ = on;
    {
        // renewing_ changes under the lock the thread tests it with, so the wake-up below cannot
        // fall between its test and its wait.
        std::lock_guard l(lease_mu_);
        renewing_ = on;
    }
    lease_cv_.notify_all();
}

void bridge_port::renew_loop() {
    // A quarter of the lease: a renewal lost on the line is made again in time.
    const auto period = std::chrono::milliseconds(std::max(lease_ms_ / 4, 10));
    // The same payload each time: the full lease, low byte first, so each renewal starts the time
    // afresh.
    const std::uint8_t p[2] = {static_cast<std::uint8_t>(lease_ms_ & 0xFF), static_cast<std::uint8_t>(lease_ms_ >> 8)};
    std::unique_lock l(lease_mu_);
    while (!quit_) {
        if (!renewing_) {
            // Sleeps without a time limit until woken. The loop tests both flags again, so a
            // wake-up without cause does no harm.
            lease_cv_.wait(l);
            continue;
        }
        // True means quitting or switched off during the wait, so no renewal is made. False means
        // the period has passed: 250 ms for a lease of 1000.
        if (lease_cv_.wait_for(l, period, [this] { return quit_ || !renewing_; })) continue;
        // An exchange can take seconds when answers are lost. Holding lease_mu_ through it would
        // block inputs_on() and the destructor for that long.
        l.unlock();
        // A bridge lost here ends the run at once, as a failed send would.
        if (!exchange(BRIDGE_LEASE, p, 2)) request_stop(1);
        l.lock();
    }
}

// --- opening ---------------------------------------------------------------

namespace {

// Either fd is open and now the caller's to close, or it is -1 and error says why.
struct opened {
    int fd = -1;
    std::string error; // why not, and the fix, after the port's name
};

// The port raw at BRIDGE_BAUD, 8N1, no flow control, claimed for this
// program alone.
opened open_serial(const std::string& device) {
    opened o;
    // O_NONBLOCK keeps the open from waiting for a carrier signal and makes later reads and writes
    // return EAGAIN, which the link's loops expect. O_NOCTTY keeps the port from becoming the
    // program's controlling terminal.
    o.fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (o.fd < 0) {
        // Saved at once, since building the strings below may change errno.
        const int e = errno;
        if (e == EACCES || e == EPERM)
            o.error = "permission denied; " + access_fix(BRIDGE_GRANT);
        else if (e == ENOENT)
            o.error = "no such port; plug in the Arduino, or see kvbench --probe";
        else
            o.error = std::string(std::strerror(e)) + "; see kvbench --probe";
        return o;
    }
    // Fails at once where a plain lock would wait. It is advisory, so it keeps out programs that
    // ask for it too, and it ends when the descriptor is closed.
    if (::flock(o.fd, LOCK_EX | LOCK_NB) != 0) {
        o.error = "in use by another program (another kvbench, a serial monitor?)";
        ::close(o.fd);
        o.fd = -1;
        return o;
    }
    termios t{};
    if (::tcgetattr(o.fd, &t) != 0) {
        o.error = std::string("not a serial port (") + std::strerror(errno) + ")";
        ::close(o.fd);
        o.fd = -1;
        return o;
    }
    ::cfmakeraw(&t);
    // CLOCAL ignores the modem lines, which a bridge does not use. HUPCL drops DTR at the last
    // close, so the next open raises it again, and that edge is what resets an Arduino.
    t.c_cflag |= CLOCAL | CREAD | HUPCL;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both at 0 a read returns at once with whatever is there; the waiting is left to poll in
    // next_frame.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    ::tcsetattr(o.fd, TCSANOW, &t);
    ::ioctl(o.fd, TIOCEXCL);
    ::tcflush(o.fd, TCIOFLUSH);
    if (verbose()) verbose_line("bridge: %s raw at 115200 baud, 8N1, no flow control, exclusive", device.c_str());
    return o;
}

// After the open's reset: the firmware's HELLO, or (a board that does not
// reset on open) an answer to IDENTIFY; then IDENTIFY for the record.
// `bytes_seen`: something talked, though not as a bridge.
std::optional<bridge_identity> identify(bridge_link& link, bool hello_only, bool& bytes_seen) {
    bridge_identity id;
    bool failed = false;
    std::optional<bridge_frame> hello;
    const std::uint64_t until = now_ns() + BOOT_WAIT_MS * 1'000'000ull;
    // Other frames are passed over until a HELLO comes, the line fails or the boot time is up.
    while (!hello && !failed && now_ns() < until) {
        std::optional<bridge_frame> f = link.next_frame(static_cast<int>((until - now_ns()) / 1'000'000) + 1, failed);
        if (f && f->type == BRIDGE_HELLO) hello = f;
    }
    bytes_seen = link.stray_bytes() != 0;
    if (verbose())
        verbose_line("bridge: %s", hello ? "the firmware said hello after the reset"
                                         : "no hello within 3 s (no reset on open?): asking who it is");
    // The probe's way: it has sent nothing so far and sends nothing now, as the device may be
    // something else entirely.
    if (hello_only) {
        if (hello && parse_identity(*hello, id)) return id;
        return std::nullopt;
    }
    std::string why;
    const std::optional<bridge_frame> f = link.exchange(BRIDGE_IDENTIFY, nullptr, 0, why);
    // Read again because the exchange may have met more bytes that form no frame.
    bytes_seen = link.stray_bytes() != 0;
    if (f && parse_identity(*f, id)) return id;
    return std::nullopt;
}

// The USB device behind a tty, as its sysfs entry names it:
// "Arduino Uno (2341:0043)".
std::string usb_name(const std::string& device) {
    // Empty when the port has no USB device behind it or /sys cannot be read; the callers then do
    // without the name.
    const std::string tty = fs::path(device).filename();
    std::error_code ec;
    fs::path at = fs::canonical("/sys/class/tty/" + tty + "/device", ec);
    // The tty hangs below an interface of the USB device, and the ids are in a folder further up.
    // The walk climbs until one folder has both files, four levels at most.
    for (int up = 0; !ec && up < 4 && !at.empty(); ++up, at = at.parent_path()) {
        std::ifstream vid(at / "idVendor"), pid(at / "idProduct");
        if (!vid || !pid) continue;
        std::string v, p, product;
        vid >> v;
        pid >> p;
        std::ifstream prod(at / "product");
        std::getline(prod, product);
        return (product.empty() ? std::string("USB serial") : product) + " (" + v + ":" + p + ")";
    }
    return {};
}

// The MCU a USB id is sold with, for the flashing line: 0 when not known.
int mcu_by_usb(const std::string& name) {
    // Serves just to pick the flashing command shown for a port where no bridge answered, so a
    // wrong match costs no more than a misleading hint.
    for (const char* uno : {"2341:0043", "2341:0001", "2341:0243", "2a03:0043", "1a86:7523", "0403:6001"})
        if (name.find(uno) != std::string::npos) return BRIDGE_MCU_ATMEGA328P;
    for (const char* mega : {"2341:0010", "2341:0042", "2341:0242", "2a03:0010", "2a03:0042"})
        if (name.find(mega) != std::string::npos) return BRIDGE_MCU_ATMEGA2560;
    return 0;
}

std::string not_a_bridge(const std::string& device, bool bytes_seen) {
    return "kvbench: --bridge " + device +
           (bytes_seen ? " answers, but not as a kvbench bridge (another sketch?)"
                       : " gave no answer as a kvbench bridge within 3 s (another sketch, or not an Arduino?)") +
           "; flash the bridge: " + bridge_flash_line(device, mcu_by_usb(usb_name(device)));
}

// Takes the board from the firmware's own answer, which is surer than the USB id that not_a_bridge
// has to go by.
std::string wrong_version(const std::string& device, const bridge_identity& id) {
    return "kvbench: --bridge " + device + " runs bridge firmware version " + std::to_string(id.version) +
           ", this kvbench needs version " + std::to_string(BRIDGE_VERSION) + "; flash it: " +
           bridge_flash_line(device, id.mcu);
}

// The descriptor belongs to this function until the bridge_port is made, whose destructor closes
// it. Each failure after the open therefore closes it here.
std::unique_ptr<output_port> open_one(const std::string& device, std::uint16_t address, int lease_ms, std::string& error) {
    opened o = open_serial(device);
    if (o.fd < 0) {
        error = "kvbench: --bridge " + device + ": " + o.error;
        return nullptr;
    }
    bridge_link link(o.fd);
    bool bytes_seen = false;
    const std::optional<bridge_identity> id = identify(link, false, bytes_seen);
    if (!id) {
        error = not_a_bridge(device, bytes_seen);
        ::close(o.fd);
        return nullptr;
    }
    if (verbose())
        verbose_line("bridge: firmware version %d on %s at %u Hz, D0-D7 on pins %u-%u, a byte every %d cycles; "
                     "silent sequence held: %d bytes (CRC %04X); reset cause %02X; lease %d ms",
                     id->version, bridge_board_name(id->mcu), id->f_cpu, id->pins[0], id->pins[7], id->byte_cycles,
                     id->silent_len, id->silent_crc, id->reset_cause, lease_ms);
    // Clock and byte time must match as well as the version, because send_sequence turns
    // nanoseconds into cycles and back with this program's own constants.
    if (id->version != BRIDGE_VERSION || id->f_cpu != BRIDGE_F_CPU || id->byte_cycles != BRIDGE_BYTE_CYCLES) {
        error = wrong_version(device, *id);
        ::close(o.fd);
        return nullptr;
    }
    return std::make_unique<bridge_port>(std::move(link), o.fd, device, address, *id, lease_ms);
}

// A port's --probe finding, made with the port open for reading only in
// effect: the reset the open causes makes the firmware say HELLO by itself.
std::string probe_one(const std::string& device) {
    // Looked up before the open, so that the line names the device even when the port cannot be
    // opened.
    const std::string usb = usb_name(device);
    std::string head = device + (usb.empty() ? "" : " " + usb) + ": ";
    opened o = open_serial(device);
    if (o.fd < 0) {
        return head + o.error;
    }
    bridge_link link(o.fd);
    bool bytes_seen = false;
    const std::optional<bridge_identity> id = identify(link, true, bytes_seen);
    ::close(o.fd);
    if (!id)
        return head + (bytes_seen ? "talks, but not as a kvbench bridge" : "no bridge answered") +
               "; flash it: " + bridge_flash_line(device, mcu_by_usb(usb));
    if (id->version != BRIDGE_VERSION)
        return head + "bridge firmware version " + std::to_string(id->version) + ", not " +
               std::to_string(BRIDGE_VERSION) + "; flash it: " + bridge_flash_line(device, id->mcu);
    // open_bridge_port recognises a bridge by the words ": kvbench bridge on " in this line, so
    // the two texts must change together.
    return head + "kvbench bridge on " + bridge_board_name(id->mcu) + ": kvbench --bridge " + device;
}

} // namespace

std::vector<std::string> serial_ports() {
    std::vector<std::string> ports;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev", ec)) {
        const std::string n = e.path().filename();
        if (n.rfind("ttyACM", 0) == 0 || n.rfind("ttyUSB", 0) == 0) ports.push_back(e.path());
    }
    // The directory gives no fixed order. Sorted as text, ttyUSB10 comes before ttyUSB2.
    std::sort(ports.begin(), ports.end());
    return ports;
}

std::vector<std::string> probe_bridges(const std::vector<std::string>& ports) {
    if (ports.empty()) return {"none (no /dev/ttyACM* or /dev/ttyUSB*): plug in the Arduino"};
    // Each port waits out its board's reset: all at once.
    std::vector<std::string> lines(ports.size());
    std::vector<std::thread> probes;
    // Each thread writes its own element of lines, which was sized beforehand, so no lock is
    // needed. i is captured by value because the loop moves on while the threads run.
    for (std::size_t i = 0; i < ports.size(); ++i) probes.emplace_back([&, i] { lines[i] = probe_one(ports[i]); });
    for (std::thread& t : probes) t.join();
    return lines;
}

std::unique_ptr<output_port> open_bridge_port(const std::string& device, std::uint16_t address, int lease_ms,
                                              std::string& error) {
    // A named port is opened directly; auto probes them all first, which resets each board that
    // resets on open.
    if (device != "auto") return open_one(device, address, lease_ms, error);
    const std::vector<std::string> ports = serial_ports();
    if (ports.empty()) {
        error = "kvbench: --bridge auto: no serial port (no /dev/ttyACM* or /dev/ttyUSB*); plug in the Arduino";
        return nullptr;
    }
    std::vector<std::string> found;
    for (const std::string& line : probe_bridges(ports))
        if (line.find(": kvbench bridge on ") != std::string::npos) found.push_back(line.substr(0, line.find(' ')));
    // The probe has closed the port again, so this opens it anew and waits for the firmware a
    // second time.
    if (found.size() == 1) return open_one(found[0], address, lease_ms, error);
    if (found.empty()) {
        error = "kvbench: --bridge auto: no kvbench bridge answered on ";
        for (std::size_t i = 0; i < ports.size(); ++i) error += (i ? ", " : "") + ports[i];
        error += "; see kvbench --probe for the flashing line";
    } else {
        // With several bridges none is chosen, since driving the wrong board is worse than asking.
        // The message lists them and shows the option with the first.
        error = "kvbench: --bridge auto: a bridge on each of";
        for (const std::string& f : found) error += " " + f;
        error += "; name one: --bridge " + found[0];
    }
    return nullptr;
}

} // namespace kv
