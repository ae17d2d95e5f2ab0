#include <cerrno>
#include <cstring>

#include "genl/channel.h"
#include "genl/internal/builder.h"
#include "genl/internal/wire.h"

namespace genl {

using builder_rule::fail;
using builder_rule::room_for;
using builder_rule::write_attr_header;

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
