// SPDX-License-Identifier: GPL-3.0-or-later
// The step log's size rule and its end line: a file takes any line; a slow
// reader may hold back a bounded amount, and still gets the end line; the end
// line tells the program's final status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exerciser/step_log.h"
#include "process/stop.h"

namespace kv::test {
namespace {

std::vector<nlohmann::json> lines_of(const std::string& text) {
    std::vector<nlohmann::json> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(nlohmann::json::parse(l));
    return v;
}

std::string read_all(int fd) {
    std::string s;
    char b[1 << 16];
    for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) s.append(b, static_cast<std::size_t>(n));
    return s;
}

step_record a_wait(std::uint64_t t) {
    step_record r;
    r.action = step_action::wait;
    r.t_start_ns = r.t_end_ns = t;
    return r;
}

class StepLog : public testing::Test {
protected:
    void SetUp() override { clear_stop(); }
    void TearDown() override { clear_stop(); }
};

// A listened run's report line alone passes the buffer's size: a file takes it whole.
TEST_F(StepLog, AFileTakesALineLargerThanTheBuffer) {
    char name[] = "/tmp/kv-steplog-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    const int reader = ::open(name, O_RDONLY | O_CLOEXEC);
    ::unlink(name);
    step_log log(fd, true, "l.jsonl");
    log.run_started(0);
    for (int i = 0; i < 3; ++i) log.step_done(a_wait(i));
    log.run_ended(10, run_status{});
    const std::string big = nlohmann::json{{"report", std::string(3 * STEP_LOG_BUFFER, 'x')}}.dump();
    log.record(big);
    log.close(0);
    EXPECT_FALSE(log.failed()) << log.error();
    const std::vector<nlohmann::json> lines = lines_of(read_all(reader));
    ::close(reader);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3]["report"].get<std::string>().size(), 3 * STEP_LOG_BUFFER);
    EXPECT_EQ(lines[4]["status"], "done");
    EXPECT_EQ(lines[4]["exit"], 0);
}

// A pipe whose reader stalls: refused past the bound (the run would end),
// yet what it held and the end line reach a reader that comes back, whole lines only.
TEST_F(StepLog, AStalledReaderGetsTheHeldLinesAndTheEndLine) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    step_log log(p[1], true, "on standard output");
    log.run_started(0);
    std::size_t sent = 0;
    for (std::uint64_t t = 0; !log.failed() && t < 1'000'000; ++t, ++sent) log.step_done(a_wait(t));
    ASSERT_TRUE(log.failed());
    EXPECT_EQ(stop_code(), 1); // as a lost output ends the run
    log.run_ended(sent, run_status{run_end::stopped, 1, 0, "lost output"});
    std::string got;
    std::thread reader([&] { got = read_all(p[0]); });
    log.close(1);
    reader.join();
    ::close(p[0]);
    EXPECT_EQ(log.error(), "kvbench: the step log on standard output is incomplete: its reader stopped taking the lines");
    const std::vector<nlohmann::json> lines = lines_of(got);
    ASSERT_GT(lines.size(), 1000u);
    EXPECT_LT(lines.size(), sent + 1); // the refused ones are missing
    EXPECT_GT(got.size(), STEP_LOG_BUFFER - 200);
    EXPECT_EQ(lines.back()["status"], "stopped");
    EXPECT_EQ(lines.back()["by"], "lost output");
    EXPECT_EQ(lines.back()["exit"], 1);
}

// The end line follows the final status, not the run's end alone.
TEST_F(StepLog, TheEndLineIsTheFinalStatus) {
    const struct {
        const char* name;
        int stop;  // a stop requested after run_ended (0: none)
        int exit;  // close()'s status
        const char* status;
        const char* by;
        int want_exit;
    } cases[] = {
        {"done", 0, 0, "done", nullptr, 0},
        {"a check failed after the run", 0, 3, "done", nullptr, 3},
        // Listening's tail comes after the run's end: a SIGTERM there stopped it.
        {"SIGTERM in the tail", 128 + SIGTERM, 128 + SIGTERM, "stopped", "SIGTERM", 128 + SIGTERM},
        {"SIGHUP in the tail", 128 + SIGHUP, 128 + SIGHUP, "stopped", "SIGHUP", 128 + SIGHUP},
    };
    for (const auto& c : cases) {
        clear_stop();
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        {
            step_log log(p[1], true, "l");
            log.run_started(0);
            log.step_done(a_wait(1));
            log.run_ended(2, run_status{});
            if (c.stop != 0) request_stop(c.stop);
            log.close(c.exit);
        }
        const std::vector<nlohmann::json> lines = lines_of(read_all(p[0]));
        ::close(p[0]);
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_EQ(lines[1]["status"], c.status) << c.name;
        EXPECT_EQ(lines[1].contains("by"), c.by != nullptr) << c.name;
        if (c.by != nullptr) {
            EXPECT_EQ(lines[1]["by"], c.by) << c.name;
            EXPECT_EQ(lines[1]["signal"], c.stop - 128) << c.name;
        }
        EXPECT_EQ(lines[1]["exit"], c.want_exit) << c.name;
    }
}

} // namespace
} // namespace kv::test
