// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The command line: the options (one table, app/options.cpp, and the outputs' rows) and the port address.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "exerciser/script.h"
#include "kv_features.h"
#include "kv_version.h"
#if KV_WITH_LISTEN
#include "listen/detector.h"
#endif
#include "port/output_table.h"

namespace kv {

// Where --serve listens: an IPv4 or IPv6 address or a name of this machine
// (default loopback), and a port (0: any free one).
struct serve_address {
    std::string address = "127.0.0.1";
    int port = 0;
};

#if KV_WITH_SERVE
// [ADDR:]PORT; nothing for anything else.
std::optional<serve_address> parse_serve_address(const std::string& text);
#endif

struct options {
    // The output to drive (the default one when none was named), with what
    // its options and the port address set.
    const output_row* output = nullptr;
    std::unique_ptr<output_config> output_settings;
    bool help = false;
    bool version = false;
    std::string trace_path;
    std::string vcd_path;
    std::string decode_path;
    std::optional<int> board;      // --board N, for --decode
    bool list = false;
    std::optional<int> list_board; // --list N
    std::string run_path;           // --run FILE ("-": standard input)
    bool sweep = false;
    std::optional<int> sweep_board; // --sweep N; without N the menu picks
    std::uint64_t dwell_ns = SWEEP_DEFAULT_NS;
    std::uint64_t pause_ns = SWEEP_DEFAULT_NS;
    std::uint32_t repeat = 1;       // --repeat K; 0 with --loop
    bool print_script = false;
    std::string log_path;
    bool probe = false;
    std::string listen;             // --listen DEVICE or wav:FILE
    std::string wav_path;           // --wav FILE, with --listen
    std::string spectrogram_path;   // --spectrogram FILE.png, with --listen
    bool log_frequency = false;     // --frequency-axis log, with --spectrogram
#if KV_WITH_LISTEN
    double margin_db = DEFAULT_MARGIN_DB; // --margin DB
#endif
    std::uint64_t lead_in_ns = 1'000'000'000; // --lead-in TIME
    bool require_sound = false;
    bool fast = false;              // --fast: a replayed WAV's run without waiting it out
    std::string save_reference_dir; // --save-reference DIR, with --listen
    std::string compare_dir;        // --compare DIR, with --listen
    bool require_match = false;     // --require-match, with --compare
    const char* port_arg = nullptr; // first word that is not an option (or any after --)
    std::optional<serve_address> serve; // --serve [ADDR:]PORT
    std::string token_file;          // --token-file FILE, with --serve
    int verbose = 0;                 // -v, -vv, --verbose (each adds one)
    bool check_lines = false;        // --check-lines, with an output that reads its pins back
    std::string flash_device;        // --flash-bridge DEVICE
    std::string bridge_board;        // --bridge-board uno|nano|nano-old|mega, with --flash-bridge
};

// An unattended run was asked for (--run or --sweep).
inline bool unattended(const options& o) { return !o.run_path.empty() || o.sweep; }

// Parses argv. On a bad option returns false with a one-line `error`.
bool parse_options(int argc, char** argv, options& out, std::string& error);

// Usage and options, as --help prints them.
std::string help_text();
// What follows a usage error, instead of the whole of --help.
inline constexpr const char* TRY_HELP = "Try 'kvbench --help' for more information.\n";
// KV_VERSION is the CMake project version; "Version 0.1" is the screen's own text.
inline constexpr const char* VERSION_TEXT = "kvbench " KV_VERSION " (Kestrelvision Sound Board Exercisor, Version 0.1)\n";

} // namespace kv
