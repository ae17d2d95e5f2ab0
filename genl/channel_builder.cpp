#include <cerrno>
#include <cstring>

#include "genl/channel.h"
#include "genl/internal/builder.h"
#include "genl/internal/wire.h"

namespace genl {

namespace {

// The largest request a builder lays out: its nest handles are ints.
constexpr size_t MAX_CAPACITY = INT32_MAX;
// The largest payload whose nla_len, header included, fits 16 bits.
constexpr size_t MAX_PAYLOAD = UINT16_MAX - ATTR_HEADER_SIZE;

// The builder fails for `error` unless it failed before, and stays so.
int fail(genl_builder *b, int error)
{
    if (b->error == 0) {
        b->error = error;
    }
    errno = b->error;
    return -1;
}

bool room_for(const genl_builder &b, uint32_t bytes)
{
    return bytes <= b.capacity - b.len;
}

void write_attr_header(uint8_t *at, uint16_t nla_len, uint16_t type)
{
    nlattr header;
    header.nla_len = nla_len;
    header.nla_type = type;
    std::memcpy(at, &header, sizeof header);
}

} // namespace

int builder_init(genl_builder *b, void *buf, size_t size)
{
    *b = genl_builder{static_cast<uint8_t *>(buf), 0, 0, 0, 0, {0, 0, 0, 0}};
    if (size < ATTRS_OFFSET) {
        return fail(b, EMSGSIZE);
    }
    if (buf == nullptr) {
        return fail(b, EINVAL);
    }
    // The headers are written when the request is finished: a request that
    // never fits leaves the start of the buffer as it was.
    b->capacity = static_cast<uint32_t>(size < MAX_CAPACITY ? size : MAX_CAPACITY);
    b->len = ATTRS_OFFSET;
    return 0;
}

int builder_put(genl_builder *b, uint16_t type, const void *data, size_t len)
{
    if (b->error != 0) {
        return fail(b, b->error);
    }
    if (data == nullptr && len > 0) {
        return fail(b, EINVAL);
    }
    if (len > MAX_PAYLOAD) {
        return fail(b, EMSGSIZE);
    }
    const auto nla_len = static_cast<uint16_t>(ATTR_HEADER_SIZE + len);
    const uint32_t stride = attr_stride(nla_len);
    if (!room_for(*b, stride)) {
        return fail(b, EMSGSIZE);
    }
    uint8_t *at = b->buf + b->len;
    write_attr_header(at, nla_len, type);
    if (len > 0) {
        std::memcpy(at + ATTR_HEADER_SIZE, data, len);
    }
    std::memset(at + nla_len, 0, stride - nla_len);
    b->len += stride;
    return 0;
}

// While a nest is open its nla_len links it to the nest around it: the
// distance back to that one's header, or 0 at the top. So nests go to any
// depth with no room of the builder's own, and a nest farther than 65535
// bytes from the one around it, which that one could not hold, fails at once.
int builder_nest_begin(genl_builder *b, uint16_t type)
{
    if (b->error != 0) {
        return fail(b, b->error);
    }
    if (!room_for(*b, ATTR_HEADER_SIZE)) {
        return fail(b, EMSGSIZE);
    }
    const uint32_t at = b->len;
    const uint32_t link = b->open_nest == 0 ? 0 : at - b->open_nest;
    if (link > UINT16_MAX) {
        return fail(b, EMSGSIZE);
    }
    write_attr_header(b->buf + at, static_cast<uint16_t>(link),
                      static_cast<uint16_t>(type | NLA_F_NESTED));
    b->len += ATTR_HEADER_SIZE;
    b->open_nest = at;
    return static_cast<int>(at);
}

int builder_nest_end(genl_builder *b, int nest)
{
    if (b->error != 0) {
        return fail(b, b->error);
    }
    if (b->open_nest == 0 || nest < 0 || static_cast<uint32_t>(nest) != b->open_nest) {
        return fail(b, EINVAL);
    }
    const uint32_t at = b->open_nest;
    const uint32_t len = b->len - at;
    if (len > UINT16_MAX) {
        return fail(b, EMSGSIZE);
    }
    const uint16_t link = load_u16(b->buf + at);
    const auto nla_len = static_cast<uint16_t>(len);
    std::memcpy(b->buf + at, &nla_len, sizeof nla_len);
    b->open_nest = link == 0 ? 0 : at - link;
    return 0;
}

uint32_t finish_request(genl_builder *b, uint16_t family_id, uint8_t command, uint32_t seq,
                        uint16_t flags)
{
    if (b->error == 0 && b->open_nest != 0) {
        fail(b, EINVAL);
    }
    if (b->error != 0) {
        errno = b->error;
        return 0;
    }
    nlmsghdr header;
    header.nlmsg_len = b->len;
    header.nlmsg_type = family_id;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = seq;
    header.nlmsg_pid = 0; // the kernel fills in the sender's port
    std::memcpy(b->buf, &header, sizeof header);
    genlmsghdr genl_header;
    genl_header.cmd = command;
    genl_header.version = 1;
    genl_header.reserved = 0;
    std::memcpy(b->buf + NETLINK_HEADER_SIZE, &genl_header, sizeof genl_header);
    return b->len;
}

} // namespace genl

extern "C" int genl_builder_init(genl_builder *b, void *buf, size_t size)
{
    return genl::builder_init(b, buf, size);
}

extern "C" int genl_builder_put(genl_builder *b, uint16_t type, const void *data, size_t len)
{
    return genl::builder_put(b, type, data, len);
}

extern "C" int genl_builder_put_string(genl_builder *b, uint16_t type, const char *text)
{
    if (text == nullptr) {
        return genl::builder_put(b, type, nullptr, 1);
    }
    return genl::builder_put(b, type, text, std::strlen(text) + 1);
}

extern "C" int genl_builder_put_u8(genl_builder *b, uint16_t type, uint8_t value)
{
    return genl::builder_put(b, type, &value, sizeof value);
}

extern "C" int genl_builder_put_u16(genl_builder *b, uint16_t type, uint16_t value)
{
    return genl::builder_put(b, type, &value, sizeof value);
}

extern "C" int genl_builder_put_u32(genl_builder *b, uint16_t type, uint32_t value)
{
    return genl::builder_put(b, type, &value, sizeof value);
}

extern "C" int genl_builder_put_u64(genl_builder *b, uint16_t type, uint64_t value)
{
    return genl::builder_put(b, type, &value, sizeof value);
}

extern "C" int genl_builder_nest_begin(genl_builder *b, uint16_t type)
{
    return genl::builder_nest_begin(b, type);
}

extern "C" int genl_builder_nest_end(genl_builder *b, int nest)
{
    return genl::builder_nest_end(b, nest);
}
