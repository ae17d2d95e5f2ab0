// beeperkit-volumed's loop on plain values (daemon/volumed_logic.h): which
// step follows each outcome and what it prints, with no socket. The system
// calls themselves run on the board against the model driver.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "daemon/volumed_logic.h"

namespace {

using beeper::step;
using beeper::volume_change;
using beeper::volumed;

// What the daemon printed: "out: LINE" or "err: LINE", a line each.
struct transcript {
    std::string text;

    static void out(void *self, const char *line)
    {
        static_cast<transcript *>(self)->text += std::string("out: ") + line + "\n";
    }
    static void err(void *self, const char *line)
    {
        static_cast<transcript *>(self)->text += std::string("err: ") + line + "\n";
    }
    beeper::printer printer() { return beeper::printer{this, out, err}; }
    // What was printed since the last call.
    std::string take()
    {
        std::string got;
        got.swap(text);
        return got;
    }
};

constexpr uint16_t FAMILY_ID = 33;
constexpr uint32_t GROUP_ID = 8;
const genl_open_error ABSENT{GENL_STEP_REPLY, ENOENT, GENL_REPLY_ERROR};

class DaemonLogic : public ::testing::Test {
protected:
    // Started, asked, answered level 5 at sequence 7, the queue read empty.
    void SetUp() override
    {
        ASSERT_EQ(logic.next(), step::ask);
        answer({5, 1, 7});
        EXPECT_EQ(said.take(), "out: current: level 5, source event, sequence 7\n");
        drain();
        ASSERT_EQ(logic.next(), step::wait);
    }

    void answer(volume_change current)
    {
        ASSERT_EQ(logic.next(), step::ask);
        logic.answered(&current);
        EXPECT_EQ(logic.next(), step::take);
    }
    void change(volume_change c)
    {
        logic.readable();
        logic.message(beeper::CMD_VOLUME, &c);
    }
    void drain()
    {
        ASSERT_EQ(logic.next(), step::take);
        logic.nothing_queued();
    }

    transcript said;
    volumed logic{said.printer(), FAMILY_ID, GROUP_ID};
};

// Only ENODEV (a family announced before its device answers) is asked again,
// every ASK_PAUSE_MS and ASK_ATTEMPTS times in all; any other failure once.
TEST_F(DaemonLogic, OnlyEnodevIsAskedAgainFortyTimesFiftyMillisecondsApart)
{
    EXPECT_EQ(beeper::ASK_PAUSE_MS, 50);
    EXPECT_EQ(beeper::ASK_ATTEMPTS, 40);
    const struct {
        int error;
        int asks;
        const char *report;
    } cases[] = {
        {ENODEV, 40,
         "err: asking beeper for its current level failed: No such device (40 attempts, 50 ms "
         "apart)\n"},
        {EOPNOTSUPP, 1,
         "err: asking beeper for its current level failed: Operation not supported\n"},
        {ETIMEDOUT, 1, "err: asking beeper for its current level failed: Connection timed out\n"},
        {EINVAL, 1, "err: asking beeper for its current level failed: Invalid argument\n"},
        {EPERM, 1, "err: asking beeper for its current level failed: Operation not permitted\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        logic.hangup();
        drain();
        ASSERT_EQ(logic.next(), step::rejoin);
        logic.rejoined(FAMILY_ID, GROUP_ID);
        int asks = 0;
        while (logic.next() == step::ask && asks < 100) {
            ++asks;
            logic.ask_failed(c.error);
            if (logic.next() == step::pause) {
                EXPECT_EQ(said.take(), "") << "a report before the last attempt";
                logic.paused();
            }
        }
        EXPECT_EQ(asks, c.asks);
        EXPECT_EQ(said.take(), c.report);
        // It goes on: the queue, then the wait.
        drain();
        EXPECT_EQ(logic.next(), step::wait);
    }
    // The count starts again for the next ask.
    logic.hangup();
    drain();
    logic.rejoined(FAMILY_ID, GROUP_ID);
    for (int i = 1; i < beeper::ASK_ATTEMPTS; ++i) {
        logic.ask_failed(ENODEV);
        ASSERT_EQ(logic.next(), step::pause) << i;
        logic.paused();
    }
    answer({6, 2, 8});
    EXPECT_EQ(said.take(), "out: current: level 6, source sysfs, sequence 8\n");
}

// Messages that are no change, refused datagrams and a failed rejoin are
// reported and the daemon goes on, its numbering untouched.
TEST_F(DaemonLogic, WhatIsNoChangeIsReportedAndItGoesOn)
{
    const volume_change next{9, 1, 8};
    logic.readable();
    logic.message(3, &next);
    EXPECT_EQ(said.take(), "err: a message of beeper, command 3, is not a volume change\n");
    EXPECT_EQ(logic.next(), step::take);
    logic.message(beeper::CMD_VOLUME, nullptr);
    EXPECT_EQ(said.take(), "err: a message of beeper, command 1, is not a volume change\n");
    logic.refused(GENL_REFUSAL_CUT);
    EXPECT_EQ(said.take().rfind("err: a datagram was refused: ", 0), 0u);
    EXPECT_EQ(logic.next(), step::take);
    // Sequence 8 follows 7: no gap was made of what was not a change.
    logic.message(beeper::CMD_VOLUME, &next);
    EXPECT_EQ(said.take(), "out: change: level 9, source event, sequence 8\n");

    logic.hangup();
    drain();
    ASSERT_EQ(logic.next(), step::rejoin);
    logic.rejoin_failed(genl_open_error{GENL_STEP_JOIN, EPERM, GENL_REPLY_OK}, "joining: denied");
    EXPECT_EQ(said.take(), "err: cannot rejoin beeper, group volume: joining: denied\n");
    drain();
    EXPECT_EQ(logic.next(), step::wait) << "a failed rejoin is not tried again at once";
    // The family's return is followed as ever.
    logic.family_added(34);
    drain();
    ASSERT_EQ(logic.next(), step::rejoin);
    logic.rejoined(34, GROUP_ID);
    answer({0, 0, 0});
    EXPECT_EQ(said.take(), "out: added: beeper is back as family 34\n"
                           "out: following beeper: family 34, group volume 8\n"
                           "out: current: level 0, source none, sequence 0\n");
}

// After an overrun: what was still queued first, in order and without what
// an answer covered; only then (the kernel drops everything until the queue
// is empty) a rejoin, so that a reload the overrun hid is seen, and the ask.
TEST_F(DaemonLogic, AnOverrunRejoinsAndAsksOnceTheQueueIsEmpty)
{
    logic.readable();
    logic.overrun();
    EXPECT_EQ(said.take(), "out: overrun: changes were lost, asking for the current level\n");
    EXPECT_EQ(logic.next(), step::take);
    change({3, 1, 7}); // covered by the answer: not again
    change({4, 1, 9});
    logic.overrun(); // one more before the queue was empty: still one resynchronisation
    EXPECT_EQ(said.take(), "out: lost: 1 change before sequence 9\n"
                           "out: change: level 4, source event, sequence 9\n"
                           "out: overrun: changes were lost, asking for the current level\n");
    drain();
    ASSERT_EQ(logic.next(), step::rejoin);
    EXPECT_EQ(said.take(), "");
    logic.rejoined(FAMILY_ID, GROUP_ID);
    EXPECT_EQ(said.take(), "") << "the same ids: nothing to announce";
    answer({6, 1, 12});
    drain();
    EXPECT_EQ(logic.next(), step::wait) << "one overrun, one resynchronisation";
    change({6, 1, 12});
    change({7, 2, 13});
    EXPECT_EQ(said.take(), "out: current: level 6, source event, sequence 12\n"
                           "out: change: level 7, source sysfs, sequence 13\n");
}

// A reload hidden by an overrun: the rejoin finds new ids, announces them,
// and the new driver's numbering (from 1 again) is followed.
TEST_F(DaemonLogic, AReloadHiddenByAnOverrunIsFollowed)
{
    logic.readable();
    logic.overrun();
    drain();
    ASSERT_EQ(logic.next(), step::rejoin);
    logic.rejoined(34, GROUP_ID + 1);
    EXPECT_EQ(logic.family_id(), 34);
    EXPECT_EQ(logic.group_id(), GROUP_ID + 1);
    answer({0, 0, 0});
    change({2, 1, 1});
    EXPECT_EQ(said.take(), "out: overrun: changes were lost, asking for the current level\n"
                           "out: following beeper: family 34, group volume 9\n"
                           "out: current: level 0, source none, sequence 0\n"
                           "out: change: level 2, source event, sequence 1\n");
}

// New ids at a rejoin are a new driver even when no answer follows: its
// changes from 1 are news, not stale ones of the driver that was.
TEST_F(DaemonLogic, NewIdsStartTheNumberingAgainWithoutAnAnswer)
{
    logic.readable();
    logic.overrun();
    drain();
    logic.rejoined(35, GROUP_ID);
    ASSERT_EQ(logic.next(), step::ask);
    logic.ask_failed(EOPNOTSUPP);
    change({2, 1, 1});
    EXPECT_EQ(said.take(), "out: overrun: changes were lost, asking for the current level\n"
                           "out: following beeper: family 35, group volume 8\n"
                           "err: asking beeper for its current level failed: Operation not "
                           "supported\n"
                           "out: change: level 2, source event, sequence 1\n");
}

// A request answered ENOENT (its family id is gone, the driver reloaded
// unseen): the queue, then a rejoin, then the ask. A family that is not
// there is waited for, not asked for; an ENOENT right after a rejoin is the
// driver's own answer and is reported, not rejoined again.
TEST(DaemonLogicStart, ARequestAnsweredEnoentRejoinsAndAnAbsentFamilyIsAwaited)
{
    transcript said;
    volumed logic{said.printer(), FAMILY_ID, GROUP_ID};
    ASSERT_EQ(logic.next(), step::ask);
    logic.ask_failed(ENOENT);
    EXPECT_EQ(said.take(), "");
    ASSERT_EQ(logic.next(), step::take);
    logic.nothing_queued();
    ASSERT_EQ(logic.next(), step::rejoin);
    logic.rejoin_failed(ABSENT, "no such family");
    EXPECT_EQ(said.take(), "out: removed: beeper is gone, waiting for it\n");
    EXPECT_TRUE(logic.family_absent());
    logic.nothing_queued();
    ASSERT_EQ(logic.next(), step::wait) << "an absent family is waited for";

    logic.readable();
    logic.family_added(34);
    logic.nothing_queued();
    ASSERT_EQ(logic.next(), step::rejoin);
    logic.rejoined(34, GROUP_ID);
    ASSERT_EQ(logic.next(), step::ask);
    const volume_change current{0, 0, 0};
    logic.answered(&current);
    EXPECT_EQ(said.take(), "out: added: beeper is back as family 34\n"
                           "out: following beeper: family 34, group volume 8\n"
                           "out: current: level 0, source none, sequence 0\n");

    logic.hangup();
    logic.nothing_queued();
    logic.rejoined(34, GROUP_ID);
    logic.ask_failed(ENOENT);
    EXPECT_EQ(said.take(),
              "err: asking beeper for its current level failed: No such file or directory\n");
    logic.nothing_queued();
    EXPECT_EQ(logic.next(), step::wait);
}

// What a reload forgets: the driver's numbering (a new module counts from 1
// again), but not an overrun still to be answered: the rejoin after it says
// whether the family is back.
TEST_F(DaemonLogic, AReloadForgetsTheNumberingButNotAPendingOverrun)
{
    logic.readable();
    logic.overrun();
    logic.family_removed();
    change({1, 1, 1}); // not stale: the numbering is the next driver's
    drain();
    ASSERT_EQ(logic.next(), step::rejoin) << "the overrun is still answered";
    logic.rejoin_failed(ABSENT, "no such family");
    drain();
    EXPECT_EQ(logic.next(), step::wait);
    EXPECT_EQ(said.take(), "out: overrun: changes were lost, asking for the current level\n"
                           "out: removed: beeper is gone, waiting for it\n"
                           "out: change: level 1, source event, sequence 1\n")
        << "a family already known gone is not announced twice";
    // Back with the same ids (a cyclic allocator wrapped): still announced.
    logic.readable();
    logic.family_added(FAMILY_ID);
    drain();
    logic.rejoined(FAMILY_ID, GROUP_ID);
    answer({0, 0, 0});
    EXPECT_EQ(said.take(), "out: added: beeper is back as family 33\n"
                           "out: following beeper: family 33, group volume 8\n"
                           "out: current: level 0, source none, sequence 0\n");
}

} // namespace
