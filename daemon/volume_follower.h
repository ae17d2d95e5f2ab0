// What the daemon makes of the driver's changes, apart from any socket: the
// lines it prints for them, and which changes are news.
#ifndef BEEPERKIT_DAEMON_VOLUME_FOLLOWER_H
#define BEEPERKIT_DAEMON_VOLUME_FOLLOWER_H

#include <cstdint>
#include <cstdio>

#include "daemon/beeper_protocol.h"

namespace beeper {

// One VOLUME message's three values.
struct volume_change {
    int32_t level;
    uint32_t source;
    uint32_t sequence;
};

inline const char *source_name(uint32_t source)
{
    switch (source) {
    case beeper::SOURCE_NONE:
        return "none";
    case beeper::SOURCE_EVENT:
        return "event";
    case beeper::SOURCE_SYSFS:
        return "sysfs";
    default:
        return "unknown";
    }
}

inline void print_volume(const char *what, const volume_change &change)
{
    std::printf("%s: level %d, source %s, sequence %u\n", what, change.level,
                source_name(change.source), change.sequence);
}

// What the daemon knows of the driver's changes: the sequence number of the
// last one it printed (or was told is current). Changes at or below it that
// were queued before an answer are stale and not printed again.
class follower {
public:
    // The driver's answer to GET_VOLUME: from here on, changes follow it.
    void take_current(const volume_change &current)
    {
        print_volume("current", current);
        last_ = current.sequence;
        known_ = true;
    }

    void take_change(const volume_change &change)
    {
        // Unsigned difference: sequence numbers may wrap.
        const auto ahead = static_cast<int32_t>(change.sequence - last_);
        if (known_ && ahead <= 0) {
            return;
        }
        if (known_ && ahead > 1) {
            std::printf("lost: %d change%s before sequence %u\n", ahead - 1, ahead == 2 ? "" : "s",
                        change.sequence);
        }
        print_volume("change", change);
        last_ = change.sequence;
        known_ = true;
    }

    // The driver went away: its sequence numbers start again when it is
    // back, and an overrun of the driver that was is no longer news.
    void forget()
    {
        known_ = false;
        overrun_ = false;
    }

    // After an overrun the kernel goes on dropping, without a new report,
    // until the socket's queue has been read empty: only then is the level
    // asked for, so that the changes after the answer all arrive.
    void overrun() { overrun_ = true; }
    bool take_overrun()
    {
        const bool was = overrun_;
        overrun_ = false;
        return was;
    }

private:
    bool known_ = false;
    bool overrun_ = false;
    uint32_t last_ = 0;
};

} // namespace beeper

#endif
