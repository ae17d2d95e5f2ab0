// beeperkit-volumed: follows a beeper driver's volume over generic netlink
// and prints one line for each change. It asks the driver for the current
// level at start, after an overrun, after the driver came back (a module
// reload) and at SIGHUP, so that what it printed last is always the
// driver's level. SIGTERM or SIGINT end it with status 0, whatever it is
// doing: every wait, the driver's request and a blocked output included.
//
// The loop's decisions are daemon/volumed_logic.h's; this file makes the
// system calls they ask for.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "daemon/beeper_protocol.h"
#include "daemon/volume_follower.h"
#include "daemon/volumed_logic.h"
#include "genl/channel.hpp"
#include "tool/standard_streams.h"

namespace {

using namespace std::chrono_literals;
using beeper::volume_change;

constexpr const char *PROGRAM = "beeperkit-volumed";
constexpr auto REQUEST_TIMEOUT = 2s;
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

// ---- Signals ---------------------------------------------------------------
//
// SIGTERM, SIGINT and SIGHUP are blocked and read from a signal descriptor,
// which every wait watches: a signal sent at any moment is seen, with no
// handler racing a wait. Only while the driver is asked are SIGTERM and
// SIGINT let in, to a handler that ends the daemon there and then: one may
// come before the request is sent, cut a slow driver's interruptible wait
// (which then answers nothing) or come during the wait for the answer, and
// none of these may leave the daemon waiting out the request's time-out.

int signal_fd = -1;
sigset_t handled;  // SIGTERM, SIGINT, SIGHUP
sigset_t stoppers; // SIGTERM, SIGINT
int stop_signal = 0;
bool hangup_pending = false;
// The errno of the first failed write of standard output; 0 while none failed.
volatile sig_atomic_t output_error = 0;

constexpr char STOPPING_TERM[] = "stopping: SIGTERM\n";
constexpr char STOPPING_INT[] = "stopping: SIGINT\n";

// The last line, at a stop signal: written only when standard output takes
// it now, so that a blocked output does not hold the end back. Async-signal-safe.
void say_stopping(int signal)
{
    pollfd ready{STDOUT_FILENO, POLLOUT, 0};
    if (output_error == 0 && poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0) {
        const bool by_int = signal == SIGINT;
        if (write(STDOUT_FILENO, by_int ? STOPPING_INT : STOPPING_TERM,
                  by_int ? sizeof STOPPING_INT - 1 : sizeof STOPPING_TERM - 1) < 0) {
            output_error = errno;
        }
    }
}

// A stop signal while the driver is asked. The kernel closes the channel.
void stop_during_request(int signal)
{
    say_stopping(signal);
    _exit(0);
}

// Sets the dispositions a daemon wants, whatever it inherited: a shell's
// background job starts with SIGINT and SIGQUIT ignored, and SIGQUIT then
// would not end it at all. Returns false with errno when one cannot be set.
bool set_up_signals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    // A failed write of standard output is reported, not a silent death.
    action.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &action, nullptr) != 0 || sigaction(SIGUSR1, &action, nullptr) != 0 ||
        sigaction(SIGUSR2, &action, nullptr) != 0) {
        return false;
    }
    // SIGQUIT: the conventional quit with a core dump, for debugging.
    action.sa_handler = SIG_DFL;
    if (sigaction(SIGQUIT, &action, nullptr) != 0) {
        return false;
    }
    // Only ever let in while the driver is asked.
    action.sa_handler = stop_during_request;
    sigfillset(&action.sa_mask);
    if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) {
        return false;
    }
    sigemptyset(&stoppers);
    sigaddset(&stoppers, SIGTERM);
    sigaddset(&stoppers, SIGINT);
    handled = stoppers;
    sigaddset(&handled, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
        return false;
    }
    // The daemon's first descriptor: it tells whether the standard streams
    // were open, and a closed one is filled so that no socket takes it.
    signal_fd = keep_off_standard_streams(signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK),
                                          closed_streams::filled);
    return signal_fd >= 0;
}

// Reads the signals that have come: a stop signal is kept, SIGHUP marked.
void take_signals()
{
    signalfd_siginfo info;
    while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGHUP) {
            hangup_pending = true;
        } else if (stop_signal == 0) {
            stop_signal = static_cast<int>(info.ssi_signo);
        }
    }
}

// ---- Output ----------------------------------------------------------------
//
// Each line is written whole with write(2) once its descriptor takes it, the
// wait watching the signals: output that blocks (a reader that stopped
// reading) never keeps a stop signal out. The first failed write of
// standard output ends the daemon with a report.

enum class written { whole, failed, stopped };

written write_whole(int fd, const char *data, size_t len)
{
    while (len > 0) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {signal_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return written::failed;
        }
        if (fds[1].revents != 0) {
            take_signals();
            if (stop_signal != 0) {
                return written::stopped;
            }
        }
        if (fds[0].revents == 0) {
            continue;
        }
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return written::failed;
        }
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
        }
    }
    return written::whole;
}

// One line and its newline, as one write when it fits.
written write_line(int fd, const char *prefix, const char *line)
{
    char text[512];
    const int n = std::snprintf(text, sizeof text, "%s%s\n", prefix, line);
    const size_t len = n < 0                                  ? 0
                       : static_cast<size_t>(n) < sizeof text ? size_t(n)
                                                              : sizeof text - 1;
    return write_whole(fd, text, len);
}

void out_line(void *, const char *line)
{
    if (output_error != 0 || stop_signal != 0) {
        return;
    }
    if (write_line(STDOUT_FILENO, "", line) == written::failed) {
        output_error = errno != 0 ? errno : EIO;
    }
}

void err_line(void *, const char *line)
{
    // Nowhere to say that standard error failed.
    write_line(STDERR_FILENO, "beeperkit-volumed: ", line);
}

const beeper::printer PRINTER{nullptr, out_line, err_line};

// ---- The driver ------------------------------------------------------------

// The change a VOLUME message holds, or nothing when a flat attribute is
// missing or of another size. Its origin nest, when the driver sends one,
// names the source by its kind and adds the detail; without it (or with a
// malformed one) the flat source is all there is.
std::optional<volume_change> read_change(const datagram &msg)
{
    const auto level = msg.attr(beeper::ATTR_LEVEL).s32();
    const auto source = msg.attr(beeper::ATTR_SOURCE).u32();
    const auto sequence = msg.attr(beeper::ATTR_SEQUENCE).u32();
    if (msg.command() != beeper::CMD_VOLUME || !level || !source || !sequence) {
        return std::nullopt;
    }
    volume_change change{*level, *source, *sequence};
    const auto origin = msg.attr(beeper::ATTR_ORIGIN).nest<beeper::ORIGIN_COUNT>();
    if (const auto kind = origin.attr(beeper::ORIGIN_KIND).u32()) {
        change.source = *kind;
    }
    if (const auto detail = origin.attr(beeper::ORIGIN_DETAIL).string()) {
        beeper::set_detail(change, *detail);
    }
    return change;
}

// Asks the driver for its level with the stop signals let in (see Signals).
void ask(beeperkit::channel &ch, beeper::volumed &logic)
{
    sigprocmask(SIG_UNBLOCK, &stoppers, nullptr);
    const int result = ch.request(beeper::CMD_GET_VOLUME, REQUEST_TIMEOUT, answer);
    const int error = errno;
    sigprocmask(SIG_BLOCK, &stoppers, nullptr);
    if (result != 0) {
        logic.ask_failed(error);
        return;
    }
    const std::optional<volume_change> current = read_change(answer);
    logic.answered(current ? &*current : nullptr);
}

// Waits for the channel, or for ASK_PAUSE_MS (`pause`), watching the signals.
// Returns false when the wait failed (after a report).
bool wait(int channel_fd, bool pause, beeper::volumed &logic)
{
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {channel_fd, POLLIN, 0}};
    const int ready = poll(fds, pause ? 1 : 2, pause ? beeper::ASK_PAUSE_MS : -1);
    if (ready < 0 && errno != EINTR) {
        print_err(PRINTER, "waiting failed: %s", std::strerror(errno));
        return false;
    }
    if (ready < 0) {
        return true;
    }
    if (fds[0].revents != 0) {
        take_signals();
    }
    if (pause && stop_signal == 0) {
        logic.paused();
    } else if (!pause && fds[1].revents != 0) {
        logic.readable();
    }
    return true;
}

// Takes one datagram without waiting. Returns false when receiving failed
// (after a report).
bool take(beeperkit::channel &ch, beeper::volumed &logic)
{
    switch (ch.receive(0s, received)) {
    case GENL_EVENT_TIMEOUT:
        logic.nothing_queued();
        return true;
    case GENL_EVENT_MESSAGE: {
        const std::optional<volume_change> change = read_change(received);
        logic.message(received.command(), change ? &*change : nullptr);
        return true;
    }
    case GENL_EVENT_REFUSED:
        logic.refused(received.event().refusal);
        return true;
    case GENL_EVENT_OVERRUN:
        logic.overrun();
        return true;
    case GENL_EVENT_FAMILY_REMOVED:
        logic.family_removed();
        return true;
    case GENL_EVENT_FAMILY_ADDED:
        logic.family_added(received.event().family_id);
        return true;
    case GENL_EVENT_FAILED:
    default:
        if (errno == EINTR) {
            return true;
        }
        print_err(PRINTER, "receiving failed: %s", std::strerror(errno));
        return false;
    }
}

void rejoin(beeperkit::channel &ch, beeper::volumed &logic)
{
    genl_open_error why{};
    if (ch.rejoin(&why) == 0) {
        logic.rejoined(ch.family_id(), ch.group_id());
        return;
    }
    char text[200];
    genl_open_error_text(&why, beeper::FAMILY, beeper::GROUP, text, sizeof text);
    logic.rejoin_failed(why, text);
}

// Follows the driver until a stop signal (0) or a failure (1).
int follow(beeperkit::channel &ch)
{
    beeper::volumed logic(PRINTER, ch.family_id(), ch.group_id());
    for (;;) {
        if (output_error != 0) {
            print_err(PRINTER, "cannot write to standard output: %s", std::strerror(output_error));
            return EXIT_FAILED;
        }
        if (stop_signal != 0) {
            say_stopping(stop_signal);
            return 0;
        }
        if (hangup_pending) {
            hangup_pending = false;
            logic.hangup();
        }
        bool ok = true;
        switch (logic.next()) {
        case beeper::step::wait:
            ok = wait(ch.fd(), false, logic);
            break;
        case beeper::step::pause:
            ok = wait(ch.fd(), true, logic);
            break;
        case beeper::step::take:
            ok = take(ch, logic);
            break;
        case beeper::step::ask:
            ask(ch, logic);
            break;
        case beeper::step::rejoin:
            rejoin(ch, logic);
            break;
        }
        if (!ok) {
            return EXIT_FAILED;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 1) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "usage: %s\nFollows the %s driver's volume; it takes no arguments.",
                      argc > 0 && argv[0][0] != '\0' ? argv[0] : PROGRAM, beeper::FAMILY);
        write_line(STDERR_FILENO, "", line);
        return EXIT_USAGE;
    }
    // Before anything else is opened: see set_up_signals.
    if (!set_up_signals()) {
        print_err(PRINTER, "cannot set up its signals and standard streams: %s",
                  std::strerror(errno));
        return EXIT_FAILED;
    }
    beeperkit::channel ch;
    genl_open_error why{};
    if (ch.open(beeper::FAMILY, beeper::GROUP, &why) != 0) {
        char text[200];
        genl_open_error_text(&why, beeper::FAMILY, beeper::GROUP, text, sizeof text);
        print_err(PRINTER, "cannot open %s, group %s: %s", beeper::FAMILY, beeper::GROUP, text);
        return EXIT_FAILED;
    }
    print_out(PRINTER, "following %s: family %u, group %s %u", beeper::FAMILY, ch.family_id(),
              beeper::GROUP, ch.group_id());
    const int status = follow(ch);
    if (ch.close() != 0) {
        print_err(PRINTER, "closing the channel failed: %s", std::strerror(errno));
    }
    return status;
}
