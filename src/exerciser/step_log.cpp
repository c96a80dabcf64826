// SPDX-License-Identifier: GPL-3.0-or-later
#include "exerciser/step_log.h"

#include <nlohmann/json.hpp>

namespace kv {

namespace {

// Seconds on the trace's clock, as its lines give them (to the nanosecond).
double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

} // namespace

void step_log::line(const std::string& text) {
    if (std::fputs(text.c_str(), out_) < 0 || std::fputc('\n', out_) == EOF || std::fflush(out_) != 0) failed_ = true;
}

void step_log::run_started(std::uint64_t) {}

void step_log::step_done(const step_record& r) {
    nlohmann::ordered_json j;
    j["t"] = seconds(r.t_first_write_ns.value_or(r.t_start_ns));
    if (r.board >= 0) {
        j["board"] = r.board;
        j["board_name"] = r.board_name;
    }
    if (r.sound) {
        j["key"] = std::string(1, r.key);
        j["sound"] = r.sound_name;
    }
    j["action"] = step_action_name(r.action);
    if (r.action == step_action::wait) {
        j["length"] = seconds(r.wait_ns);
    } else if (r.action != step_action::init) {
        j["value"] = r.value;
    }
    if (r.t_on_ns) j["on"] = seconds(*r.t_on_ns);
    if (r.t_off_ns) j["off"] = seconds(*r.t_off_ns);
    j["end"] = seconds(r.t_end_ns);
    line(j.dump());
}

void step_log::run_ended(std::uint64_t t_ns, const run_status& s) {
    end_t_ns_ = t_ns;
    end_ = s;
}

void step_log::close(int exit_code) {
    if (!end_t_ns_) return;
    nlohmann::ordered_json j;
    j["t"] = seconds(*end_t_ns_);
    j["status"] = end_.end == run_end::done ? "done" : "stopped";
    if (end_.end == run_end::stopped) {
        j["by"] = end_.why;
        if (end_.signal != 0) j["signal"] = end_.signal;
    }
    j["exit"] = exit_code;
    line(j.dump());
    end_t_ns_.reset();
}

} // namespace kv
