/*
 * Turns volume changes into the daemon's printed lines and decides by sequence number which ones
 * are printed. Text is formatted into a fixed stack buffer and handed to one of the printer's two
 * callbacks. An answer sets the baseline without any comparison, while a change is measured
 * against it first; both then move the baseline that the next change meets.
 */
#include "daemon/volume_follower.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace beeper {

namespace {

constexpr size_t LINE_MAX_LEN = 256;

void print_to(void (*sink)(void *, const char *), void *context, const char *format, va_list args)
{
    char line[LINE_MAX_LEN];
    if (std::vsnprintf(line, sizeof line, format, args) < 0) {
        line[0] = '\0';
    }
    // The line lives on this stack frame, so a sink that keeps it must copy the text.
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

void set_detail(volume_change &change, std::string_view detail)
{
    const size_t kept = detail.size() < DETAIL_ROOM ? detail.size() : DETAIL_ROOM - 1;
    std::memcpy(change.detail, detail.data(), kept);
    change.detail[kept] = '\0';
}

namespace {

// ", by DETAIL" for a detail that is not empty, its bytes that a terminal
// could take for control (and the backslash, so that the text stays
// unambiguous) as \xNN; "" otherwise.
void by_text(const char *detail, char *out, size_t room)
{
    size_t at = 0;
    if (detail[0] != '\0') {
        at = size_t(std::snprintf(out, room, ", by "));
    }
    // An escape takes four characters and the closing zero one, hence the 5: no escape is ever cut
    // in half.
    for (const char *c = detail; *c != '\0' && at + 5 <= room; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out[at++] = char(byte);
        } else {
            at += size_t(std::snprintf(out + at, room - at, "\\x%02x", byte));
        }
    }
    out[at] = '\0';
}

} // namespace

void print_volume(const printer &to, const char *what, const volume_change &change)
{
    // The worst case fits: 5 for the prefix, 4 for each of 63 bytes and the zero make 258 of 264.
    char by[8 + 4 * DETAIL_ROOM];
    by_text(change.detail, by, sizeof by);
    print_out(to, "%s: level %d, source %s, sequence %u%s", what, change.level,
              source_name(change.source), change.sequence, by);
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
    // Duplicates give 0 and older numbers a negative value. With last_ at 4294967295, sequence 1
    // gives 2, so one change (sequence 0) is reported lost. Until a baseline is known, any number
    // is accepted.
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
