#include "daemon/volume_follower.h"

#include <cstdarg>
#include <cstdio>

namespace beeper {

namespace {

constexpr size_t LINE_MAX_LEN = 256;

void print_to(void (*sink)(void *, const char *), void *context, const char *format, va_list args)
{
    char line[LINE_MAX_LEN];
    if (std::vsnprintf(line, sizeof line, format, args) < 0) {
        line[0] = '\0';
    }
    sink(context, line);
}

} // namespace

void print_out(const printer &to, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    print_to(to.out, to.context, format, args);
    va_end(args);
}

void print_err(const printer &to, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    print_to(to.err, to.context, format, args);
    va_end(args);
}

const char *source_name(uint32_t source)
{
    switch (source) {
    case SOURCE_NONE:
        return "none";
    case SOURCE_EVENT:
        return "event";
    case SOURCE_SYSFS:
        return "sysfs";
    default:
        return "unknown";
    }
}

void print_volume(const printer &to, const char *what, const volume_change &change)
{
    print_out(to, "%s: level %d, source %s, sequence %u", what, change.level,
              source_name(change.source), change.sequence);
}

void follower::take_current(const volume_change &current)
{
    print_volume(to_, "current", current);
    last_ = current.sequence;
    known_ = true;
}

void follower::take_change(const volume_change &change)
{
    // Unsigned difference: sequence numbers may wrap.
    const auto ahead = static_cast<int32_t>(change.sequence - last_);
    if (known_ && ahead <= 0) {
        return;
    }
    if (known_ && ahead > 1) {
        print_out(to_, "lost: %d change%s before sequence %u", ahead - 1, ahead == 2 ? "" : "s",
                  change.sequence);
    }
    print_volume(to_, "change", change);
    last_ = change.sequence;
    known_ = true;
}

} // namespace beeper
