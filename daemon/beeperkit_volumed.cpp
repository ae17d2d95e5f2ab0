// beeperkit-volumed: follows a beeper driver's volume over generic netlink
// and prints one line for each change. It asks the driver for the current
// level at start, after an overrun and after the driver came back (a module
// reload), so that what it printed last is always the driver's level.
// SIGTERM or SIGINT end it with status 0.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "daemon/beeper_protocol.h"
#include "daemon/volume_follower.h"
#include "genl/channel.hpp"

namespace {

using namespace std::chrono_literals;
using beeper::follower;
using beeper::volume_change;

constexpr const char *PROGRAM = "beeperkit-volumed";
constexpr auto REQUEST_TIMEOUT = 2s;
// A driver's family is announced when its module registers it, which may come
// before its device can answer (ENODEV): ask again this often, this many times.
constexpr long ASK_PAUSE_NS = 50'000'000;
constexpr int ASK_ATTEMPTS = 40;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Room for any datagram the channel gets: a controller notice about the
// family is as large as its reply (about 1 KiB for a driver with a dozen
// operations); smaller room would refuse the notice that it came back.
using datagram = beeperkit::message<GENL_REPLY_MAX, beeper::ATTR_COUNT>;

// The daemon's two buffers, static rather than on its stack: what the
// channel takes, and the driver's answers.
datagram received;
datagram answer;

// The change a VOLUME message holds, or nothing when an attribute is
// missing or of another size.
std::optional<volume_change> read_change(const datagram &msg)
{
    const auto level = msg.attr(beeper::ATTR_LEVEL).s32();
    const auto source = msg.attr(beeper::ATTR_SOURCE).u32();
    const auto sequence = msg.attr(beeper::ATTR_SEQUENCE).u32();
    if (msg.command() != beeper::CMD_VOLUME || !level || !source || !sequence) {
        return std::nullopt;
    }
    return volume_change{*level, *source, *sequence};
}

// Standard output first, so that one stream shows the lines in their order.
[[gnu::format(printf, 1, 2)]] void report(const char *format, ...);
void report(const char *format, ...)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", PROGRAM);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Why an open or a rejoin failed: the step, then the reply's refusal or the
// error (`error`: errno as the failure left it, where `why` holds none).
void report_open_error(const char *what, const genl_open_error &why, int error)
{
    const char *reason = why.step == GENL_STEP_REPLY && why.reason != GENL_REPLY_ERROR
                             ? genl_reply_reason_text(why.reason)
                             : std::strerror(why.error != 0 ? why.error : error);
    report("%s %s, group %s: %s: %s", what, beeper::FAMILY, beeper::GROUP,
           genl_open_step_text(why.step), reason);
}

// Asks the driver for its level over the channel's request socket; the
// changes queued on the channel meanwhile stay there, in order.
void ask_current(beeperkit::channel &ch, datagram &reply, follower &state)
{
    for (int attempt = 1; ch.request(beeper::CMD_GET_VOLUME, REQUEST_TIMEOUT, reply) != 0;
         ++attempt) {
        if (errno != ENODEV || attempt == ASK_ATTEMPTS) {
            report("asking %s for its current level failed: %s", beeper::FAMILY,
                   std::strerror(errno));
            return;
        }
        const timespec pause{0, ASK_PAUSE_NS};
        nanosleep(&pause, nullptr);
    }
    const std::optional<volume_change> current = read_change(reply);
    if (!current) {
        report("the answer of %s to GET_VOLUME is not a volume message", beeper::FAMILY);
        return;
    }
    state.take_current(*current);
}

void print_following(const beeperkit::channel &ch)
{
    std::printf("following %s: family %u, group %s %u\n", beeper::FAMILY, ch.family_id(),
                beeper::GROUP, ch.group_id());
}

enum class outcome { more, drained, stop_failed };

// Acts on one datagram taken without waiting.
outcome take_one(beeperkit::channel &ch, datagram &msg, datagram &reply, follower &state)
{
    switch (ch.receive(0s, msg)) {
    case GENL_EVENT_TIMEOUT:
        if (state.take_overrun()) {
            ask_current(ch, reply, state);
            return outcome::more;
        }
        return outcome::drained;
    case GENL_EVENT_MESSAGE:
        if (const std::optional<volume_change> change = read_change(msg)) {
            state.take_change(*change);
        } else {
            report("a message of %s, command %u, is not a volume change", beeper::FAMILY,
                   msg.command());
        }
        return outcome::more;
    case GENL_EVENT_REFUSED:
        report("a datagram was refused: %s", genl_refusal_text(msg.event().refusal));
        return outcome::more;
    case GENL_EVENT_OVERRUN:
        std::printf("overrun: changes were lost, asking for the current level\n");
        state.overrun();
        return outcome::more;
    case GENL_EVENT_FAMILY_REMOVED:
        std::printf("removed: %s is gone, waiting for it\n", beeper::FAMILY);
        state.forget();
        return outcome::more;
    case GENL_EVENT_FAMILY_ADDED: {
        std::printf("added: %s is back as family %u\n", beeper::FAMILY, msg.event().family_id);
        genl_open_error why{};
        if (ch.rejoin(&why) != 0) {
            // Still subscribed to the controller: the next time it is added, try again.
            report_open_error("cannot rejoin", why, errno);
            return outcome::more;
        }
        print_following(ch);
        state.forget();
        ask_current(ch, reply, state);
        return outcome::more;
    }
    case GENL_EVENT_FAILED:
    default:
        report("receiving failed: %s", std::strerror(errno));
        return outcome::stop_failed;
    }
}

// SIGTERM and SIGINT, blocked and read from a descriptor: a signal sent at
// any moment after start-up ends the wait, with no handler racing the poll.
int open_stop_signals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        return -1;
    }
    return signalfd(-1, &stop, SFD_CLOEXEC);
}

// Follows the driver until a stop signal (0) or a failure (1).
int follow(beeperkit::channel &ch, int stop_fd)
{
    follower state;
    ask_current(ch, answer, state);
    for (;;) {
        std::fflush(stdout);
        pollfd fds[2] = {{ch.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            report("waiting failed: %s", std::strerror(errno));
            return EXIT_FAILED;
        }
        if (fds[1].revents != 0) {
            signalfd_siginfo info;
            const ssize_t got = read(stop_fd, &info, sizeof info);
            const int signal = got == sizeof info ? int(info.ssi_signo) : SIGTERM;
            std::printf("stopping: %s\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
            std::fflush(stdout);
            return 0;
        }
        // Whatever is queued, then back to the wait (and its stop signal).
        for (outcome next = outcome::more; next == outcome::more;) {
            next = take_one(ch, received, answer, state);
            if (next == outcome::stop_failed) {
                return EXIT_FAILED;
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s\nFollows the %s driver's volume; it takes no arguments.\n",
                     argc > 0 && argv[0][0] != '\0' ? argv[0] : PROGRAM, beeper::FAMILY);
        return EXIT_USAGE;
    }
    // A buffer of our own: stdio would allocate one; lines go out as they are made.
    static char out_buffer[4096];
    std::setvbuf(stdout, out_buffer, _IOLBF, sizeof out_buffer);

    const int stop_fd = open_stop_signals();
    if (stop_fd < 0) {
        report("cannot catch SIGTERM and SIGINT: %s", std::strerror(errno));
        return EXIT_FAILED;
    }
    beeperkit::channel ch;
    genl_open_error why{};
    if (ch.open(beeper::FAMILY, beeper::GROUP, &why) != 0) {
        report_open_error("cannot open", why, errno);
        return EXIT_FAILED;
    }
    print_following(ch);
    const int status = follow(ch, stop_fd);
    if (ch.close() != 0) {
        report("closing the channel failed: %s", std::strerror(errno));
    }
    close(stop_fd);
    return status;
}
