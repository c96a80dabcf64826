// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/avr_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <avr_ioport.h>
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_elf.h>
#include <sim_regbit.h>
}

namespace kv::test {

namespace {

std::uint64_t wall_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

avr_t* as_avr(void* p) { return static_cast<avr_t*>(p); }

// A sleeping MCU jumps to its next timer in one step; this one keeps the
// jumps short, so that a byte from the host waits at most this long.
avr_cycle_count_t tick(avr_t*, avr_cycle_count_t when, void*) { return when + 1600; }

void no_sleep(avr_t*, avr_cycle_count_t) {}

// simavr logs to stderr; the tests' output stays the tests'.
void quiet(avr_t*, const int level, const char* format, va_list ap) {
    if (level <= LOG_ERROR) std::vfprintf(stderr, format, ap);
}

// Intel HEX into `flash` (simavr's reader stops at the start-address
// record optiboot's file has): data, segment and linear addresses; the
// start address is the reset's business, not the file's. Data past the
// flash's end is left out.
bool load_hex(const std::string& path, std::uint8_t* flash, std::uint32_t size) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char line[600];
    std::uint32_t base = 0;
    bool ok = true, end = false;
    while (ok && !end && std::fgets(line, sizeof line, f) != nullptr) {
        if (line[0] != ':') continue;
        std::uint8_t rec[260];
        std::size_t n = 0;
        for (const char* p = line + 1; n < sizeof rec && std::isxdigit(static_cast<unsigned char>(p[0])) &&
                                       std::isxdigit(static_cast<unsigned char>(p[1]));
             p += 2)
            rec[n++] = static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16));
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + rec[i]);
        if (n < 5 || n != rec[0] + 5u || sum != 0) {
            ok = false;
            break;
        }
        const std::uint32_t at = base + (rec[1] << 8 | rec[2]);
        switch (rec[3]) {
        case 0: // optiboot's file has a record past the flash's end: no flash takes it
            if (at + rec[0] <= size) std::memcpy(flash + at, rec + 4, rec[0]);
            break;
        case 1: end = true; break;
        case 2: base = static_cast<std::uint32_t>(rec[4] << 8 | rec[5]) << 4; break;
        case 4: base = static_cast<std::uint32_t>(rec[4] << 8 | rec[5]) << 16; break;
        default: break;
        }
    }
    std::fclose(f);
    return ok && end;
}

} // namespace

// simavr 1.6 never frees some of what it allocates for itself (its IRQs'
// names and hooks, their pool, a few blocks of its reset): LeakSanitizer,
// under the sanitizers build, leaves the library's own blocks to it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsimavr.so\n"; }

std::string firmware_elf(const std::string& mcu) {
#ifdef KV_FIRMWARE_DIR
    const std::string path = std::string(KV_FIRMWARE_DIR) + "/kvbench-bridge-" + mcu + ".elf";
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
#else
    (void)mcu;
    return {};
#endif
}

avr_sim::avr_sim(const std::string& elf, const std::string& mcu) : mega_(mcu == "atmega2560") { start(mcu, nullptr, elf); }

avr_sim::avr_sim(const bootloader& boot, const std::string& mcu) : mega_(mcu == "atmega2560") { start(mcu, &boot, {}); }

void avr_sim::start(const std::string& mcu, const bootloader* boot, const std::string& elf) {
    avr_global_logger_set(quiet);
    elf_firmware_t f{};
    if (boot == nullptr && elf_read_firmware(elf.c_str(), &f) != 0) {
        error_ = "cannot read " + elf;
        return;
    }
    avr_t* avr = avr_make_mcu_by_name(mcu.c_str());
    if (avr == nullptr) {
        error_ = "simavr has no " + mcu;
        return;
    }
    avr_init(avr);
    if (boot == nullptr) {
        avr_load_firmware(avr, &f);
        // The loader copied what it needs; the reader's buffers are ours to free.
        std::free(f.flash);
        std::free(f.eeprom);
        std::free(f.fuse);
        std::free(f.lockbits);
        for (std::uint32_t i = 0; i < f.symbolcount; ++i) std::free(f.symbol[i]);
        std::free(f.symbol);
    } else {
        std::memset(avr->flash, 0xFF, avr->flashend + 1);
        if (!load_hex(boot->hex, avr->flash, avr->flashend + 1)) {
            error_ = "cannot read " + boot->hex + " (Intel HEX)";
            avr_ = avr; // the destructor frees it
            return;
        }
        avr->pc = avr->reset_pc = boot->at;
        avr->codeend = avr->flashend; // what the bootloader writes runs too
        avr_regbit_set(avr, avr->reset_flags.extrf);
        boot_ = true;
    }
    avr->frequency = 16'000'000;
    avr->sleep = no_sleep;
    avr->log = 1;
    avr_ = avr;

    char name[128];
    int slave = -1;
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
        error_ = std::string("openpty: ") + std::strerror(errno);
        return;
    }
    slave_ = name;
    // Raw from the start: a pty echoes by default, which no USB-serial does.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    close(slave); // the master sees a hang-up until the host opens it
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

    // Every write to a data-line port, through the port's own handler.
    const auto hook_write = [&](std::uint16_t addr, bool completes) {
        auto& io = avr->io[AVR_DATA_TO_IO(addr)];
        writes_.push_back({addr, reinterpret_cast<void*>(io.w.c), io.w.param, this, completes});
    };
    const auto hook_read = [&](std::uint16_t addr) {
        auto& io = avr->io[AVR_DATA_TO_IO(addr)];
        reads_.push_back({addr, reinterpret_cast<void*>(io.r.c), io.r.param, this, false});
    };
    if (mega_) {
        hook_write(0x22, true); // PORTA
        hook_write(0x21, false); // DDRA
        hook_read(0x20);        // PINA
    } else {
        hook_write(0x25, false); // PORTB
        hook_write(0x24, false); // DDRB
        hook_write(0x2B, true);  // PORTD
        hook_write(0x2A, false); // DDRD
        hook_read(0x23);         // PINB
        hook_read(0x29);         // PIND
    }
    for (hooked& h : writes_) {
        auto& io = avr->io[AVR_DATA_TO_IO(h.addr)];
        io.w.c = reinterpret_cast<avr_io_write_t>(&avr_sim::port_write);
        io.w.param = &h;
    }
    for (hooked& h : reads_) {
        auto& io = avr->io[AVR_DATA_TO_IO(h.addr)];
        io.r.c = reinterpret_cast<avr_io_read_t>(&avr_sim::pin_read);
        io.r.param = &h;
    }

    avr_irq_t* uart = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), 0);
    avr_irq_register_notify(uart + UART_IRQ_OUTPUT, reinterpret_cast<avr_irq_notify_t>(&avr_sim::uart_out), this);
    avr_irq_register_notify(uart + UART_IRQ_OUT_XON, reinterpret_cast<avr_irq_notify_t>(&avr_sim::uart_xon), this);
    avr_irq_register_notify(uart + UART_IRQ_OUT_XOFF, reinterpret_cast<avr_irq_notify_t>(&avr_sim::uart_xoff), this);
    // No simulated-UART stdio echo and no sleeping in simavr's poll detection:
    // the pacing below keeps the time.
    std::uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    avr_cycle_timer_register(avr, 1600, tick, nullptr);

    thread_ = std::thread([this] { run(); });
}

avr_sim::~avr_sim() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    if (avr_ != nullptr) {
        avr_t* avr = as_avr(avr_);
        avr_terminate(avr);
        // What avr_terminate leaves: the memories and the core itself (its
        // IRQs' names and hooks it keeps for good, see the suppression below).
        std::free(as_avr(avr_)->flash);
        std::free(as_avr(avr_)->data);
        std::free(avr_);
    }
}

void avr_sim::set_pulls(std::uint8_t levels) {
    std::lock_guard lock(mu_);
    pulls_ = levels;
}

void avr_sim::hold_lines(std::uint8_t mask, std::uint8_t levels) {
    std::lock_guard lock(mu_);
    hold_mask_ = mask;
    hold_levels_ = levels;
}

void avr_sim::tie_lines(std::uint8_t mask) {
    std::lock_guard lock(mu_);
    tie_mask_ = mask;
}

std::uint8_t avr_sim::board_lines() const {
    const std::uint8_t ddr = ddr_byte();
    std::uint8_t lines = static_cast<std::uint8_t>((port_byte() & ddr) | (pulls_ & ~ddr));
    if (tie_mask_ != 0) {
        const std::uint8_t driven = ddr & tie_mask_;
        const std::uint8_t level = driven != 0 ? ((port_byte() & driven) == driven ? 0xFF : 0x00)
                                               : ((pulls_ & tie_mask_) != 0 ? 0xFF : 0x00);
        lines = static_cast<std::uint8_t>((lines & ~tie_mask_) | (level & tie_mask_));
    }
    return static_cast<std::uint8_t>((lines & ~hold_mask_) | (hold_levels_ & hold_mask_));
}

void avr_sim::arm_fault(bool to_mcu, line_fault kind, unsigned at) {
    std::lock_guard lock(mu_);
    faults_.push_back({to_mcu, kind, static_cast<unsigned>((to_mcu ? in_count_ : out_count_) + at)});
}

void avr_sim::inject_to_host(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mu_);
    to_host_.insert(to_host_.end(), bytes.begin(), bytes.end());
}

void avr_sim::hang() { hang_ = true; }

std::vector<std::uint8_t> avr_sim::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

std::vector<std::uint64_t> avr_sim::received_at() const {
    std::lock_guard lock(mu_);
    return received_at_;
}

std::vector<line_event> avr_sim::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::size_t avr_sim::event_count() const {
    std::lock_guard lock(mu_);
    return events_.size();
}

std::uint8_t avr_sim::lines() const {
    std::lock_guard lock(mu_);
    return last_lines_;
}

std::uint8_t avr_sim::port_byte() const {
    const avr_t* avr = as_avr(avr_);
    if (mega_) return avr->data[0x22];
    return static_cast<std::uint8_t>((avr->data[0x2B] >> 2) | (avr->data[0x25] << 6));
}

std::uint8_t avr_sim::ddr_byte() const {
    const avr_t* avr = as_avr(avr_);
    if (mega_) return avr->data[0x21];
    return static_cast<std::uint8_t>((avr->data[0x2A] >> 2) | (avr->data[0x24] << 6));
}

void avr_sim::log_write(bool completes) {
    const std::uint8_t ddr = ddr_byte();
    std::lock_guard lock(mu_);
    const std::uint8_t lines = board_lines();
    last_lines_ = lines;
    const std::uint64_t c = as_avr(avr_)->cycle + offset_;
    events_.push_back({c, start_wall_ + static_cast<std::uint64_t>(static_cast<double>(c) * CYCLE_NS), lines, ddr, completes});
}

void avr_sim::port_write(void* avr, std::uint16_t addr, std::uint8_t v, void* param) {
    auto* h = static_cast<hooked*>(param);
    if (h->c != nullptr) reinterpret_cast<avr_io_write_t>(h->c)(as_avr(avr), addr, v, h->param);
    else as_avr(avr)->data[addr] = v;
    h->self->log_write(h->completes);
}

std::uint8_t avr_sim::pin_read(void* avr, std::uint16_t addr, void* param) {
    auto* h = static_cast<hooked*>(param);
    std::uint8_t v = h->c != nullptr ? reinterpret_cast<avr_io_read_t>(h->c)(as_avr(avr), addr, h->param)
                                     : as_avr(avr)->data[addr];
    avr_sim* self = h->self;
    std::lock_guard lock(self->mu_);
    // The pin's level as the board sees it: undriven lines at their pull,
    // held ones at the held level. Mapped from D0-D7 back to this port's bits.
    const std::uint8_t lines = self->board_lines();
    if (self->mega_) return lines;
    if (addr == 0x29) return static_cast<std::uint8_t>((v & 0x03) | (lines << 2)); // PIND: D0-D5
    return static_cast<std::uint8_t>((v & ~0x03) | (lines >> 6));                 // PINB: D6-D7
}

void avr_sim::uart_out(void*, std::uint32_t value, void* param) {
    auto* self = static_cast<avr_sim*>(param);
    std::lock_guard lock(self->mu_);
    std::uint8_t b = static_cast<std::uint8_t>(value);
    const std::uint64_t n = self->out_count_++;
    for (auto it = self->faults_.begin(); it != self->faults_.end(); ++it) {
        if (it->to_mcu || it->at != n) continue;
        const line_fault kind = it->kind;
        self->faults_.erase(it);
        if (kind == line_fault::drop) return;
        b ^= 0x10;
        break;
    }
    self->to_host_.push_back(b);
}

void avr_sim::uart_xon(void*, std::uint32_t, void* param) { static_cast<avr_sim*>(param)->xoff_ = false; }
void avr_sim::uart_xoff(void*, std::uint32_t, void* param) { static_cast<avr_sim*>(param)->xoff_ = true; }

void avr_sim::service_pty() {
    avr_t* avr = as_avr(avr_);
    pollfd p{master_, POLLIN, 0};
    poll(&p, 1, 0);
    const bool open = (p.revents & POLLHUP) == 0;
    if (open && !slave_open_ && auto_reset_) {
        // DTR on an Arduino: the open resets the MCU.
        const std::uint64_t before = avr->cycle;
        avr_reset(avr);
        if (boot_) avr_regbit_set(avr, avr->reset_flags.extrf);
        if (avr->cycle < before) offset_ += before - avr->cycle;
        ++resets_;
        std::lock_guard lock(mu_);
        to_host_.clear();
    }
    slave_open_ = open;
    if (open && (p.revents & POLLIN) != 0) {
        std::uint8_t buf[256];
        const ssize_t n = read(master_, buf, sizeof buf);
        const std::uint64_t t = wall_ns();
        std::lock_guard lock(mu_);
        for (ssize_t i = 0; i < n; ++i) {
            std::uint8_t b = buf[i];
            const std::uint64_t k = in_count_++;
            bool dropped = false;
            for (auto it = faults_.begin(); it != faults_.end(); ++it) {
                if (!it->to_mcu || it->at != k) continue;
                dropped = it->kind == line_fault::drop;
                if (!dropped) b ^= 0x10;
                faults_.erase(it);
                break;
            }
            if (!dropped) {
                to_mcu_.push_back(b);
                to_mcu_at_.push_back(t);
            }
        }
    }
    avr_irq_t* uart = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), 0);
    std::vector<std::uint8_t> out;
    {
        std::lock_guard lock(mu_);
        // The UART's own FIFO paces the bytes at the baud rate.
        std::size_t i = 0;
        while (i < to_mcu_.size() && !xoff_) {
            received_at_.push_back(to_mcu_at_[i]);
            const std::uint8_t b = to_mcu_[i++];
            received_.push_back(b);
            mu_.unlock();
            avr_raise_irq(uart + UART_IRQ_INPUT, b);
            mu_.lock();
        }
        to_mcu_.erase(to_mcu_.begin(), to_mcu_.begin() + static_cast<std::ptrdiff_t>(i));
        to_mcu_at_.erase(to_mcu_at_.begin(), to_mcu_at_.begin() + static_cast<std::ptrdiff_t>(i));
        out.swap(to_host_);
    }
    // With no one on the port the bytes are lost, as on a USB-serial adapter.
    if (open && !out.empty()) {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t w = write(master_, out.data() + done, out.size() - done);
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
    }
}

void avr_sim::run() {
    avr_t* avr = as_avr(avr_);
    offset_ = 0;
    start_wall_ = wall_ns() - static_cast<std::uint64_t>(static_cast<double>(avr->cycle) * CYCLE_NS);
    int n = 0;
    while (!quit_) {
        if (hang_.exchange(false)) {
            // nop, rjmp .-4 in the last two flash words, interrupts off, there
            // it goes (simavr ends the run at a jump to itself instead).
            const std::uint32_t at = (avr->flashend - 3) & ~1u;
            avr->flash[at] = 0x00;
            avr->flash[at + 1] = 0x00;
            avr->flash[at + 2] = 0xFE;
            avr->flash[at + 3] = 0xCF;
            avr->sreg[S_I] = 0;
            avr->interrupt_state = 0;
            avr->pc = at;
            avr->state = cpu_Running; // were it asleep, it wakes into the loop
            hung_at_ = avr->cycle + offset_;
        }
        const std::uint64_t before = avr->cycle;
        const int state = avr_run(avr);
        if (avr->cycle < before) offset_ += before - avr->cycle; // the watchdog's reset
        cycle_ = avr->cycle + offset_;
        if (state == cpu_Done || state == cpu_Crashed) {
            std::fprintf(stderr, "avr_sim: the MCU stopped (%s) at pc %04x\n", state == cpu_Done ? "done" : "crashed", avr->pc);
            break;
        }
        if (++n < 200) continue;
        n = 0;
        service_pty();
        // Paced to the wall clock: never ahead of it by more than 50 us.
        const std::uint64_t sim = start_wall_ + static_cast<std::uint64_t>(static_cast<double>(avr->cycle + offset_) * CYCLE_NS);
        const std::uint64_t wall = wall_ns();
        if (sim > wall + 50'000) {
            const std::uint64_t ahead = sim - wall;
            timespec ts{static_cast<time_t>(ahead / 1'000'000'000u), static_cast<long>(ahead % 1'000'000'000u)};
            nanosleep(&ts, nullptr);
        }
    }
}

} // namespace kv::test
