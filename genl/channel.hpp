// C++17 and later over genl/channel.h: a channel that owns its two sockets
// and closes them itself, time-outs as std::chrono durations, and typed reads
// of a message's attributes that give an empty std::optional when the payload
// is absent or not exactly the type's size.
//
// Nothing here throws, allocates or needs RTTI; every buffer is a
// beeperkit::message the caller owns (on its stack, typically).
#ifndef BEEPERKIT_GENL_CHANNEL_HPP
#define BEEPERKIT_GENL_CHANNEL_HPP

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <ratio>
#include <string_view>
#include <type_traits>

#include "genl/channel.h"

namespace beeperkit {

// Waits for as long as it takes: the time-out of genl_channel_receive's -1.
struct forever_t {
    explicit constexpr forever_t() = default;
};
inline constexpr forever_t forever{};

namespace detail {

constexpr intmax_t gcd(intmax_t a, intmax_t b) noexcept
{
    while (b != 0) {
        const intmax_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// floor(r * n / d) and whether a remainder is left, for r < d, in 64-bit
// steps that cannot overflow (the product may need 126 bits): binary long
// division over the bits of n.
struct quotient {
    uint64_t q;
    bool inexact;
};
constexpr quotient mul_div(uint64_t r, uint64_t n, uint64_t d) noexcept
{
    uint64_t q = 0;
    uint64_t rem = 0; // always below d, which is below 2^63
    for (int bit = 63; bit >= 0; --bit) {
        q <<= 1;
        rem <<= 1;
        if (rem >= d) {
            rem -= d;
            ++q;
        }
        if ((n >> bit) & 1u) {
            rem += r;
            if (rem >= d) {
                rem -= d;
                ++q;
            }
        }
    }
    return {q, rem != 0};
}

// A positive integral count of Num/Den seconds in microseconds, rounded up;
// -1 above INT64_MAX. The count is widened first: nothing is computed in
// the caller's own type, whose range may be 16 or 32 bits.
template <intmax_t Num, intmax_t Den> constexpr int64_t integral_us(uint64_t count) noexcept
{
    constexpr intmax_t micro = 1'000'000;
    constexpr intmax_t g = gcd(micro, Den);
    constexpr intmax_t scale = micro / g; // microseconds per Num/(Den/g) second
    constexpr intmax_t den = Den / g;
    constexpr uint64_t longest = static_cast<uint64_t>(INT64_MAX);
    // One count alone would be more microseconds than 64 bits hold.
    if constexpr (Num > INTMAX_MAX / scale) {
        return -1;
    } else {
        constexpr uint64_t num = static_cast<uint64_t>(Num * scale);
        constexpr uint64_t d = static_cast<uint64_t>(den);
        // count * num / d = q * num + r * num / d, with q = count / d and r = count % d.
        const uint64_t q = count / d;
        const uint64_t r = count % d;
        if (q > longest / num) {
            return -1;
        }
        const quotient part = mul_div(r, num, d);
        const uint64_t fraction = part.q + (part.inexact ? 1u : 0u);
        if (q * num > longest - fraction) {
            return -1;
        }
        return static_cast<int64_t>(q * num + fraction);
    }
}

// A positive floating count of Num/Den seconds in microseconds, rounded up;
// -1 at 2^63 microseconds or more, and for infinity. Worked in long double,
// where a comparison with 2^63 (which it holds exactly) is exact, so that
// no conversion to int64_t is ever out of range.
template <intmax_t Num, intmax_t Den> constexpr int64_t floating_us(long double count) noexcept
{
    constexpr long double two_63 = 9223372036854775808.0L;
    constexpr long double per_count =
        static_cast<long double>(Num) * 1'000'000.0L / static_cast<long double>(Den);
    // Far past the bound the product is not even made: it could overflow.
    if (!(count < 2.0L * (two_63 / per_count))) {
        return -1;
    }
    const long double us = count * per_count;
    if (!(us < two_63)) {
        return -1;
    }
    const auto whole = static_cast<int64_t>(us); // below 2^63: in range
    return static_cast<long double>(whole) < us && whole < INT64_MAX ? whole + 1 : whole;
}

} // namespace detail

// A time-out in the microseconds genl_channel.h takes, for a duration of any
// count type (integral of up to 64 bits, or floating) and any period, exact:
// rounded up, so that any wait above zero waits; zero or less asks without
// waiting (a deadline already passed, where the C functions would wait for
// ever on a negative count); too long for 64-bit microseconds waits for ever
// (-1), as does beeperkit::forever. A NaN does not wait, like zero: only a
// time above zero waits, and a computation gone wrong must not hang its
// caller where it can see a time-out and go on.
template <class Rep, class Period>
constexpr int64_t timeout_us(std::chrono::duration<Rep, Period> timeout) noexcept
{
    using period = typename Period::type;
    const Rep count = timeout.count();
    if constexpr (std::chrono::treat_as_floating_point<Rep>::value) {
        if (!(count > Rep(0))) {
            return 0; // zero, negative or NaN
        }
        return detail::floating_us<period::num, period::den>(static_cast<long double>(count));
    } else {
        static_assert(std::numeric_limits<Rep>::is_integer &&
                          std::numeric_limits<Rep>::digits <= 64,
                      "a count of an integral type of at most 64 bits, or a floating one");
        if (!(count > Rep(0))) {
            return 0;
        }
        return detail::integral_us<period::num, period::den>(static_cast<uint64_t>(count));
    }
}
constexpr int64_t timeout_us(forever_t) noexcept
{
    return -1;
}

class attribute_range;
template <std::size_t N> class nest_table;

// One attribute of a received message: a view into the message's buffer,
// valid while that message is neither received into again nor gone.
class attribute {
public:
    constexpr attribute() noexcept = default;
    constexpr explicit attribute(genl_attr raw) noexcept : raw_(raw) {}

    // Whether the message had an attribute of this type.
    constexpr bool present() const noexcept { return raw_.data != nullptr; }
    constexpr const uint8_t *data() const noexcept { return raw_.data; }
    // The payload's length, header and padding excluded (0 when absent).
    constexpr std::size_t size() const noexcept { return raw_.data != nullptr ? raw_.len : 0; }
    constexpr const genl_attr &raw() const noexcept { return raw_; }

    // The value when the payload is exactly the type's size; empty otherwise.
    std::optional<uint8_t> u8() const noexcept { return read<uint8_t>(genl_attr_u8); }
    std::optional<uint16_t> u16() const noexcept { return read<uint16_t>(genl_attr_u16); }
    std::optional<uint32_t> u32() const noexcept { return read<uint32_t>(genl_attr_u32); }
    std::optional<uint64_t> u64() const noexcept { return read<uint64_t>(genl_attr_u64); }
    std::optional<int32_t> s32() const noexcept { return read<int32_t>(genl_attr_s32); }
    std::optional<int64_t> s64() const noexcept { return read<int64_t>(genl_attr_s64); }
    // A zero-terminated string held whole by the payload, without its zero; empty otherwise.
    std::optional<std::string_view> string() const noexcept
    {
        const char *text = genl_attr_string(&raw_);
        if (text == nullptr) {
            return std::nullopt;
        }
        return std::string_view(text);
    }

    // The attributes of the payload in order, every one (repeated types
    // included), as a nest holds them: `for (auto a : msg.attr(X).nested())`.
    // Empty when absent; see attribute_range for a malformed one.
    attribute_range nested() const noexcept;
    // The payload read by type as a nest, for types below N: `.nest<4>().attr(1)`.
    template <std::size_t N> nest_table<N> nest() const noexcept;

private:
    template <class T> std::optional<T> read(int (*reader)(const genl_attr *, T *)) const noexcept
    {
        T value{};
        if (reader(&raw_, &value) != 0) {
            return std::nullopt;
        }
        return value;
    }

    genl_attr raw_{nullptr, 0};
};

// One attribute as a range yields it: its payload, its type (flag bits
// masked off) and those flag bits as sent.
class attribute_entry : public attribute {
public:
    constexpr attribute_entry() noexcept = default;
    constexpr explicit attribute_entry(const genl_attr_entry &raw) noexcept
        : attribute(raw.payload), type_(raw.type), flags_(raw.flags)
    {
    }

    constexpr uint16_t type() const noexcept { return type_; }
    constexpr uint16_t flags() const noexcept { return flags_; }
    // Whether the sender marked it a nest (NLA_F_NESTED); many send nests unmarked.
    constexpr bool marked_nested() const noexcept { return (flags_ & NLA_F_NESTED) != 0; }

private:
    uint16_t type_ = 0;
    uint16_t flags_ = 0;
};

namespace detail {
// The end of a range whose iterator steps the range itself.
struct range_end {};

// The input iterator of such a range: `Range` keeps the current element in
// current_ and has step() and ended(), which it lets this iterator reach.
template <class Range, class Value> class stepping_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = const Value *;
    using reference = const Value &;

    explicit stepping_iterator(Range *range) noexcept : range_(range) {}
    reference operator*() const noexcept { return range_->current_; }
    pointer operator->() const noexcept { return &range_->current_; }
    stepping_iterator &operator++() noexcept
    {
        range_->step();
        return *this;
    }
    void operator++(int) noexcept { range_->step(); }
    friend bool operator==(const stepping_iterator &at, range_end) noexcept { return at.at_end(); }
    friend bool operator!=(const stepping_iterator &at, range_end) noexcept { return !at.at_end(); }

private:
    bool at_end() const noexcept { return range_->ended(); }

    Range *range_;
};
} // namespace detail

// Every attribute of an area in order (genl_attr_next's walk), for a range
// for loop. The walk ends at the area's end or at a malformed attribute (a
// length below 4 or past the area, or stray bytes ending it), which is never
// read: malformed() says which, after the loop. Each loop walks from the
// start again. A view: valid while the bytes it walks are; errno untouched.
class attribute_range {
public:
    using sentinel = detail::range_end;
    using iterator = detail::stepping_iterator<attribute_range, attribute_entry>;

    constexpr attribute_range() noexcept = default;
    constexpr explicit attribute_range(genl_attr area) noexcept : area_(area) {}

    iterator begin() noexcept
    {
        genl_attr_cursor_init(&cursor_, &area_);
        malformed_ = false;
        step();
        return iterator(this);
    }
    sentinel end() const noexcept { return {}; }
    // Whether the last walk stopped at a malformed attribute.
    bool malformed() const noexcept { return malformed_; }
    const genl_attr &area() const noexcept { return area_; }

private:
    friend iterator;
    bool ended() const noexcept { return ended_; }
    void step() noexcept
    {
        const int caller_errno = errno;
        genl_attr_entry raw = GENL_ATTR_ENTRY_INIT;
        const int got = genl_attr_next(&cursor_, &raw);
        current_ = attribute_entry(raw);
        ended_ = got != 1;
        malformed_ = got < 0;
        errno = caller_errno;
    }

    genl_attr area_{nullptr, 0};
    genl_attr_cursor cursor_{};
    attribute_entry current_;
    bool ended_ = true;
    bool malformed_ = false;
};

// A nest's payload read by type, for types below N (genl_attr_nested): the
// last of a type wins, flag bits masked off. A malformed nest leaves every
// type absent and says so. A view, as attribute is; errno untouched.
template <std::size_t N> class nest_table {
    static_assert(N > 0, "a table of attribute types");

public:
    explicit nest_table(const genl_attr &nest) noexcept
    {
        const int caller_errno = errno;
        malformed_ = genl_attr_nested(&nest, table_, N) != 0;
        errno = caller_errno;
    }

    // Attribute `type` of the nest; absent at or above N.
    attribute attr(uint16_t type) const noexcept
    {
        return type < N ? attribute(table_[type]) : attribute();
    }
    bool malformed() const noexcept { return malformed_; }

private:
    genl_attr table_[N];
    bool malformed_ = false;
};

inline attribute_range attribute::nested() const noexcept
{
    return attribute_range(raw_);
}

template <std::size_t N> nest_table<N> attribute::nest() const noexcept
{
    return nest_table<N>(raw_);
}

// What one receive or request took: the datagram in a buffer of `BufferSize`
// bytes and its attributes by type below `AttrTableSize`. The defaults hold
// any reply the controller builds and the types of a small driver.
template <std::size_t BufferSize = GENL_REPLY_MAX, std::size_t AttrTableSize = 16> class message {
    static_assert(BufferSize >= NLMSG_HDRLEN + GENL_HDRLEN, "room for both headers at least");
    static_assert(AttrTableSize > 0, "a table of attribute types");

public:
    message() noexcept = default;
    // A copy's attributes would point into the original's buffer.
    message(const message &) = delete;
    message &operator=(const message &) = delete;

    const genl_event &event() const noexcept { return event_; }
    genl_event_kind kind() const noexcept { return event_.kind; }
    uint8_t command() const noexcept { return event_.command; }
    // Attribute `type` of the last driver message or reply; absent for a type
    // at or above the table's size, or after anything but a message.
    attribute attr(uint16_t type) const noexcept
    {
        if (type >= AttrTableSize || event_.kind != GENL_EVENT_MESSAGE) {
            return attribute();
        }
        return attribute(attrs_[type]);
    }
    // Every attribute of the last driver message or reply in order, repeated
    // types included; empty after anything but a message. Not of a temporary
    // message: the range walks its buffer.
    attribute_range attrs() const &noexcept
    {
        genl_attr area{nullptr, 0};
        if (event_.kind == GENL_EVENT_MESSAGE && event_.length > 0) {
            const int caller_errno = errno;
            genl_message_attrs(buffer_, event_.length < BufferSize ? event_.length : BufferSize,
                               &area);
            errno = caller_errno;
        }
        return attribute_range(area);
    }
    attribute_range attrs() const && = delete;

private:
    friend class channel;

    alignas(4) uint8_t buffer_[BufferSize];
    genl_attr attrs_[AttrTableSize];
    genl_event event_{GENL_EVENT_TIMEOUT, GENL_REFUSAL_NONE, 0, 0, 0};
};

// One attribute to send: `value`'s bytes as attribute `type`. `value` must
// outlive the request it is given to, so a temporary is refused; and a
// pointer's own bytes are no payload, so a pointer is refused too (give what
// it points to as a genl_attr_out, with its length).
template <class T> genl_attr_out attr_out(uint16_t type, const T &value) noexcept
{
    static_assert(!std::is_pointer_v<T>,
                  "attr_out sends a value's own bytes: for a pointer, make a genl_attr_out "
                  "with what it points to and its length");
    static_assert(sizeof(T) <= UINT16_MAX - NLA_HDRLEN, "an attribute's payload");
    return genl_attr_out{type, static_cast<uint16_t>(sizeof(T)), &value};
}
// A temporary is gone before the request is sent.
template <class T> genl_attr_out attr_out(uint16_t type, const T &&value) noexcept = delete;

// A request's attributes built in a buffer of `Size` bytes that it owns
// (genl_builder): put, put_string and nests, to any depth, each copied in at
// once. Bounded by the buffer: the first call that does not fit fails the
// request, and every later one fails too, so one check of ok() at the end
// is enough. Each call returns whether the request is still sound; errno
// is as the C function leaves it. Not copyable: the builder points into
// its own buffer.
template <std::size_t Size = 1024> class request {
    static_assert(Size >= NLMSG_HDRLEN + GENL_HDRLEN, "room for both headers at least");

public:
    // An open nest that closes itself at the end of its scope, or at end().
    class nest_scope {
    public:
        nest_scope(const nest_scope &) = delete;
        nest_scope &operator=(const nest_scope &) = delete;
        ~nest_scope() { end(); }
        // Closes the nest now, once; later calls say whether the request is sound.
        bool end() noexcept
        {
            if (ended_) {
                return owner_->ok();
            }
            ended_ = true;
            return owner_->end_nest(handle_);
        }

    private:
        friend class request;
        nest_scope(request *owner, int handle) noexcept : owner_(owner), handle_(handle) {}

        request *owner_;
        int handle_;
        bool ended_ = false;
    };

    request() noexcept { genl_builder_init(&builder_, buffer_, Size); }
    request(const request &) = delete;
    request &operator=(const request &) = delete;

    bool put(uint16_t type, const void *data, std::size_t len) noexcept
    {
        return genl_builder_put(&builder_, type, data, len) == 0;
    }
    // `value`'s own bytes. A pointer's are no payload: give what it points
    // to with its length, or a text to put_string.
    template <class T> bool put(uint16_t type, const T &value) noexcept
    {
        static_assert(!std::is_pointer_v<T>,
                      "put sends a value's own bytes: for a pointer, give what it points to "
                      "and its length, or a text to put_string");
        static_assert(std::is_trivially_copyable_v<T>, "a value copied as bytes");
        return put(type, &value, sizeof value);
    }
    // The text with its terminating zero.
    bool put_string(uint16_t type, const char *text) noexcept
    {
        return genl_builder_put_string(&builder_, type, text) == 0;
    }

    // A nest of `type` until the scope's end: `{ auto header = req.nest(1); req.put(...); }`.
    [[nodiscard]] nest_scope nest(uint16_t type) &noexcept
    {
        return nest_scope(this, genl_builder_nest_begin(&builder_, type));
    }
    // Or by hand: the handle of begin_nest to end_nest, innermost first.
    int begin_nest(uint16_t type) noexcept { return genl_builder_nest_begin(&builder_, type); }
    bool end_nest(int nest) noexcept { return genl_builder_nest_end(&builder_, nest) == 0; }

    // Whether every call so far succeeded; else error() is the first failure's errno.
    bool ok() const noexcept { return builder_.error == 0; }
    int error() const noexcept { return builder_.error; }
    // The attributes put so far (the nests that are still open reading as
    // malformed until they are closed).
    attribute_range attrs() const &noexcept
    {
        return attribute_range(
            genl_attr{buffer_ + NLMSG_HDRLEN + GENL_HDRLEN, static_cast<uint16_t>(area_size())});
    }
    attribute_range attrs() const && = delete;
    // The builder, for the channel's functions that send it.
    genl_builder &raw() &noexcept { return builder_; }
    genl_builder &raw() && = delete;

private:
    std::size_t area_size() const noexcept
    {
        const std::size_t area = builder_.len - (NLMSG_HDRLEN + GENL_HDRLEN);
        return builder_.len < NLMSG_HDRLEN + GENL_HDRLEN ? 0
               : area < UINT16_MAX                       ? area
                                                         : UINT16_MAX;
    }

    alignas(4) uint8_t buffer_[Size];
    genl_builder builder_;
};

// One message of a dump as the loop over a dump_range yields it: its bytes
// in the range's buffer and its attributes by type below AttrTableSize,
// valid until the loop steps on.
template <std::size_t AttrTableSize> class dump_message {
    static_assert(AttrTableSize > 0, "a table of attribute types");

public:
    dump_message(const dump_message &) = delete;
    dump_message &operator=(const dump_message &) = delete;

    const genl_event &event() const noexcept { return event_; }
    uint8_t command() const noexcept { return event_.command; }
    // The message, both headers included, and its nlmsg_len.
    const uint8_t *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    // Attribute `type`; absent at or above the table's size.
    attribute attr(uint16_t type) const noexcept
    {
        if (type >= AttrTableSize || event_.kind != GENL_EVENT_MESSAGE) {
            return attribute();
        }
        return attribute(attrs_[type]);
    }
    // Every attribute of the message in order, repeated types included.
    attribute_range attrs() const noexcept
    {
        genl_attr area{nullptr, 0};
        if (data_ != nullptr) {
            const int caller_errno = errno;
            genl_message_attrs(data_, size_, &area);
            errno = caller_errno;
        }
        return attribute_range(area);
    }

private:
    template <std::size_t, std::size_t> friend class dump_range;
    dump_message() noexcept = default;

    const uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
    genl_attr attrs_[AttrTableSize];
    genl_event event_{GENL_EVENT_TIMEOUT, GENL_REFUSAL_NONE, 0, 0, 0};
};

// A dump (genl_dump_begin, genl_dump_next), read with a range for loop:
// `for (auto &m : channel.dump(cmd))`, each message in turn until the
// dump's end, or until it failed; ok(), error() and interrupted() say which
// after the loop (keep the range in a variable to read them). The datagrams
// go into a buffer of BufferSize bytes that the range holds (the default
// takes any); each waits up to the range's time-out. A range left before
// the end reads the rest through when it is destroyed, so that the channel
// serves the next dump. Neither copied nor moved: the dump points into it.
// One loop over a range.
template <std::size_t BufferSize = GENL_DUMP_DATAGRAM_MAX, std::size_t AttrTableSize = 16>
class dump_range {
    static_assert(BufferSize >= NLMSG_HDRLEN + GENL_HDRLEN, "room for both headers at least");

public:
    using sentinel = detail::range_end;
    using iterator = detail::stepping_iterator<dump_range, dump_message<AttrTableSize>>;

    dump_range(genl_channel *channel, uint8_t command, genl_builder *request,
               int64_t timeout_us) noexcept
        : timeout_us_(timeout_us)
    {
        const int caller_errno = errno;
        last_ =
            genl_dump_begin(&raw_, channel, command, request, buffer_, BufferSize) == 0 ? 1 : -1;
        begun_ = last_ == 1;
        errno = caller_errno;
    }
    ~dump_range()
    {
        if (last_ == 1) {
            const int caller_errno = errno;
            genl_dump_abandon(&raw_, timeout_us_);
            errno = caller_errno;
        }
    }
    dump_range(const dump_range &) = delete;
    dump_range &operator=(const dump_range &) = delete;

    iterator begin() noexcept
    {
        if (begun_) {
            begun_ = false;
            step();
        }
        return iterator(this);
    }
    sentinel end() const noexcept { return {}; }

    // Whether the dump came to its end (NLMSG_DONE) without an error.
    bool ok() const noexcept { return last_ == 0; }
    // After a failure, its errno (as genl_dump_next gives it); else 0.
    int error() const noexcept { return last_ < 0 ? raw_.error : 0; }
    // Whether a message said NLM_F_DUMP_INTR: the answer may be inconsistent.
    bool interrupted() const noexcept { return raw_.interrupted != 0; }
    const genl_dump &raw() const noexcept { return raw_; }

private:
    friend iterator;
    bool ended() const noexcept { return last_ != 1; }
    void step() noexcept
    {
        const int caller_errno = errno;
        last_ =
            genl_dump_next(&raw_, timeout_us_, current_.attrs_, AttrTableSize, &current_.event_);
        current_.data_ = last_ == 1 ? raw_.message : nullptr;
        current_.size_ = last_ == 1 ? raw_.message_len : 0;
        errno = caller_errno;
    }

    alignas(4) uint8_t buffer_[BufferSize];
    genl_dump raw_{};
    dump_message<AttrTableSize> current_;
    int64_t timeout_us_;
    int last_ = -1; // genl_dump_next's last result; 1 while the dump goes on
    bool begun_ = false;
};

// A channel to one family and one of its multicast groups (see genl_channel).
// Move-only; it closes its sockets when destroyed. A default-made or
// moved-from channel is closed: receive, request and rejoin on it fail with
// EBADF, close does nothing and returns 0, open opens it.
class channel {
public:
    channel() noexcept = default;
    ~channel() { close(); }
    channel(const channel &) = delete;
    channel &operator=(const channel &) = delete;
    channel(channel &&other) noexcept : raw_(other.raw_), groups_(other.groups_)
    {
        other.raw_ = closed();
        other.groups_ = no_groups();
    }
    channel &operator=(channel &&other) noexcept
    {
        if (this != &other) {
            close();
            raw_ = other.raw_;
            groups_ = other.groups_;
            other.raw_ = closed();
            other.groups_ = no_groups();
        }
        return *this;
    }

    // genl_channel_open: 0, or -1 with *why and errno as it gives them. A
    // channel this one held before is closed first. `group_name` nullptr:
    // the family's first group.
    int open(const char *family_name, const char *group_name = nullptr,
             genl_open_error *why = nullptr) noexcept
    {
        close();
        return genl_channel_open(&raw_, family_name, group_name, why);
    }

    // genl_channel_open_family: the family alone, no group joined (join
    // them by name), for requests and dumps. 0, or -1 with *why and errno.
    int open_family(const char *family_name, genl_open_error *why = nullptr) noexcept
    {
        close();
        return genl_channel_open_family(&raw_, family_name, why);
    }

    // genl_channel_close: 0, or -1 with errno from the first close that
    // failed. The channel is closed afterwards either way, and its groups
    // forgotten.
    int close() noexcept
    {
        groups_ = no_groups();
        return genl_channel_close(&raw_);
    }

    // genl_channel_join_group and genl_channel_leave_group, with the set of
    // groups that the channel holds: 0, or -1 with *why and errno.
    int join(const char *group_name, genl_open_error *why = nullptr) noexcept
    {
        if (!is_open()) {
            errno = EBADF;
            return -1;
        }
        return genl_channel_join_group(&raw_, &groups_, group_name, why);
    }
    int leave(const char *group_name) noexcept
    {
        return genl_channel_leave_group(&raw_, &groups_, group_name);
    }
    // The groups joined with join(), beside the channel's own.
    const genl_group_set &groups() const noexcept { return groups_; }
    // The name of the group `group_id` (a receive's info.group_id), as
    // genl_group_set_name gives it; empty for 0 and for ids not joined.
    std::string_view group_name_of(uint32_t group_id) const noexcept
    {
        const char *name = genl_group_set_name(&groups_, &raw_, group_id);
        return name != nullptr ? std::string_view(name) : std::string_view();
    }

    bool is_open() const noexcept { return raw_.sock >= 0; }
    // The subscribed socket, to poll; -1 when closed.
    int fd() const noexcept { return raw_.sock; }
    uint16_t family_id() const noexcept { return raw_.family_id; }
    uint32_t group_id() const noexcept { return raw_.group_id; }
    std::string_view family_name() const noexcept { return raw_.family_name; }
    std::string_view group_name() const noexcept { return raw_.group_name; }
    const genl_channel &raw() const noexcept { return raw_; }

    // genl_channel_receive into `into`: the event's kind (also into.kind()).
    // On GENL_EVENT_FAILED errno says why.
    template <class Timeout, std::size_t B, std::size_t A>
    genl_event_kind receive(Timeout timeout, message<B, A> &into) noexcept
    {
        if (!is_open()) {
            return failed_closed(into);
        }
        genl_channel_receive(&raw_, timeout_us(timeout), into.buffer_, B, into.attrs_, A,
                             &into.event_);
        return into.event_.kind;
    }
    // genl_channel_receive_from: the same, and where the datagram came from
    // into `info` (its size is set here; set its flags, such as
    // GENL_RECEIVE_ALL_NOTICES, before).
    template <class Timeout, std::size_t B, std::size_t A>
    genl_event_kind receive(Timeout timeout, message<B, A> &into, genl_receive_info &info) noexcept
    {
        info.size = sizeof info;
        if (!is_open()) {
            const uint32_t flags = info.flags;
            info = genl_receive_info{sizeof info, flags, 0, 0, 0, 0, 0};
            return failed_closed(into);
        }
        genl_channel_receive_from(&raw_, timeout_us(timeout), into.buffer_, B, into.attrs_, A,
                                  &into.event_, &info);
        return into.event_.kind;
    }

    // genl_channel_request: sends `command` with the attributes of `out` and
    // takes the reply that answers it into `reply`. 0, or -1 with errno (the
    // kernel's error, ETIMEDOUT, EMSGSIZE or the failed call's) and reply's
    // kind() GENL_EVENT_FAILED, no attribute readable. The time-out bounds
    // the wait for the answer after the send, not the driver's handler,
    // which the kernel runs inside the send.
    template <class Timeout, std::size_t B, std::size_t A, std::size_t N>
    int request(uint8_t command, const genl_attr_out (&out)[N], Timeout timeout,
                message<B, A> &reply) noexcept
    {
        return request(command, out, N, timeout, reply);
    }
    template <class Timeout, std::size_t B, std::size_t A>
    int request(uint8_t command, Timeout timeout, message<B, A> &reply) noexcept
    {
        return request(command, nullptr, 0, timeout, reply);
    }
    template <class Timeout, std::size_t B, std::size_t A>
    int request(uint8_t command, const genl_attr_out *out, std::size_t count, Timeout timeout,
                message<B, A> &reply) noexcept
    {
        if (!is_open()) {
            failed_closed(reply);
            return -1;
        }
        return genl_channel_request(&raw_, command, out, count, timeout_us(timeout), reply.buffer_,
                                    B, reply.attrs_, A, &reply.event_);
    }

    // genl_channel_request_built: sends `command` with the attributes built
    // in `out`, and takes the answer into `reply`, as request() above. With
    // `ack`, the kernel's words on a refusal too (pointing into reply).
    template <class Timeout, std::size_t B, std::size_t A, std::size_t Size>
    int request(uint8_t command, beeperkit::request<Size> &out, Timeout timeout,
                message<B, A> &reply, genl_ack *ack = nullptr) noexcept
    {
        if (ack != nullptr) {
            ack->size = sizeof *ack;
        }
        if (!is_open()) {
            if (ack != nullptr) {
                *ack = genl_ack{sizeof *ack, EBADF, 0, 0, nullptr, 0, 0};
            }
            failed_closed(reply);
            return -1;
        }
        return genl_channel_request_built(&raw_, command, &out.raw(), timeout_us(timeout),
                                          reply.buffer_, B, reply.attrs_, A, &reply.event_, ack);
    }

    // The dump of `command` (genl_dump_begin), without attributes or with
    // those built in `out`, for a range for loop; each datagram waited for up
    // to `timeout` (5 seconds unless given). On a closed channel the loop
    // ends at once, error() EBADF.
    template <std::size_t B = GENL_DUMP_DATAGRAM_MAX, std::size_t A = 16,
              class Timeout = std::chrono::seconds>
    dump_range<B, A> dump(uint8_t command, Timeout timeout = std::chrono::seconds(5)) noexcept
    {
        return dump_range<B, A>(&raw_, command, nullptr, timeout_us(timeout));
    }
    template <std::size_t B = GENL_DUMP_DATAGRAM_MAX, std::size_t A = 16, std::size_t Size,
              class Timeout = std::chrono::seconds>
    dump_range<B, A> dump(uint8_t command, beeperkit::request<Size> &out,
                          Timeout timeout = std::chrono::seconds(5)) noexcept
    {
        return dump_range<B, A>(&raw_, command, &out.raw(), timeout_us(timeout));
    }

    // genl_channel_rejoin, safe at any time (after GENL_EVENT_FAMILY_ADDED,
    // after an overrun, after a request answered ENOENT): 0, or -1 with *why
    // and errno, the channel then as it was: still subscribed to the
    // controller, so the family's return is seen, and to the group it had.
    // With groups joined by join(), genl_channel_rejoin_groups: every one
    // of them restored by name as well.
    int rejoin(genl_open_error *why = nullptr) noexcept
    {
        if (!is_open()) {
            errno = EBADF;
            return -1;
        }
        if (groups_.count > 0) {
            return genl_channel_rejoin_groups(&raw_, &groups_, why);
        }
        return genl_channel_rejoin(&raw_, why);
    }

private:
    static constexpr genl_channel closed() noexcept
    {
        const genl_channel raw = GENL_CHANNEL_INIT;
        return raw;
    }
    template <std::size_t B, std::size_t A>
    static genl_event_kind failed_closed(message<B, A> &into) noexcept
    {
        for (genl_attr &attr : into.attrs_) {
            attr = genl_attr{nullptr, 0};
        }
        into.event_ = genl_event{GENL_EVENT_FAILED, GENL_REFUSAL_NONE, 0, 0, 0};
        errno = EBADF;
        return GENL_EVENT_FAILED;
    }

    static constexpr genl_group_set no_groups() noexcept
    {
        const genl_group_set set = GENL_GROUP_SET_INIT;
        return set;
    }

    genl_channel raw_ = closed();
    genl_group_set groups_ = no_groups();
};

} // namespace beeperkit

#endif
