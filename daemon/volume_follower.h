// What the daemon makes of the driver's changes, apart from any socket: the
// lines it prints for them, and which changes are news.
#ifndef BEEPERKIT_DAEMON_VOLUME_FOLLOWER_H
#define BEEPERKIT_DAEMON_VOLUME_FOLLOWER_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/beeper_protocol.h"

namespace beeper {

// Where the daemon's lines go: `out` takes a line of standard output, `err`
// a report for standard error (neither with its newline, nor the report with
// the program's name). The daemon writes them at once; tests keep them.
struct printer {
    void *context;
    void (*out)(void *context, const char *line);
    void (*err)(void *context, const char *line);
};

// A line for standard output or a report, formatted (cut at 255 characters).
[[gnu::format(printf, 2, 3)]] void print_out(const printer &to, const char *format, ...);
[[gnu::format(printf, 2, 3)]] void print_err(const printer &to, const char *format, ...);

// Room for the detail of a change's origin, its zero included: a longer
// one is cut (the driver's are at most 15 bytes, a command name).
constexpr size_t DETAIL_ROOM = 64;

// One VOLUME message's values: level, source and sequence, and the detail
// of its origin nest ("" when it has none).
struct volume_change {
    int32_t level;
    uint32_t source;
    uint32_t sequence;
    char detail[DETAIL_ROOM] = "";
};

// Keeps `detail` in change.detail, cut to what fits.
void set_detail(volume_change &change, std::string_view detail);

const char *source_name(uint32_t source);

// "current: level 16, source event, sequence 3" (`what` "current" or
// "change"), then ", by beeper-volume" when the change has a detail, its
// bytes outside printable ASCII (and the backslash) written as \xNN.
void print_volume(const printer &to, const char *what, const volume_change &change);

// What the daemon knows of the driver's changes: the sequence number of the
// last one it printed (or was told is current). Changes at or below it that
// were queued before an answer are stale and not printed again.
class follower {
public:
    explicit follower(const printer &to) : to_(to) {}

    // The driver's answer to GET_VOLUME: from here on, changes follow it.
    void take_current(const volume_change &current);
    // A change as it arrived: printed unless an answer already covered it,
    // after a "lost" line for a gap in the numbers.
    void take_change(const volume_change &change);
    // The driver went away or was replaced: its sequence numbers start
    // again, so none seen before says anything of the next one.
    void forget() { known_ = false; }

private:
    printer to_;
    bool known_ = false;
    uint32_t last_ = 0;
};

} // namespace beeper

#endif
