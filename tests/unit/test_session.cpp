// The screen phases on the test rig: menu, board screen, ESC.
#include <gtest/gtest.h>

#include "support/bench_rig.h"

namespace kv::test {
namespace {

TEST(Session, EscInMenuWritesNothingToThePort) {
    rig r;
    EXPECT_EQ(r.run("89x\x1b"), 0);
    EXPECT_TRUE(r.port.writes.empty());
    EXPECT_EQ(r.text(19, 2, 41), "S O U N D   B O A R D   S E L E C T I O N");
    EXPECT_EQ(con_col(), 1);
    EXPECT_EQ(con_row(), 25);
    EXPECT_TRUE(r.console.ended);
}

TEST(Session, PickBoardThenEscResetsTwice) {
    rig r;
    EXPECT_EQ(r.run("3\x1b"), 0);
    // Board 3 is all direct lines: one write when picked, one on the way out.
    ASSERT_EQ(r.port.writes.size(), 2u);
    EXPECT_EQ(r.text(3, 4, 20), "0) [   0] Explosion ");
}

} // namespace
} // namespace kv::test
