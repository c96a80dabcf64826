// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The operator's keys in the screen phases, and the key labels of boards and sounds.
#include <cstdint>
#include <optional>

namespace kv {

inline constexpr std::uint16_t NO_INDEX = 0xFFFF;

// Upper case of a key or name character: only 'a' to 'z' change.
constexpr char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// ESC, wherever it is typed (menu, prompt, sub-prompt, value entry), is the
// way out: from it on every read gives nothing and quit() holds, so each
// reader returns to the run, which ends through its quit path. (An
// unattended run reads no keys: its waits watch for ESC, see screen_watcher.)
class operator_keys {
public:
    // The next key; nothing once ESC was read.
    std::optional<std::uint16_t> next();
    // The last of the keys typed ahead, the earlier ones dropped; nothing once ESC was read.
    std::optional<std::uint16_t> last_typed();
    bool quit() const { return quit_; }

private:
    std::optional<std::uint16_t> take(std::uint16_t key);
    bool quit_ = false;
};

// Index of a key: '0'-'9' are 0-9, 'A'-'Z' (either case) 10-35; NO_INDEX otherwise.
std::uint16_t key_to_index(std::uint16_t key);
// Reads keys until one's index is below `limit`; nothing for ESC.
std::optional<std::uint16_t> pick_index(operator_keys& keys, std::uint16_t limit);
// The key of index `i`: '0'-'9', then 'A'-'Z'.
char index_label(std::uint16_t i);

} // namespace kv
