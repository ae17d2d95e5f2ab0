// beeperkit-genl: says, for the generic netlink families of the running
// kernel, whether and why genl_open_channel can open them, and shows a
// driver's messages as genl_receive sees them.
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
#include "genl/internal/builder.h"
#include "genl/internal/channel_io.h"
#include "genl/internal/channel_parse.h"
#include "genl/internal/dump.h"
#include "genl/internal/genl_message.h"
#include "genl/internal/io.h"
#include "tool/genl_probe.h"
#include "tool/standard_streams.h"
#include "util/parse.h"

namespace {

constexpr const char *PROGRAM = "beeperkit-genl";

// A controller answer is read whole into this.
constexpr size_t DATAGRAM_BUFFER_SIZE = genl::DUMP_DATAGRAM_MAX;

constexpr const char *USAGE = "usage: beeperkit-genl list\n"
                              "       beeperkit-genl check FAMILY\n"
                              "       beeperkit-genl listen FAMILY [COMMAND ATTRS] "
                              "[--timeout-ms N] [--count N]\n"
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
    "    --timeout-ms N  stop after N milliseconds\n"
    "    --count N       stop after N messages\n"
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

// ---- The controller --------------------------------------------------------

// The controller is asked over the library's own request path: a socket
// opened as its channels open theirs, and a request sent and answered as
// genl_channel_request's are.
struct controller_link {
    int sock;      // bound, close-on-exec, in no group
    uint32_t port; // its port id: answers are matched by it
};

// How long the controller may take to answer; it answers at once.
constexpr int64_t CONTROLLER_TIMEOUT_US = 5'000'000;

// Opens the link, or returns false after a report.
bool open_controller(controller_link *link)
{
    link->port = 0;
    genl_open_step step = GENL_STEP_NONE;
    link->sock = genl::open_bound_socket(SOCK_CLOEXEC, &step);
    if (link->sock < 0) {
        report("%s failed: %s", genl_open_step_text(step), std::strerror(errno));
        return false;
    }
    // The first socket of list and check.
    if (!keep_off_streams(&link->sock)) {
        return false;
    }
    sockaddr_nl local = genl::netlink_kernel_address();
    socklen_t local_len = sizeof local;
    if (getsockname(link->sock, reinterpret_cast<sockaddr *>(&local), &local_len) != 0) {
        report("%s failed: %s", genl_open_step_text(GENL_STEP_BIND), std::strerror(errno));
        genl::close_keeping_errno(link->sock);
        return false;
    }
    link->port = local.nl_pid;
    return true;
}

void close_controller(controller_link *link)
{
    genl::close_keeping_errno(link->sock);
}

// What the controller answered a request.
enum class controller_answer { reply, error, failed };

// Sends the request of `len` bytes in `buffer` (its sequence number `seq`)
// and takes the first datagram of its answer there: `reply` with its whole
// length in *length, `error` with the controller's error in *error, or
// `failed` after a report.
controller_answer ask_controller(controller_link *link, uint32_t seq, uint8_t *buffer, size_t size,
                                 uint32_t len, size_t *length, int *error)
{
    genl::answer answer;
    switch (genl::exchange(link->sock, link->port, seq, false, buffer, size, len,
                           CONTROLLER_TIMEOUT_US, &answer)) {
    case genl::exchange_result::answered:
        *length = answer.length;
        return controller_answer::reply;
    case genl::exchange_result::error_answer:
        *error = errno;
        return controller_answer::error;
    case genl::exchange_result::send_failed:
        report("%s failed: %s", genl_open_step_text(GENL_STEP_SEND), std::strerror(errno));
        return controller_answer::failed;
    case genl::exchange_result::receive_failed:
        report("%s failed: %s", genl_open_step_text(GENL_STEP_RECEIVE), std::strerror(errno));
        return controller_answer::failed;
    case genl::exchange_result::too_large:
        report("the controller's answer exceeds the %zu-byte buffer", size);
        return controller_answer::failed;
    }
    return controller_answer::failed;
}

// Whether a channel's socket may join `group`: tried on `sock` and left again.
int join_error(int sock, uint32_t group)
{
    if (genl::set_membership(sock, NETLINK_ADD_MEMBERSHIP, group) != 0) {
        return errno;
    }
    genl::set_membership(sock, NETLINK_DROP_MEMBERSHIP, group);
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

// One line for the family of a controller message: what it holds, and
// whether a channel opens. `asked` names the family when it was asked for
// by name (nullptr: the name the message gives). `join_sock` tries the
// group. Returns true when a channel would open.
bool report_family(const uint8_t *msg, size_t len, const char *asked, int join_sock)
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
    if (view.check.verdict != genl::reply_verdict::accepted) {
        char why[160];
        probe::describe_reply_refusal(view, 0, why, sizeof why);
        add(&line, "; refused: %s\n", why);
    } else {
        const char *group = reinterpret_cast<const char *>(view.bytes) + view.parsed.name_offset;
        const int error = join_error(join_sock, view.parsed.group_id);
        if (error != 0) {
            add(&line, "; refused: joining %s (%u) fails: %s\n", group, view.parsed.group_id,
                std::strerror(error));
        } else {
            add(&line, "; opens, joins %s (%u)\n", group, view.parsed.group_id);
            opens = true;
        }
    }
    emit(&line);
    return opens;
}

// The tally of a dump's families, and where their groups are tried.
struct dump_tally {
    int join_sock;
    int families;
    int opening;
};

// One family of the dump judged on its line; false once the output failed.
bool judge_dump_family(const uint8_t *msg, size_t len, void *context)
{
    auto *tally = static_cast<dump_tally *>(context);
    ++tally->families;
    tally->opening += report_family(msg, len, nullptr, tally->join_sock) ? 1 : 0;
    return output_ok();
}

// Judges each family of one datagram of the controller's dump. Returns 1
// when the dump is done, -1 when it failed (after a report), else 0.
int report_dump_part(const uint8_t *buffer, size_t received, dump_tally *tally)
{
    int error = 0;
    switch (genl::walk_dump_datagram(buffer, received, judge_dump_family, tally, &error)) {
    case genl::dump_part::more:
        return 0;
    case genl::dump_part::done:
        return 1;
    case genl::dump_part::refused:
        report("the controller refused the dump: %s", std::strerror(error));
        return -1;
    case genl::dump_part::malformed:
        report("the controller's dump holds a malformed message");
        return -1;
    case genl::dump_part::stopped:
        return -1;
    }
    return -1;
}

// The next datagram of the dump whole in `buffer`: its length, or -1 after
// a report.
ssize_t receive_dump_part(int sock, uint8_t *buffer, size_t size)
{
    size_t whole = 0;
    const ssize_t received = genl::receive_dump_datagram(sock, buffer, size, &whole);
    if (received == -1) {
        report("%s failed: %s", genl_open_step_text(GENL_STEP_RECEIVE), std::strerror(errno));
    } else if (received < 0) {
        report("a controller datagram of %zu bytes exceeds the %zu-byte buffer", whole, size);
    }
    return received;
}

int list_families()
{
    controller_link link;
    if (!open_controller(&link)) {
        return 1;
    }
    genl_open_step step = GENL_STEP_NONE;
    const int join_sock = genl::open_bound_socket(SOCK_CLOEXEC, &step);
    if (join_sock < 0) {
        report("%s failed: %s", genl_open_step_text(step), std::strerror(errno));
        close_controller(&link);
        return 1;
    }
    alignas(nlmsghdr) uint8_t buffer[genl::DUMP_DATAGRAM_MAX];
    constexpr uint32_t seq = 1;
    const uint32_t len = genl::build_request(buffer, sizeof buffer, GENL_ID_CTRL,
                                             CTRL_CMD_GETFAMILY, seq, false, nullptr, 0);
    nlmsghdr request;
    std::memcpy(&request, buffer, sizeof request);
    request.nlmsg_flags |= NLM_F_DUMP;
    std::memcpy(buffer, &request, sizeof request);

    dump_tally tally{join_sock, 0, 0};
    size_t length = 0;
    int error = 0;
    int done = -1;
    switch (ask_controller(&link, seq, buffer, sizeof buffer, len, &length, &error)) {
    case controller_answer::reply:
        done = report_dump_part(buffer, length, &tally);
        break;
    case controller_answer::error:
        report("the controller refused the dump: %s", std::strerror(error));
        break;
    case controller_answer::failed:
        break;
    }
    while (done == 0) {
        const ssize_t received = receive_dump_part(link.sock, buffer, sizeof buffer);
        done = received < 0 ? -1 : report_dump_part(buffer, static_cast<size_t>(received), &tally);
    }
    if (done == 1) {
        print_line("%d famil%s, %d open%s a channel\n", tally.families,
                   tally.families == 1 ? "y" : "ies", tally.opening, tally.opening == 1 ? "s" : "");
    }
    genl::close_keeping_errno(join_sock);
    close_controller(&link);
    return done == 1 ? 0 : 1;
}

int check_family(const char *name)
{
    genl_msg request;
    // The very request of genl_resolve_family.
    if (genl::build_family_request(&request, name, static_cast<uint32_t>(getpid())) == 0) {
        print_line("%s: refused: the name has %zu characters, at most %zu fit the request (a "
                   "family name has at most %d)\n",
                   name, std::strlen(name), genl::MAX_FAMILY_NAME, GENL_NAMSIZ - 1);
        return 1;
    }
    controller_link link;
    if (!open_controller(&link)) {
        return 1;
    }
    alignas(nlmsghdr) uint8_t buffer[DATAGRAM_BUFFER_SIZE];
    std::memcpy(buffer, &request, request.hdr.nlmsg_len);
    size_t length = 0;
    int error = 0;
    int status = 1;
    switch (ask_controller(&link, request.hdr.nlmsg_seq, buffer, sizeof buffer,
                           request.hdr.nlmsg_len, &length, &error)) {
    case controller_answer::reply:
        status = report_family(buffer, length, name, link.sock) ? 0 : 1;
        break;
    case controller_answer::error: {
        // The controller's answer, whatever its size.
        char why[200];
        probe::describe_controller_error(error, name, why, sizeof why);
        print_line("%s: refused: %s\n", name, why);
        break;
    }
    case controller_answer::failed:
        break;
    }
    close_controller(&link);
    return status;
}

// ---- listen ----------------------------------------------------------------

// What listen was asked for.
struct listen_options {
    const char *family;
    bool judge; // COMMAND and ATTRS given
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

void add_attributes(line_buffer *line, const genl_msg &msg, ssize_t received)
{
    genl::attr_walk walk = probe::received_walk(msg, received);
    genl::attr_ref attr;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&msg);
    for (int position = 0;; ++position) {
        const genl::walk_result step = genl::walk_next(msg, &walk, &attr);
        if (step == genl::walk_result::end) {
            return;
        }
        if (step == genl::walk_result::malformed) {
            add(line, " | %d: malformed", position);
            return;
        }
        const uint8_t *payload = bytes + attr.offset + genl::ATTR_HEADER_SIZE;
        const size_t payload_len = attr.len - genl::ATTR_HEADER_SIZE;
        add(line, " | %d: type %u len %zu", position, attr.type, payload_len);
        if (payload_len > 0) {
            add(line, " hex");
        }
        for (size_t i = 0; i < payload_len; ++i) {
            add(line, " %02x", payload[i]);
        }
        uint64_t number;
        if (probe::payload_number(payload, payload_len, &number)) {
            add(line, " = %llu", static_cast<unsigned long long>(number));
            const int64_t signed_number = probe::signed_reading(number, payload_len);
            if (signed_number < 0) {
                add(line, " (signed %lld)", static_cast<long long>(signed_number));
            }
        }
    }
}

// One line for one datagram; returns whether it would be accepted.
bool print_message(long number, const genl_msg &msg, ssize_t datagram, int32_t family_id,
                   const listen_options &options)
{
    const ssize_t received =
        datagram < static_cast<ssize_t>(sizeof msg) ? datagram : static_cast<ssize_t>(sizeof msg);
    line_buffer line{{}, 0, false};
    add(&line, "message %ld: %zd bytes", number, datagram);
    if (received < static_cast<ssize_t>(genl::NETLINK_HEADER_SIZE)) {
        add(&line, ", shorter than a netlink header");
    } else {
        add(&line, ", family %u", msg.hdr.nlmsg_type);
        if (received > static_cast<ssize_t>(genl::NETLINK_HEADER_SIZE)) {
            add(&line, ", command %u", msg.genl.cmd);
        }
        const int count = probe::count_attributes(msg, received);
        if (count >= 0) {
            add(&line, ", %d attribute%s", count, count == 1 ? "" : "s");
        } else {
            add(&line, ", malformed attributes");
        }
        add_attributes(&line, msg, received);
    }
    bool accepted = false;
    if (options.judge) {
        genl::attr_ref spans[genl::MAX_ATTRS];
        const genl::message_check check = genl::check_driver_message(
            msg, received, family_id, options.command, options.attr_count, spans);
        accepted = check.verdict == genl::message_verdict::accepted;
        char why[160];
        probe::describe_message_refusal(check, msg, datagram, received, family_id, options.command,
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

const char *plural(long count, const char *word_one, const char *word_more)
{
    return count == 1 ? word_one : word_more;
}

// Why an open or a rejoin of `family` failed, in the library's words.
struct open_failure_text {
    char text[256];
};

open_failure_text open_failure(const genl_open_error &why, const char *family)
{
    open_failure_text words;
    genl_open_error_text(&why, family, nullptr, words.text, sizeof words.text);
    return words;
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

// Resolves the channel's family again and joins its group. `what` starts
// the line that says it is absent; another failure is reported.
rejoin_outcome rejoin(genl_channel *channel, const char *what, const char *failure_context)
{
    genl_open_error why{};
    if (genl_channel_rejoin(channel, &why) == 0) {
        return rejoin_outcome::joined;
    }
    const open_failure_text words = open_failure(why, channel->family_name);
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
bool follow_notice(genl_channel *channel, const genl_event &event)
{
    if (event.kind == GENL_EVENT_FAMILY_REMOVED) {
        print_line("notice: %s removed (family %u)\n", channel->family_name, event.family_id);
        return true;
    }
    char context[64];
    std::snprintf(context, sizeof context, "added again as family %u", event.family_id);
    switch (rejoin(channel, "notice", context)) {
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
bool resynchronise(genl_channel *channel)
{
    const uint16_t family_id = channel->family_id;
    const uint32_t group_id = channel->group_id;
    switch (rejoin(channel, "resync", "after an overrun")) {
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
                   ssize_t datagram, const listen_options &options, long *messages, long *accepted)
{
    const size_t received =
        static_cast<size_t>(datagram) < buffer_size ? static_cast<size_t>(datagram) : buffer_size;
    // As genl_receive would take it: the first 276 bytes.
    genl_msg record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, buffer, received < sizeof record ? received : sizeof record);
    ++*messages;
    *accepted += print_message(*messages, record, datagram, channel->family_id, options) ? 1 : 0;
    genl_event event;
    const genl::channel_view view{channel->family_id, channel->family_name};
    const genl::datagram_use use =
        genl::read_datagram(buffer, static_cast<ssize_t>(received), static_cast<size_t>(datagram),
                            buffer_size, view, nullptr, 0, &event);
    if (use == genl::datagram_use::event &&
        (event.kind == GENL_EVENT_FAMILY_REMOVED || event.kind == GENL_EVENT_FAMILY_ADDED)) {
        return follow_notice(channel, event);
    }
    return true;
}

int listen_family(const listen_options &options)
{
    genl_channel channel = GENL_CHANNEL_INIT;
    genl_open_error why{};
    if (genl_channel_open(&channel, options.family, nullptr, &why) != 0) {
        report("cannot listen to %s: %s", options.family, open_failure(why, options.family).text);
        return 1;
    }
    // The channel's two sockets are the listen's first descriptors.
    if (!keep_off_streams(&channel.sock) || !keep_off_streams(&channel.request_sock)) {
        genl_channel_close(&channel);
        return 1;
    }
    // Caught before the channel is announced: a signal sent once the line
    // is seen must end the listen, not the process.
    // Static: the writes after the listen (the report of a failed output)
    // still wait under it.
    static sigset_t wait_mask;
    catch_stop_signals(&wait_mask);
    interruptible_mask = &wait_mask;
    // The port id, where a test sender can reach the channel directly.
    sockaddr_nl local = genl::netlink_kernel_address();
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
            if (!resynchronise(&channel)) {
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
            // MSG_TRUNC: the datagram's whole length, however much of it the buffer takes.
            const ssize_t datagram =
                recv(channel.sock, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT);
            if (datagram >= 0) {
                if (!show_datagram(&channel, buffer, sizeof buffer, datagram, options, &messages,
                                   &accepted)) {
                    status = 1;
                    ending = "by a failed rejoin";
                }
            } else if (errno == ENOBUFS) {
                print_line("overrun: the channel lost messages (%s)\n", std::strerror(errno));
                resync_pending = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                report("receiving from %s failed: %s", options.family, std::strerror(errno));
                status = 1;
                ending = "by a failed receive";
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

int listen_command(int argc, char **argv)
{
    listen_options options{nullptr, false, 0, 0, -1, 0};
    const char *positional[3];
    int positional_count = 0;
    for (int i = 0; i < argc; ++i) {
        const bool timeout = std::strcmp(argv[i], "--timeout-ms") == 0;
        const bool count = std::strcmp(argv[i], "--count") == 0;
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
        if (!number_argument(positional[2], 0, genl::MAX_ATTRS, &attr_count)) {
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
    if (argc == 0) {
        return usage_error("check: FAMILY is missing");
    }
    if (is_option(argv[0])) {
        return usage_error("unknown option %s", argv[0]);
    }
    if (argc > 1) {
        return usage_error("check takes one FAMILY, not also %s", argv[1]);
    }
    if (argv[0][0] == '\0') {
        return usage_error("check: FAMILY is empty");
    }
    if (stands_for_standard_input(argv[0])) {
        return usage_error("check: - is no FAMILY (nothing is read from standard input)");
    }
    return check_family(argv[0]);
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
    return usage_error(is_option(command) ? "unknown option %s" : "unknown command %s", command);
}

} // namespace

int main(int argc, char **argv)
{
    return finish(run(argc, argv));
}
