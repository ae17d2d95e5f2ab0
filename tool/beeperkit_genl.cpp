// beeperkit-genl: says, for the generic netlink families of the running
// kernel, whether and why genl_open_channel can open them, and shows a
// driver's messages as genl_receive sees them, and any family's dumps. It
// reaches the kernel through the library's public channel only.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "genl/channel.h"
#include "genl/genl.h"
#include "tool/genl_probe.h"
#include "tool/standard_streams.h"
#include "util/parse.h"

namespace {

constexpr const char *PROGRAM = "beeperkit-genl";

constexpr const char *USAGE = "usage: beeperkit-genl list\n"
                              "       beeperkit-genl check FAMILY [--group NAME]\n"
                              "       beeperkit-genl listen FAMILY [COMMAND ATTRS] [--group NAME] "
                              "[--timeout-ms N] [--count N]\n"
                              "       beeperkit-genl dump FAMILY COMMAND\n"
                              "       beeperkit-genl --help\n";

constexpr const char *HELP =
    "\n"
    "Says whether and why genl_open_channel can open the generic netlink\n"
    "families of the running kernel, and shows a driver's messages as\n"
    "genl_receive sees them.\n"
    "\n"
    "  list            every family: id, reply size, multicast groups, verdict\n"
    "  check FAMILY    the same for one family; exit 0 when a channel opens\n"
    "  listen FAMILY   opens a channel and prints each message as it arrives,\n"
    "                  and the family's removal and return, which it follows\n"
    "                  (after an overrun too: it rejoins once the queue is read);\n"
    "                  with COMMAND and ATTRS, whether genl_receive accepts it\n"
    "    --group NAME    the family's group NAME instead of its first (check too)\n"
    "    --timeout-ms N  stop after N milliseconds\n"
    "    --count N       stop after N messages\n"
    "  dump FAMILY COMMAND\n"
    "                  asks the family for a dump of COMMAND (0 to 255) and\n"
    "                  prints each message of it as listen does\n"
    "\n"
    "Exit status: 0 success, 1 failure (or a family that cannot be opened),\n"
    "2 usage.\n";

constexpr int EXIT_USAGE = 2;

// ---- Output ----------------------------------------------------------------
//
// Every line is built whole and written with write(2), so that a failed or
// blocked write is seen where it happens: a failure ends the command with one
// report, and a stop signal ends a write that blocks.

volatile sig_atomic_t stop_signal = 0;

// While listening, the signal mask under which a write may be interrupted by
// a stop signal; nullptr otherwise.
const sigset_t *interruptible_mask = nullptr;

// The errno of the first failed write of standard output; 0 while none failed.
int output_error = 0;
// A stop signal ended a write of standard output that blocked.
bool output_interrupted = false;

// The longest line written, its newline included. Only a name given on the
// command line makes a longer one: it is cut, and ends in CUT_MARKER and
// its newline, so that every line is written whole.
constexpr size_t LINE_MAX_BYTES = 8192;
constexpr char CUT_MARKER[] = "[...]";

struct line_buffer {
    char text[LINE_MAX_BYTES + 1]; // and vsnprintf's terminating zero
    size_t len;
    bool cut;
};

void vadd(line_buffer *line, const char *format, va_list args)
{
    const size_t room = sizeof line->text - line->len;
    const int n = std::vsnprintf(line->text + line->len, room, format, args);
    if (n < 0) {
        return;
    }
    if (static_cast<size_t>(n) < room) {
        line->len += static_cast<size_t>(n);
    } else {
        line->len = LINE_MAX_BYTES;
        line->cut = true;
    }
}

[[gnu::format(printf, 2, 3)]] void add(line_buffer *line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vadd(line, format, args);
    va_end(args);
}

// A cut line ends in the marker and a newline, within LINE_MAX_BYTES.
void end_cut_line(line_buffer *line)
{
    if (!line->cut) {
        return;
    }
    constexpr size_t marker_len = sizeof CUT_MARKER - 1;
    std::memcpy(line->text + LINE_MAX_BYTES - 1 - marker_len, CUT_MARKER, marker_len);
    line->text[LINE_MAX_BYTES - 1] = '\n';
    line->len = LINE_MAX_BYTES;
}

enum class write_outcome { whole, failed, interrupted };

// Whether `fd` takes a write now.
bool writable_now(int fd)
{
    pollfd ready{fd, POLLOUT, 0};
    return poll(&ready, 1, 0) > 0;
}

// While listening, waits until `fd` takes a write, with the stop signals let
// in meanwhile. False when a stop signal came (now or before) and `fd` still
// takes nothing: the write would block for ever.
bool wait_writable(int fd)
{
    if (interruptible_mask == nullptr) {
        return true;
    }
    if (stop_signal != 0) {
        return writable_now(fd);
    }
    pollfd ready{fd, POLLOUT, 0};
    if (ppoll(&ready, 1, nullptr, interruptible_mask) >= 0 || errno != EINTR) {
        return true; // writable, or the write says what is wrong
    }
    return writable_now(fd);
}

// Writes `len` bytes whole; while listening, a stop signal ends a write that
// would block.
write_outcome write_whole(int fd, const char *data, size_t len)
{
    while (len > 0) {
        if (!wait_writable(fd)) {
            return write_outcome::interrupted;
        }
        const ssize_t written = write(fd, data, len);
        if (written >= 0) {
            data += written;
            len -= static_cast<size_t>(written);
        } else if (errno != EINTR) {
            return write_outcome::failed;
        }
    }
    return write_outcome::whole;
}

bool output_ok()
{
    return output_error == 0 && !output_interrupted;
}

// Writes the line to standard output, unless an earlier write failed.
// Returns whether it was written.
bool emit(line_buffer *line)
{
    end_cut_line(line);
    const size_t len = line->len;
    line->len = 0;
    line->cut = false;
    if (!output_ok()) {
        return false;
    }
    const write_outcome outcome = write_whole(STDOUT_FILENO, line->text, len);
    if (outcome == write_outcome::failed) {
        output_error = errno != 0 ? errno : EIO;
    } else if (outcome == write_outcome::interrupted) {
        output_interrupted = true;
    }
    return outcome == write_outcome::whole;
}

[[gnu::format(printf, 1, 2)]] void print_line(const char *format, ...)
{
    line_buffer line{{}, 0, false};
    va_list args;
    va_start(args, format);
    vadd(&line, format, args);
    va_end(args);
    emit(&line);
}

// One line on standard error; every line before it is written already.
[[gnu::format(printf, 1, 2)]] void report(const char *format, ...)
{
    line_buffer line{{}, 0, false};
    add(&line, "%s: ", PROGRAM);
    va_list args;
    va_start(args, format);
    vadd(&line, format, args);
    va_end(args);
    add(&line, "\n");
    end_cut_line(&line);
    write_whole(STDERR_FILENO, line.text, line.len);
}

// The exit status once the command's work gave `status`: a failed write of
// the output is reported here, once, and is a failure.
int finish(int status)
{
    if (output_error != 0) {
        report("cannot write to standard output: %s", std::strerror(output_error));
        return 1;
    }
    if (output_interrupted) {
        report("output cut: the stop signal came while standard output was blocked");
        return 1;
    }
    return status;
}

const char *plural(long count, const char *word_one, const char *word_more)
{
    return count == 1 ? word_one : word_more;
}

[[gnu::format(printf, 1, 0)]] int usage_error(const char *format, const char *detail = "")
{
    report(format, detail);
    write_whole(STDERR_FILENO, USAGE, std::strlen(USAGE));
    return EXIT_USAGE;
}

// ---- Closed standard streams -----------------------------------------------

// The command's first sockets, where it may have been started with a
// standard stream closed: *sock is moved off a standard stream's number, and
// every closed stream is opened on /dev/null so that no later socket takes
// one (see tool/standard_streams.h). False after a report, *sock closed.
bool keep_off_streams(int *sock)
{
    streams_failure failure = streams_failure::none;
    const int kept = keep_off_standard_streams(*sock, closed_streams::filled, &failure);
    if (kept >= 0) {
        *sock = kept;
        return true;
    }
    *sock = -1;
    if (failure == streams_failure::dev_null) {
        report("cannot open /dev/null for a closed standard stream: %s", std::strerror(errno));
    } else {
        report("cannot move a socket off a closed standard stream: %s", std::strerror(errno));
    }
    return false;
}

// ---- Channels ----------------------------------------------------------------

// Every answer of the controller or a family is read into this, one at a
// time: any dump datagram fits whole.
constexpr size_t ANSWER_BUFFER_SIZE = GENL_DUMP_DATAGRAM_MAX;
alignas(nlmsghdr) uint8_t answer_buffer[ANSWER_BUFFER_SIZE];

// How long the controller or a family may take for each datagram of its
// answer; they answer at once.
constexpr int64_t ANSWER_TIMEOUT_US = 5'000'000;

// Moves both sockets of an open channel off the standard streams (they are
// the command's first); false after a report, the channel closed.
bool keep_channel_off_streams(genl_channel *channel)
{
    if (!keep_off_streams(&channel->sock) || !keep_off_streams(&channel->request_sock)) {
        genl_channel_close(channel);
        return false;
    }
    return true;
}

// Opens a channel to the controller, in none of its groups, over which
// list and check ask it as any caller of the library does: false after a
// report.
bool open_controller(genl_channel *controller)
{
    *controller = GENL_CHANNEL_INIT;
    genl_open_error why{};
    if (genl_channel_open_family(controller, "nlctrl", &why) != 0) {
        char words[256];
        genl_open_error_text(&why, "nlctrl", nullptr, words, sizeof words);
        report("%s", words);
        return false;
    }
    return keep_channel_off_streams(controller);
}

// A bound generic netlink socket on which joins are tried, or -1 after a report.
int open_join_socket()
{
    const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (sock < 0) {
        report("%s failed: %s", genl_open_step_text(GENL_STEP_SOCKET), std::strerror(errno));
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        report("%s failed: %s", genl_open_step_text(GENL_STEP_BIND), std::strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

// Whether a channel's socket may join `group`: tried on `sock` and left again.
int join_error(int sock, uint32_t group)
{
    if (setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        return errno;
    }
    setsockopt(sock, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof group);
    return 0;
}

void add_groups(line_buffer *line, const probe::family_info &family)
{
    if (family.group_count == 0) {
        add(line, "groups none");
        return;
    }
    add(line, "groups ");
    for (uint32_t i = 0; i < family.group_count && i < probe::MAX_LISTED_GROUPS; ++i) {
        const probe::group_info &group = family.groups[i];
        add(line, "%s%s (", i == 0 ? "" : ", ", group.name);
        if (group.has_id) {
            add(line, "%u)", group.id);
        } else {
            add(line, "?)");
        }
    }
    if (family.group_count > probe::MAX_LISTED_GROUPS) {
        add(line, " and %u more", family.group_count - probe::MAX_LISTED_GROUPS);
    }
}

// Why an open or a rejoin of `family` (its group `group`, nullptr: the
// first) failed, in the library's words.
struct open_failure_text {
    char text[256];
};

open_failure_text open_failure(const genl_open_error &why, const char *family, const char *group)
{
    open_failure_text words;
    genl_open_error_text(&why, family, group, words.text, sizeof words.text);
    return words;
}

// The verdict for the group `group` of `asked`, the very open that a listen
// of that group makes: it opens, or the library says why not. The line
// names the group's id, from `family`, when the join was refused.
bool add_named_group_verdict(line_buffer *line, const probe::family_info &family, const char *asked,
                             const char *group)
{
    genl_channel channel = GENL_CHANNEL_INIT;
    genl_open_error why{};
    if (genl_channel_open(&channel, asked, group, &why) == 0) {
        add(line, "; opens, joins %s (%u)\n", channel.group_name, channel.group_id);
        genl_channel_close(&channel);
        return true;
    }
    const probe::group_info *listed = probe::find_group(family, group);
    if (why.step == GENL_STEP_JOIN && listed != nullptr && listed->has_id) {
        add(line, "; refused: joining %s (%u) fails: %s\n", group, listed->id,
            std::strerror(why.error));
    } else {
        add(line, "; refused: %s\n", open_failure(why, asked, group).text);
    }
    return false;
}

// One line for the family of a controller message: what it holds, and
// whether a channel opens. `asked` names the family when it was asked for
// by name (nullptr: the name the message gives). Without `group` the
// verdict is genl_open_channel's, its first group tried on `join_sock`;
// with it, genl_channel_open's for that group. Returns true when a channel
// would open.
bool report_family(const uint8_t *msg, size_t len, const char *asked, int join_sock,
                   const char *group = nullptr)
{
    probe::family_info family;
    probe::read_family_info(msg, len, &family);
    probe::reply_view view;
    probe::view_reply(msg, len, &view);

    line_buffer line{{}, 0, false};
    add(&line, "%s: id %d, reply %u bytes, ", asked != nullptr ? asked : family.name, family.id,
        family.size);
    add_groups(&line, family);
    bool opens = false;
    if (group != nullptr) {
        opens = add_named_group_verdict(&line, family, asked, group);
    } else if (!probe::reply_accepted(view)) {
        char why[160];
        probe::describe_reply_refusal(view, 0, why, sizeof why);
        add(&line, "; refused: %s\n", why);
    } else {
        const probe::group_info first = probe::first_group(view);
        const int error = join_error(join_sock, first.id);
        if (error != 0) {
            add(&line, "; refused: joining %s (%u) fails: %s\n", first.name, first.id,
                std::strerror(error));
        } else {
            add(&line, "; opens, joins %s (%u)\n", first.name, first.id);
            opens = true;
        }
    }
    emit(&line);
    return opens;
}

// What the controller's dump of its families came to, in a report; false
// when it failed.
bool dump_ended_well(const genl_dump &dump, int result)
{
    if (result >= 0) {
        return true;
    }
    if (dump.error == EPROTO) {
        report("the controller's dump holds a malformed message");
    } else if (dump.error == EMSGSIZE) {
        report("a controller datagram exceeds the %d-byte buffer", GENL_DUMP_DATAGRAM_MAX);
    } else {
        report("the controller's dump failed: %s", std::strerror(dump.error));
    }
    return false;
}

int list_families()
{
    genl_channel controller;
    if (!open_controller(&controller)) {
        return 1;
    }
    const int join_sock = open_join_socket();
    if (join_sock < 0) {
        genl_channel_close(&controller);
        return 1;
    }
    uint8_t *buffer = answer_buffer;
    genl_dump dump;
    int families = 0;
    int opening = 0;
    bool done = false;
    if (genl_dump_begin(&dump, &controller, CTRL_CMD_GETFAMILY, nullptr, buffer,
                        ANSWER_BUFFER_SIZE) != 0) {
        report("%s failed: %s", genl_open_step_text(GENL_STEP_SEND), std::strerror(errno));
    } else {
        genl_event event;
        int result;
        while ((result = genl_dump_next(&dump, ANSWER_TIMEOUT_US, nullptr, 0, &event)) == 1) {
            ++families;
            opening += report_family(dump.message, dump.message_len, nullptr, join_sock) ? 1 : 0;
            if (!output_ok()) {
                break; // the rest goes with the channel's socket
            }
        }
        done = result == 0;
        if (output_ok() && dump_ended_well(dump, result)) {
            print_line("%d famil%s, %d open%s a channel\n", families, families == 1 ? "y" : "ies",
                       opening, opening == 1 ? "s" : "");
        }
    }
    close(join_sock);
    genl_channel_close(&controller);
    return done ? 0 : 1;
}

int check_family(const char *name, const char *group)
{
    // The longest name genl_resolve_family's request holds.
    if (std::strlen(name) > probe::MAX_FAMILY_NAME) {
        print_line("%s: refused: the name has %zu characters, at most %zu fit the request (a "
                   "family name has at most %d)\n",
                   name, std::strlen(name), probe::MAX_FAMILY_NAME, GENL_NAMSIZ - 1);
        return 1;
    }
    genl_channel controller;
    if (!open_controller(&controller)) {
        return 1;
    }
    uint8_t *buffer = answer_buffer;
    const genl_attr_out asked{CTRL_ATTR_FAMILY_NAME, static_cast<uint16_t>(std::strlen(name) + 1),
                              name};
    genl_event event;
    int status = 1;
    if (genl_channel_request(&controller, CTRL_CMD_GETFAMILY, &asked, 1, ANSWER_TIMEOUT_US, buffer,
                             ANSWER_BUFFER_SIZE, nullptr, 0, &event) == 0) {
        status = report_family(buffer, event.length, name, controller.request_sock, group) ? 0 : 1;
    } else if (errno == ENOENT || errno == EINVAL) {
        // The controller's refusals of a family request, whatever their size.
        char why[200];
        probe::describe_controller_error(errno, name, why, sizeof why);
        print_line("%s: refused: %s\n", name, why);
    } else {
        report("asking the controller for %s failed: %s", name, std::strerror(errno));
    }
    genl_channel_close(&controller);
    return status;
}

// ---- Policies ------------------------------------------------------------------

// The kernel's policies of `family` for `command` (negative: for all its
// commands), from the controller's policy dump over a channel of its own,
// into *policy; without them (a kernel that has no such dump, a family
// without policies, a failure) *policy knows nothing and nests are shown by
// their flag. Reports nothing.
void fetch_policy(const char *family, int command, probe::family_policy *policy)
{
    probe::clear_policy(policy);
    genl_channel controller = GENL_CHANNEL_INIT;
    genl_open_error why{};
    if (genl_channel_open_family(&controller, "nlctrl", &why) != 0) {
        return;
    }
    alignas(nlmsghdr) uint8_t request[64];
    genl_builder asked;
    genl_builder_init(&asked, request, sizeof request);
    genl_builder_put_string(&asked, CTRL_ATTR_FAMILY_NAME, family);
    if (command >= 0) {
        genl_builder_put_u32(&asked, CTRL_ATTR_OP, static_cast<uint32_t>(command));
    }
    uint8_t *buffer = answer_buffer;
    genl_dump dump;
    int result = -1;
    if (genl_dump_begin(&dump, &controller, CTRL_CMD_GETPOLICY, &asked, buffer,
                        ANSWER_BUFFER_SIZE) == 0) {
        genl_event event;
        while ((result = genl_dump_next(&dump, ANSWER_TIMEOUT_US, nullptr, 0, &event)) == 1) {
            probe::read_policy_message(dump.message, dump.message_len, policy);
        }
    }
    if (result != 0) {
        probe::clear_policy(policy);
    }
    genl_channel_close(&controller);
}

// ---- listen ----------------------------------------------------------------

// What listen was asked for.
struct listen_options {
    const char *family;
    const char *group; // nullptr: the family's first
    bool judge;        // COMMAND and ATTRS given
    int32_t command;
    int32_t attr_count;
    long timeout_ms; // -1: none
    long count;      // 0: no limit
};

void on_stop_signal(int signal)
{
    stop_signal = signal;
}

// SIGINT and SIGTERM end the listen: blocked except inside the waits (for
// the channel, and for standard output to take a line), so that one
// arriving between two waits is not missed, and one arriving while the
// output is blocked ends the listen.
void catch_stop_signals(sigset_t *wait_mask)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, wait_mask);
    sigdelset(wait_mask, SIGINT);
    sigdelset(wait_mask, SIGTERM);
}

// Milliseconds of the monotonic clock, in 64 bits whatever the width of long.
int64_t now_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The line of message `number` of a listen or a dump: `received` bytes at
// `msg` of a datagram of `length` bytes, as probe::format_message shows it.
void add_message(line_buffer *line, long number, const uint8_t *msg, size_t received, size_t length,
                 const probe::family_policy *policy, int dumped_command)
{
    add(line, "message %ld: ", number);
    char text[LINE_MAX_BYTES + 1];
    probe::format_message(msg, received, length, policy, dumped_command, text, sizeof text);
    add(line, "%s", text);
}

// One line for one datagram; returns whether it would be accepted.
bool print_message(long number, const genl_msg &msg, ssize_t datagram, int32_t family_id,
                   const listen_options &options, const probe::family_policy *policy)
{
    const ssize_t received =
        datagram < static_cast<ssize_t>(sizeof msg) ? datagram : static_cast<ssize_t>(sizeof msg);
    line_buffer line{{}, 0, false};
    add_message(&line, number, reinterpret_cast<const uint8_t *>(&msg),
                static_cast<size_t>(received), static_cast<size_t>(datagram), policy, -1);
    bool accepted = false;
    if (options.judge) {
        char why[160];
        accepted = probe::judge_message(msg, datagram, received, family_id, options.command,
                                        options.attr_count, why, sizeof why);
        if (accepted) {
            add(&line, " | accepted");
        } else {
            add(&line, " | refused: %s", why);
        }
    }
    add(&line, "\n");
    emit(&line);
    return accepted;
}

// A deadline for wait_channel that only looks: nothing is waited for.
constexpr int64_t WAIT_NOT = -2;

// Waits for the channel until the deadline (-1: none; WAIT_NOT: no wait) or
// a stop signal: >0 readable, 0 the time-out, <0 a signal or a failure
// (errno).
int wait_channel(int sock, int64_t deadline_ms, const sigset_t &wait_mask)
{
    pollfd ready{sock, POLLIN, 0};
    timespec timeout{};
    const timespec *limit = nullptr;
    if (deadline_ms == WAIT_NOT) {
        limit = &timeout;
    } else if (deadline_ms >= 0) {
        const int64_t left = deadline_ms - now_ms();
        if (left <= 0) {
            return 0;
        }
        // At most INT_MAX milliseconds: the parts fit any time_t and long.
        timeout.tv_sec = static_cast<time_t>(left / 1000);
        timeout.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
        limit = &timeout;
    }
    return ppoll(&ready, 1, limit, &wait_mask);
}

// Whether a rejoin failed because the family is not registered: the channel
// then stays subscribed to the controller, whose notice of its return the
// listen waits for.
bool family_absent(const genl_open_error &why)
{
    return why.step == GENL_STEP_REPLY && why.reason == GENL_REPLY_ERROR && why.error == ENOENT;
}

// What a rejoin came to.
enum class rejoin_outcome { joined, absent, failed };

// What a listen follows: its channel, the group asked for (nullptr: the
// first), and the family's policies, by which its nests are shown.
struct followed {
    genl_channel *channel;
    const char *group;
    probe::family_policy *policy;
};

// Resolves the channel's family again and joins its group; the family's
// policies are asked for again, as a family that came back may be another
// build. `what` starts the line that says it is absent; another failure is
// reported.
rejoin_outcome rejoin(const followed &listen, const char *what, const char *failure_context)
{
    genl_channel *channel = listen.channel;
    genl_open_error why{};
    if (genl_channel_rejoin(channel, &why) == 0) {
        fetch_policy(channel->family_name, -1, listen.policy);
        return rejoin_outcome::joined;
    }
    const open_failure_text words = open_failure(why, channel->family_name, listen.group);
    if (family_absent(why)) {
        print_line("%s: %s is gone: %s; waiting for its return\n", what, channel->family_name,
                   words.text);
        return rejoin_outcome::absent;
    }
    report("cannot follow %s, %s: %s", channel->family_name, failure_context, words.text);
    return rejoin_outcome::failed;
}

// A notice of the controller about the family listened to: one line, and
// after its return the channel rejoins it. Returns false when the rejoin
// failed otherwise than by the family being gone again (after a report).
bool follow_notice(const followed &listen, const genl_event &event)
{
    genl_channel *channel = listen.channel;
    if (event.kind == GENL_EVENT_FAMILY_REMOVED) {
        print_line("notice: %s removed (family %u)\n", channel->family_name, event.family_id);
        return true;
    }
    char context[64];
    std::snprintf(context, sizeof context, "added again as family %u", event.family_id);
    switch (rejoin(listen, "notice", context)) {
    case rejoin_outcome::joined:
        print_line("notice: %s added again: family %u, group %s (%u)\n", channel->family_name,
                   channel->family_id, channel->group_name, channel->group_id);
        return true;
    case rejoin_outcome::absent:
        return true;
    case rejoin_outcome::failed:
        return false;
    }
    return false;
}

// After an overrun, once the socket is read empty: the lost datagrams may
// have held the controller's notices, so the family is resolved and joined
// again whatever happened, and what changed is said. Returns false when the
// rejoin failed otherwise than by the family being gone (after a report).
bool resynchronise(const followed &listen)
{
    genl_channel *channel = listen.channel;
    const uint16_t family_id = channel->family_id;
    const uint32_t group_id = channel->group_id;
    switch (rejoin(listen, "resync", "after an overrun")) {
    case rejoin_outcome::joined:
        if (channel->family_id == family_id && channel->group_id == group_id) {
            print_line("resync: %s unchanged: family %u, group %s (%u)\n", channel->family_name,
                       channel->family_id, channel->group_name, channel->group_id);
        } else {
            print_line("resync: %s changed: family %u -> %u, group %s (%u -> %u)\n",
                       channel->family_name, family_id, channel->family_id, channel->group_name,
                       group_id, channel->group_id);
        }
        return true;
    case rejoin_outcome::absent:
        return true;
    case rejoin_outcome::failed:
        return false;
    }
    return false;
}

// One datagram taken by the listen: its line, and what the library's
// channel makes of it (a notice about this family is followed). Returns
// false when following it failed.
bool show_datagram(genl_channel *channel, const uint8_t *buffer, size_t buffer_size,
                   const genl_event &event, const listen_options &options,
                   probe::family_policy *policy, long *messages, long *accepted)
{
    const size_t received = event.length < buffer_size ? event.length : buffer_size;
    // As genl_receive would take it: the first 276 bytes.
    genl_msg record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, buffer, received < sizeof record ? received : sizeof record);
    ++*messages;
    *accepted += print_message(*messages, record, static_cast<ssize_t>(event.length),
                               channel->family_id, options, policy)
                     ? 1
                     : 0;
    if (event.kind == GENL_EVENT_FAMILY_REMOVED || event.kind == GENL_EVENT_FAMILY_ADDED) {
        return follow_notice({channel, options.group, policy}, event);
    }
    return true;
}

int listen_family(const listen_options &options)
{
    genl_channel channel = GENL_CHANNEL_INIT;
    genl_open_error why{};
    if (genl_channel_open(&channel, options.family, options.group, &why) != 0) {
        report("cannot listen to %s: %s", options.family,
               open_failure(why, options.family, options.group).text);
        return 1;
    }
    // The channel's two sockets are the listen's first descriptors.
    if (!keep_off_streams(&channel.sock) || !keep_off_streams(&channel.request_sock)) {
        genl_channel_close(&channel);
        return 1;
    }
    // Where the family's nests are, for every command it has.
    static probe::family_policy policy;
    fetch_policy(options.family, -1, &policy);
    // Caught before the channel is announced: a signal sent once the line
    // is seen must end the listen, not the process.
    // Static: the writes after the listen (the report of a failed output)
    // still wait under it.
    static sigset_t wait_mask;
    catch_stop_signals(&wait_mask);
    interruptible_mask = &wait_mask;
    // The port id, where a test sender can reach the channel directly.
    sockaddr_nl local{};
    socklen_t local_len = sizeof local;
    getsockname(channel.sock, reinterpret_cast<sockaddr *>(&local), &local_len);
    print_line("listening to %s: family %u, group %s (%u), port %u\n", options.family,
               channel.family_id, channel.group_name, channel.group_id, local.nl_pid);

    const int64_t deadline = options.timeout_ms >= 0 ? now_ms() + options.timeout_ms : -1;
    long messages = 0;
    long accepted = 0;
    int status = 0;
    // After an overrun: the socket is read without waiting until it is empty,
    // then the channel resynchronised.
    bool resync_pending = false;
    const char *ending = nullptr;
    char ending_text[64];
    alignas(nlmsghdr) uint8_t buffer[GENL_REPLY_MAX];
    while (ending == nullptr && output_ok()) {
        if (options.count > 0 && messages >= options.count) {
            std::snprintf(ending_text, sizeof ending_text, "after %ld %s", messages,
                          plural(messages, "message", "messages"));
            ending = ending_text;
            break;
        }
        // While it is read empty after an overrun, the wait does not wait
        // (a stop signal still comes in); once nothing is left, the channel
        // is resynchronised.
        const int ready =
            wait_channel(channel.sock, resync_pending ? WAIT_NOT : deadline, wait_mask);
        if (ready == 0 && resync_pending) {
            resync_pending = false;
            if (!resynchronise({&channel, options.group, &policy})) {
                status = 1;
                ending = "by a failed rejoin";
            }
        } else if (ready == 0) {
            std::snprintf(ending_text, sizeof ending_text, "at the time-out of %ld ms",
                          options.timeout_ms);
            ending = ending_text;
        } else if (ready < 0 && errno == EINTR && stop_signal != 0) {
            ending = stop_signal == SIGINT ? "by SIGINT" : "by SIGTERM";
        } else if (ready < 0 && errno != EINTR) {
            report("waiting for %s failed: %s", options.family, std::strerror(errno));
            status = 1;
            ending = "by a failed wait";
        } else if (ready > 0) {
            // Every datagram, the controller's notices of other families
            // among them, with its whole length, however much the buffer takes.
            genl_event event;
            genl_receive_info info{sizeof info, GENL_RECEIVE_ALL_NOTICES, 0, 0, 0, 0, 0};
            const int kind = genl_channel_receive_from(&channel, 0, buffer, sizeof buffer, nullptr,
                                                       0, &event, &info);
            if (kind == GENL_EVENT_OVERRUN) {
                print_line("overrun: the channel lost messages (%s)\n", std::strerror(ENOBUFS));
                resync_pending = true;
            } else if (kind == GENL_EVENT_FAILED) {
                if (errno != EAGAIN && errno != EINTR) {
                    report("receiving from %s failed: %s", options.family, std::strerror(errno));
                    status = 1;
                    ending = "by a failed receive";
                }
            } else if (kind != GENL_EVENT_TIMEOUT &&
                       !show_datagram(&channel, buffer, sizeof buffer, event, options, &policy,
                                      &messages, &accepted)) {
                status = 1;
                ending = "by a failed rejoin";
            }
        }
        if (ending == nullptr && stop_signal != 0) {
            ending = stop_signal == SIGINT ? "by SIGINT" : "by SIGTERM";
        }
    }
    genl_channel_close(&channel);
    if (options.count > 0 && messages < options.count && status == 0) {
        status = 1; // the messages asked for did not come
    }
    if (ending == nullptr) {
        return status; // the output failed: nothing more to write
    }
    if (options.judge) {
        print_line("listen %s: %ld %s, %ld accepted, %ld refused; ended %s\n", options.family,
                   messages, plural(messages, "message", "messages"), accepted, messages - accepted,
                   ending);
    } else {
        print_line("listen %s: %ld %s; ended %s\n", options.family, messages,
                   plural(messages, "message", "messages"), ending);
    }
    return status;
}

// ---- dump ------------------------------------------------------------------

int dump_family(const char *family, uint8_t command)
{
    genl_channel channel = GENL_CHANNEL_INIT;
    genl_open_error why{};
    if (genl_channel_open_family(&channel, family, &why) != 0) {
        report("cannot dump %s: %s", family, open_failure(why, family, nullptr).text);
        return 1;
    }
    if (!keep_channel_off_streams(&channel)) {
        return 1;
    }
    static probe::family_policy policy;
    fetch_policy(family, command, &policy);
    uint8_t *buffer = answer_buffer;
    genl_dump dump;
    long messages = 0;
    int result = -1;
    if (genl_dump_begin(&dump, &channel, command, nullptr, buffer, ANSWER_BUFFER_SIZE) != 0) {
        report("dump %s %u: sending the request failed: %s", family, command, std::strerror(errno));
    } else {
        genl_event event;
        while ((result = genl_dump_next(&dump, ANSWER_TIMEOUT_US, nullptr, 0, &event)) == 1) {
            line_buffer line{{}, 0, false};
            add_message(&line, ++messages, dump.message, dump.message_len, dump.message_len,
                        &policy, command);
            add(&line, "\n");
            if (!emit(&line)) {
                break; // the rest goes with the channel's socket
            }
        }
        if (result < 0) {
            report("dump %s %u failed: %s", family, command, std::strerror(dump.error));
        }
    }
    genl_channel_close(&channel);
    if (result != 0) {
        return 1;
    }
    if (dump.interrupted != 0) {
        print_line("dump %s %u: %ld %s; interrupted: the family changed meanwhile, so the dump may "
                   "be inconsistent (NLM_F_DUMP_INTR)\n",
                   family, command, messages, plural(messages, "message", "messages"));
        return 1;
    }
    print_line("dump %s %u: %ld %s\n", family, command, messages,
               plural(messages, "message", "messages"));
    return 0;
}

// ---- Arguments -------------------------------------------------------------

// A number argument within [low, high], or false.
bool number_argument(const char *text, long low, long high, long *value)
{
    return parse_long(text, 10, value) == 0 && *value >= low && *value <= high;
}

bool is_option(const char *arg)
{
    return arg[0] == '-' && arg[1] != '\0';
}

// "-", which commands take for standard input; no family is named so, and
// none of these commands reads its input.
bool stands_for_standard_input(const char *arg)
{
    return std::strcmp(arg, "-") == 0;
}

// Takes `--group NAME` at argv[*i] into *group, once. Returns 0 when it was
// taken (*i then at NAME), -1 when argv[*i] is not --group, or the usage
// error's status.
int group_option(int argc, char **argv, int *i, const char **group)
{
    if (std::strcmp(argv[*i], "--group") != 0) {
        return -1;
    }
    if (*i + 1 >= argc) {
        return usage_error("--group takes a group NAME");
    }
    if (*group != nullptr) {
        return usage_error("--group is given twice: one group is joined");
    }
    if (argv[*i + 1][0] == '\0') {
        return usage_error("--group: NAME is empty");
    }
    *group = argv[++*i];
    return 0;
}

int listen_command(int argc, char **argv)
{
    listen_options options{nullptr, nullptr, false, 0, 0, -1, 0};
    const char *positional[3];
    int positional_count = 0;
    for (int i = 0; i < argc; ++i) {
        const bool timeout = std::strcmp(argv[i], "--timeout-ms") == 0;
        const bool count = std::strcmp(argv[i], "--count") == 0;
        const int group = group_option(argc, argv, &i, &options.group);
        if (group > 0) {
            return group;
        }
        if (group == 0) {
            continue;
        }
        if (timeout || count) {
            long value = 0;
            if (i + 1 >= argc || !number_argument(argv[i + 1], timeout ? 0 : 1, INT_MAX, &value)) {
                return usage_error(timeout
                                       ? "--timeout-ms takes a number of milliseconds, 0 or more"
                                       : "--count takes a number of messages, 1 or more");
            }
            (timeout ? options.timeout_ms : options.count) = value;
            ++i;
        } else if (is_option(argv[i])) {
            return usage_error("unknown option %s", argv[i]);
        } else if (positional_count == 3) {
            return usage_error("too many arguments for listen: %s", argv[i]);
        } else {
            positional[positional_count++] = argv[i];
        }
    }
    if (positional_count == 0) {
        return usage_error("listen: FAMILY is missing");
    }
    if (positional_count == 2) {
        return usage_error("listen: ATTRS is missing after COMMAND");
    }
    options.family = positional[0];
    if (options.family[0] == '\0') {
        return usage_error("listen: FAMILY is empty");
    }
    if (stands_for_standard_input(options.family)) {
        return usage_error("listen: - is no FAMILY (nothing is read from standard input)");
    }
    if (positional_count == 3) {
        long command = 0;
        long attr_count = 0;
        if (!number_argument(positional[1], 0, UINT8_MAX, &command)) {
            return usage_error("COMMAND is a number from 0 to 255, not %s", positional[1]);
        }
        if (!number_argument(positional[2], 0, probe::MAX_JUDGED_ATTRS, &attr_count)) {
            return usage_error("ATTRS is a number from 0 to 64, not %s", positional[2]);
        }
        options.judge = true;
        options.command = static_cast<int32_t>(command);
        options.attr_count = static_cast<int32_t>(attr_count);
    }
    return listen_family(options);
}

int check_command(int argc, char **argv)
{
    const char *family = nullptr;
    const char *group = nullptr;
    for (int i = 0; i < argc; ++i) {
        const int taken = group_option(argc, argv, &i, &group);
        if (taken > 0) {
            return taken;
        }
        if (taken == 0) {
            continue;
        }
        if (is_option(argv[i])) {
            return usage_error("unknown option %s", argv[i]);
        }
        if (family != nullptr) {
            return usage_error("check takes one FAMILY, not also %s", argv[i]);
        }
        family = argv[i];
    }
    if (family == nullptr) {
        return usage_error("check: FAMILY is missing");
    }
    if (family[0] == '\0') {
        return usage_error("check: FAMILY is empty");
    }
    if (stands_for_standard_input(family)) {
        return usage_error("check: - is no FAMILY (nothing is read from standard input)");
    }
    return check_family(family, group);
}

int dump_command(int argc, char **argv)
{
    const char *positional[2];
    int positional_count = 0;
    for (int i = 0; i < argc; ++i) {
        if (is_option(argv[i])) {
            return usage_error("unknown option %s", argv[i]);
        }
        if (positional_count == 2) {
            return usage_error("too many arguments for dump: %s", argv[i]);
        }
        positional[positional_count++] = argv[i];
    }
    if (positional_count == 0) {
        return usage_error("dump: FAMILY is missing");
    }
    if (positional[0][0] == '\0') {
        return usage_error("dump: FAMILY is empty");
    }
    if (stands_for_standard_input(positional[0])) {
        return usage_error("dump: - is no FAMILY (nothing is read from standard input)");
    }
    if (positional_count == 1) {
        return usage_error("dump: COMMAND is missing");
    }
    long command = 0;
    if (!number_argument(positional[1], 0, UINT8_MAX, &command)) {
        return usage_error("COMMAND is a number from 0 to 255, not %s", positional[1]);
    }
    return dump_family(positional[0], static_cast<uint8_t>(command));
}

int run(int argc, char **argv)
{
    if (argc < 2) {
        return usage_error("no command");
    }
    const char *command = argv[1];
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
        if (argc > 2) {
            return usage_error("%s takes no arguments", command);
        }
        print_line("%s%s", USAGE, HELP);
        return 0;
    }
    if (std::strcmp(command, "list") == 0) {
        if (argc > 2) {
            return usage_error("list takes no arguments, not %s", argv[2]);
        }
        return list_families();
    }
    if (std::strcmp(command, "check") == 0) {
        return check_command(argc - 2, argv + 2);
    }
    if (std::strcmp(command, "listen") == 0) {
        return listen_command(argc - 2, argv + 2);
    }
    if (std::strcmp(command, "dump") == 0) {
        return dump_command(argc - 2, argv + 2);
    }
    return usage_error(is_option(command) ? "unknown option %s" : "unknown command %s", command);
}

} // namespace

int main(int argc, char **argv)
{
    return finish(run(argc, argv));
}
