// SPDX-License-Identifier: GPL-3.0-or-later
#include "board/decoder.h"

#include <array>

namespace kv {

namespace {

// A level the board may or may not know: bit n of `v` is meaningful only
// where bit n of `k` is set.
struct bits {
    std::uint32_t v = 0;
    std::uint32_t k = 0;
};

// Either a or b, not knowing which: only the bits on which both agree stay known.
bits either(bits a, bits b) {
    const std::uint32_t k = a.k & b.k & ~(a.v ^ b.v);
    return {a.v & k, k};
}

enum class edge { none, rising, maybe_rising };

// Edge of the line `mask` between two samples; an undefined level on either
// side that could hide a rising edge counts as maybe.
edge edge_of(const line_sample& was, const line_sample& now, std::uint8_t mask) {
    const bool wk = (was.known & mask) != 0, nk = (now.known & mask) != 0;
    const bool wl = (was.level & mask) != 0, nl = (now.level & mask) != 0;
    if (wk && nk) return !wl && nl ? edge::rising : edge::none;
    if (!wk && !nk) return edge::none; // stayed undefined: no recorded change
    if (wk && wl) return edge::none;   // from high: a rise cannot end the step
    if (nk && !nl) return edge::none;  // to low: a rise cannot end the step
    return edge::maybe_rising;
}

// The board's registers as the hardware holds them.
class board_model {
public:
    explicit board_model(const board_rec& b) {
        for (std::uint16_t i = 0; i < b.count; ++i) used_[b.sounds[i].chan] = true;
    }

    void step(const line_sample& now) {
        const line_sample was = have_ ? lines_ : line_sample{now.t_ns, 0, 0};
        for (std::size_t c = 1; c < CHANNEL_COUNT; ++c) {
            if (!used_[c]) continue;
            if (c == CH_LATCH)
                step_latch(was, now);
            else
                step_shift(static_cast<channel>(c), was, now);
        }
        lines_ = now;
        have_ = true;
    }

    // The sound's logical value, or nullopt while one of its bits is undefined.
    std::optional<std::uint16_t> value(const sound_rec& s) const {
        const bits r = reg(s.chan);
        const std::uint32_t f = field_bits(s);
        if ((r.k & f) != f) return std::nullopt;
        return static_cast<std::uint16_t>(((r.v >> s.shift) ^ s.invert) & s.mask);
    }

    // Whether the board has a sound on channel `c`.
    bool uses(std::size_t c) const { return used_[c]; }
    int strobes(channel c) const { return strobes_[c]; }
    int latch_writes(unsigned address) const { return latch_writes_[address]; }

private:
    bits reg(channel c) const {
        if (c == CH_DIRECT) return {lines_.level, have_ ? lines_.known : 0u};
        return out_[c];
    }

    // Each rising clock edge shifts in the data level held before the edge; a
    // rising strobe presents the last `sent` bits shifted, as they stood
    // before any clock edge of the same step.
    void step_shift(channel c, const line_sample& was, const line_sample& now) {
        const chan_desc& d = channels[c];
        const unsigned n = d.sent;
        const std::uint32_t all = (n >= 32) ? ~0u : ((1u << n) - 1u);
        const edge se = edge_of(was, now, d.strobe);
        if (se == edge::rising) {
            out_[c] = shift_[c];
            ++strobes_[c];
        } else if (se == edge::maybe_rising) {
            out_[c] = either(out_[c], shift_[c]);
        }
        const edge ce = edge_of(was, now, d.clock);
        if (ce == edge::none) return;
        const std::uint32_t top = 1u << (n - 1);
        bits shifted{shift_[c].v >> 1, shift_[c].k >> 1};
        if ((was.known & d.data) != 0) {
            shifted.k |= top;
            if ((was.level & d.data) != 0) shifted.v |= top;
        }
        shifted.v &= all;
        shifted.k &= all;
        shift_[c] = ce == edge::rising ? shifted : either(shift_[c], shifted);
    }

    // While the write enable is low the addressed output follows the data
    // line; when it goes high the output holds. Levels after the step count.
    void step_latch(const line_sample& was, const line_sample& now) {
        const chan_desc& d = channels[CH_LATCH];
        bits& q = out_[CH_LATCH];
        const bool en_known = (now.known & d.strobe) != 0;
        const bool en_low = en_known && (now.level & d.strobe) == 0;
        if (en_known && !en_low) return;
        const bool addr_known = (now.known & d.addr) == d.addr;
        const unsigned address = static_cast<unsigned>((now.level & d.addr) / (d.addr & -d.addr));
        bits data{0, 0};
        if ((now.known & d.data) != 0) data = {(now.level & d.data) != 0 ? 1u : 0u, 1u};
        for (unsigned a = 0; a < 8; ++a) {
            if (addr_known && a != address) continue;
            const bits was_bit{(q.v >> a) & 1u, (q.k >> a) & 1u};
            const bits next = (en_low && addr_known) ? data : either(was_bit, data);
            q.v = (q.v & ~(1u << a)) | (next.v << a);
            q.k = (q.k & ~(1u << a)) | (next.k << a);
        }
        const bool was_low = (was.known & d.strobe) != 0 && (was.level & d.strobe) == 0;
        if (en_low && !was_low && addr_known && address < latch_writes_.size()) ++latch_writes_[address];
    }

    std::array<bool, CHANNEL_COUNT> used_{};
    line_sample lines_{0, 0, 0};
    bool have_ = false;
    std::array<bits, CHANNEL_COUNT> shift_{};
    std::array<bits, CHANNEL_COUNT> out_{};
    std::array<int, CHANNEL_COUNT> strobes_{};
    std::array<int, 8> latch_writes_{};
};

} // namespace

std::optional<std::uint16_t> board_view::value_at(std::uint16_t sound, std::uint64_t t_ns) const {
    std::optional<std::uint16_t> v;
    for (const sound_change& c : changes) {
        if (c.t_ns > t_ns) break;
        if (c.sound == sound) v = c.known ? std::optional<std::uint16_t>(c.value) : std::nullopt;
    }
    return v;
}

std::vector<sound_change> board_view::history(std::uint16_t sound) const {
    std::vector<sound_change> h;
    for (const sound_change& c : changes)
        if (c.sound == sound) h.push_back(c);
    return h;
}

board_view decode_lines(int board, const std::vector<line_sample>& samples) {
    board_view view;
    if (board < 0 || board >= static_cast<int>(boards.size())) return view;
    view.board = board;
    const board_rec& b = boards[static_cast<std::size_t>(board)];
    board_model m(b);
    std::vector<std::optional<std::uint16_t>> last(b.count);
    for (const line_sample& s : samples) {
        m.step(s);
        for (std::uint16_t i = 0; i < b.count; ++i) {
            const std::optional<std::uint16_t> v = m.value(b.sounds[i]);
            if (v == last[i]) continue;
            view.changes.push_back({s.t_ns, i, v.value_or(0), v.has_value()});
            last[i] = v;
        }
    }
    view.final_values = last;
    return view;
}

board_view decode_events(int board, const std::vector<port_event>& events) {
    return decode_lines(board, samples_from_events(events.data(), events.size()));
}

namespace {

// Length in samples of board b's complete reset at the start of the samples,
// or 0 when the opening is not one. A reset leaves every input defined and at
// logical 0, has strobed each of the board's shift registers exactly once and
// written no latch address twice.
std::size_t reset_length(int board, const std::vector<line_sample>& samples, bool prior_state) {
    const board_rec& b = boards[static_cast<std::size_t>(board)];
    board_model m(b);
    const std::size_t first_write = prior_state ? 1 : 0;
    // An idle level with the enable low is not a write of the reset.
    std::array<int, 8> before{};
    for (std::size_t k = 0; k < samples.size(); ++k) {
        m.step(samples[k]);
        if (k + 1 == first_write)
            for (unsigned a = 0; a < 8; ++a) before[a] = m.latch_writes(a);
        for (std::size_t c = 1; c < CHANNEL_COUNT; ++c)
            if (m.uses(c) && c != CH_LATCH && m.strobes(static_cast<channel>(c)) > 1) return 0;
        if (m.uses(CH_LATCH))
            for (unsigned a = 0; a < 8; ++a)
                if (m.latch_writes(a) - before[a] > 1) return 0;
        if (k < first_write) continue;
        bool defined = true, zero = true;
        for (std::uint16_t i = 0; i < b.count; ++i) {
            const std::optional<std::uint16_t> v = m.value(b.sounds[i]);
            defined = defined && v.has_value();
            zero = zero && v.value_or(1) == 0;
        }
        bool strobed = true;
        for (std::size_t c = 1; c < CHANNEL_COUNT; ++c)
            if (m.uses(c) && c != CH_LATCH && m.strobes(static_cast<channel>(c)) != 1) strobed = false;
        if (!defined || !strobed) continue;
        return zero ? k + 1 : 0;
    }
    return 0;
}

} // namespace

board_guess identify_board(const std::vector<line_sample>& samples, bool prior_state) {
    board_guess g;
    std::size_t best = 0;
    // A longer reset beginning with a shorter one's write wins: board 7's latch
    // reset opens with a byte that is by itself a complete reset of board 5.
    for (int b = 0; b < static_cast<int>(boards.size()); ++b) {
        const std::size_t len = reset_length(b, samples, prior_state);
        if (len == 0 || len < best) continue;
        if (len > best) g.candidates.clear();
        best = len;
        g.candidates.push_back(b);
    }
    if (g.candidates.size() == 1) g.board = g.candidates.front();
    return g;
}

} // namespace kv
