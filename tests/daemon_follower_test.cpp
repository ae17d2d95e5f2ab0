// What beeperkit-volumed prints for the driver's changes, on plain values:
// each change once and in order, the stale ones (queued before an answer
// that covers them) left out, gaps named, a reload starting afresh.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/volume_follower.h"

namespace {

using beeper::follower;
using beeper::volume_change;

// One step: the driver's answer ('c'), a change ('v'), or the driver gone ('f').
struct step {
    char what;
    volume_change change;
    std::string printed;
};

// The lines printed, each with its newline.
void keep_line(void *context, const char *line)
{
    *static_cast<std::string *>(context) += std::string(line) + "\n";
}

std::string run(const std::vector<step> &steps)
{
    std::string out;
    follower state(beeper::printer{&out, keep_line, keep_line});
    std::string failures;
    for (const step &s : steps) {
        out.clear();
        if (s.what == 'c') {
            state.take_current(s.change);
        } else if (s.what == 'v') {
            state.take_change(s.change);
        } else {
            state.forget();
        }
        if (out != s.printed) {
            failures += "after " + std::to_string(s.change.sequence) + ": printed '" + out +
                        "', not '" + s.printed + "'\n";
        }
    }
    return failures;
}

TEST(DaemonFollower, EachChangeOnceInOrder)
{
    const struct {
        const char *name;
        std::vector<step> steps;
    } cases[] = {
        {"changes after the answer",
         {{'c', {5, 1, 7}, "current: level 5, source event, sequence 7\n"},
          {'v', {6, 2, 8}, "change: level 6, source sysfs, sequence 8\n"},
          {'v', {-1, 1, 9}, "change: level -1, source event, sequence 9\n"}}},
        {"queued before the answer that covers them: not again",
         {{'c', {5, 1, 7}, "current: level 5, source event, sequence 7\n"},
          {'v', {4, 1, 6}, ""},
          {'v', {5, 1, 7}, ""},
          {'v', {6, 1, 8}, "change: level 6, source event, sequence 8\n"},
          {'v', {6, 1, 8}, ""}}},
        {"a gap is named",
         {{'c', {0, 0, 0}, "current: level 0, source none, sequence 0\n"},
          {'v',
           {1, 1, 2},
           "lost: 1 change before sequence 2\nchange: level 1, source event, "
           "sequence 2\n"},
          {'v',
           {1, 1, 5},
           "lost: 2 changes before sequence 5\nchange: level 1, source event, "
           "sequence 5\n"}}},
        {"sequence numbers that wrap",
         {{'c', {1, 2, 0xFFFFFFFFu}, "current: level 1, source sysfs, sequence 4294967295\n"},
          {'v', {2, 2, 0}, "change: level 2, source sysfs, sequence 0\n"},
          {'v', {3, 2, 0xFFFFFFFFu}, ""}}},
        {"a reloaded driver starts again at 1",
         {{'c', {9, 1, 40}, "current: level 9, source event, sequence 40\n"},
          {'f', {0, 0, 0}, ""},
          {'v', {3, 1, 1}, "change: level 3, source event, sequence 1\n"},
          {'c', {3, 9, 1}, "current: level 3, source unknown, sequence 1\n"},
          {'v', {3, 1, 1}, ""}}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.steps), "") << c.name;
    }
}

// The origin's detail ends the line, when there is one, with what a
// terminal could take for control (and the backslash) written as \xNN,
// and a detail too long for its room is cut.
TEST(DaemonFollower, DetailOfTheOriginEndsTheLine)
{
    const struct {
        const char *name;
        std::string detail;
        std::string printed;
    } cases[] = {
        {"none", "", "change: level 6, source sysfs, sequence 8\n"},
        {"a command name", "beeper-volume",
         "change: level 6, source sysfs, sequence 8, by beeper-volume\n"},
        {"control bytes and a backslash", "a\x1b[2J\\b\n\xff",
         "change: level 6, source sysfs, sequence 8, by a\\x1b[2J\\x5cb\\x0a\\xff\n"},
        {"too long", std::string(100, 'w'),
         "change: level 6, source sysfs, sequence 8, by " +
             std::string(beeper::DETAIL_ROOM - 1, 'w') + "\n"},
    };
    for (const auto &c : cases) {
        volume_change change{6, 2, 8};
        beeper::set_detail(change, c.detail);
        EXPECT_EQ(run({{'v', change, c.printed}}), "") << c.name;
    }
}

} // namespace
