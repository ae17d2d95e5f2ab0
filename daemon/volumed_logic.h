// The daemon's loop as a state machine, apart from its system calls: the
// main loop asks it what to do next (wait, take a datagram, ask the driver,
// pause, rejoin), does it, and tells it what came of it. So every path of
// the loop runs in a native test on plain values.
#ifndef BEEPERKIT_DAEMON_VOLUMED_LOGIC_H
#define BEEPERKIT_DAEMON_VOLUMED_LOGIC_H

#include <cstdint>

#include "daemon/volume_follower.h"
#include "genl/channel.h"

namespace beeper {

// What the loop does next.
enum class step {
    wait,   // until the channel is readable or a signal comes
    take,   // one datagram from the channel, without waiting
    ask,    // GET_VOLUME to the driver
    pause,  // ASK_PAUSE_MS, then ask again (a stop signal ends it)
    rejoin, // genl_channel_rejoin: the family and group resolved again
};

// A driver announces its family as its module registers it, which may come
// before its device can answer (ENODEV): asked again this often, this many times.
constexpr int ASK_PAUSE_MS = 50;
constexpr int ASK_ATTEMPTS = 40;

class volumed {
public:
    // Right after the channel opened to `family_id` and its group `group_id`.
    volumed(const printer &to, uint16_t family_id, uint32_t group_id);

    step next() const { return next_; }

    // After `wait`: the channel is readable.
    void readable() { next_ = step::take; }
    // SIGHUP: rejoin and ask again once the queue is read, as after an overrun.
    void hangup();

    // After `take`: what the datagram was.
    void nothing_queued();
    void message(uint8_t command, const volume_change *change); // nullptr: not a VOLUME message
    void refused(genl_refusal refusal);
    void overrun();
    void family_removed();
    void family_added(uint16_t family_id);

    // After `ask`: the driver's answer (nullptr: a reply that is not a volume
    // message), or the request's errno.
    void answered(const volume_change *current);
    void ask_failed(int error);

    // After `pause`.
    void paused() { next_ = step::ask; }

    // After `rejoin`: the ids the channel holds now; or why it failed, and
    // that in words.
    void rejoined(uint16_t family_id, uint32_t group_id);
    void rejoin_failed(const genl_open_error &why, const char *why_text);

    // The family's ids as the daemon last followed them.
    uint16_t family_id() const { return family_id_; }
    uint32_t group_id() const { return group_id_; }
    // Whether the family is known to be gone (removed, or absent at a rejoin).
    bool family_absent() const { return absent_; }

private:
    void announce_following();

    printer to_;
    follower changes_;
    uint16_t family_id_;
    uint32_t group_id_;
    step next_ = step::ask;
    // A rejoin and a fresh answer wanted once the queue has been read empty:
    // after an overrun the kernel drops everything, controller notices
    // included and without a new report, until then.
    bool resync_ = false;
    // The family was seen to go or come back: the next rejoin names its ids.
    bool announce_ = false;
    bool absent_ = false;
    // The ask that follows a rejoin: an ENOENT then is not one more rejoin.
    bool after_rejoin_ = false;
    int attempts_ = 0;
};

// Whether an open or a rejoin failed because no family of that name is
// registered (the controller answered ENOENT).
bool family_is_absent(const genl_open_error &why);

} // namespace beeper

#endif
