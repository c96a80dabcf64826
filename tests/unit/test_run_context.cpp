// SPDX-License-Identifier: GPL-3.0-or-later
// The run context: what one run writes to, records and starts from.
#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "console/console.h"
#include "exerciser/run_context.h"
#include "channel/channel.h"
#include "support/fakes.h"
#include "time/pit.h"

namespace kv::test {
namespace {

// Counts finish() so the end of the run shows.
class finishing_sink final : public event_sink {
public:
    void take(const port_event* e, std::size_t n) override { events.insert(events.end(), e, e + n); }
    void finish() override { ++finished; }
    std::vector<port_event> events;
    int finished = 0;
};

TEST(RunContext, WritesGoToThePortAtItsOwnAddressAreRecordedAndEndWithTheRun) {
    const sound_rec& bong = boards[6].sounds[0]; // CH_DIRECT bit 0, active-low
    recording_port port(0x3BC);
    hook_clock clock{10};
    scripted_console console;
    {
        // Registers left dirty by an earlier run.
        run_context earlier(port, clock, console, nullptr);
        // Logical 0 on this active-low bit stores a 1, so the CH_DIRECT image is nonzero when this
        // context ends. Without that, finding 0 in the next context would prove nothing.
        set_field(earlier.bank, bong, 0);
    }
    finishing_sink sink;
    port_recorder rec(0);
    rec.add_sink(sink);
    {
        // The inner scope ends the run by destroying the context. The sink and recorder are
        // declared outside it so that they can still be read afterwards.
        run_context run(port, clock, console, &rec);
        EXPECT_EQ(output_registers(run.bank)[CH_DIRECT].now, 0) << "registers start as at program start";
        EXPECT_FALSE(con_screen().live()) << "the screen model starts blank";
        EXPECT_EQ(&sys_clock(), &clock);
        set_field(run.bank, bong, 0);
        flush_channel(run.bank, bong);
        pit::io_out(pit::PIT_CONTROL, 0x34);
        // Only the flush reaches the port. The PIT write just before it shows up in the recorder
        // alone, hence one port write here against two events after the run.
        ASSERT_EQ(port.writes.size(), 1u);
        EXPECT_EQ(port.writes[0].address, 0x3BC);
        // The register started at 0 and logical 0 sets the active-low bit 0, so the whole byte is
        // 0x01.
        EXPECT_EQ(port.writes[0].byte, 0x01);
        EXPECT_EQ(sink.finished, 0);
    }
    EXPECT_EQ(sink.finished, 1) << "the recorder is finished with the run";
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].address, 0x3BC);
    EXPECT_EQ(sink.events[0].bus, port_bus::lpt);
    EXPECT_EQ(sink.events[1].address, pit::PIT_CONTROL);
    EXPECT_EQ(sink.events[1].bus, port_bus::pit);
    EXPECT_NE(&sys_clock(), &clock) << "the clock is given back";
}

} // namespace
} // namespace kv::test
