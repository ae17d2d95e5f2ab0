// How the harnesses read their input, shared with the seed maker so that the
// seeds are what the harnesses expect.
//
//   driver_message:  i16 received, i32 family_id, i32 command, i8 attr_count, message bytes
//   family_reply:    i16 received, reply bytes
//   parse_number:    i8 base, text bytes (up to the first zero byte)
//   channel_datagram: u16 buffer size, u16 family_id, u8 table size, datagram bytes
//   channel_family:  u8 group name length (0: none), its bytes, i16 received, reply bytes
//   attr_walk:       u8 mode (bit 0: a message, not a bare area; bit 1: a builder program
//                    instead), u8 table size, then the area or message bytes; or for a
//                    program u16 capacity, then ops (u8 op, u16 type, for a put u8 length)
//
// Numbers are little-endian. The received count is clamped to -1..276, what a
// receive into one record can give (for a reply, to -1..8192, the reply
// buffer); bytes missing behind the input read as 0.
#ifndef BEEPERKIT_FUZZ_FUZZ_INPUT_H
#define BEEPERKIT_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>
#include <vector>

#include "genl/channel.h"
#include "genl/genl.h"

namespace fuzz_input {

// The independent decoders' one field reader: the little-endian number of
// `width` bytes at `p`, byte by byte, as no library reader reads it.
inline uint32_t le(const uint8_t *p, int width)
{
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | p[i];
    }
    return value;
}

constexpr size_t DRIVER_HEADER_SIZE = 11;
constexpr size_t REPLY_HEADER_SIZE = 2;

// Reads the input from its front, little-endian.
class reader {
public:
    reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint32_t take(size_t width)
    {
        uint32_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            const uint32_t byte = at_ < size_ ? data_[at_] : 0;
            value |= byte << (8 * i);
            ++at_;
        }
        return value;
    }
    ssize_t received(size_t most = sizeof(genl_msg))
    {
        const auto raw = static_cast<int16_t>(take(2));
        if (raw < 0) {
            return -1;
        }
        return static_cast<size_t>(raw) > most ? static_cast<ssize_t>(most) : raw;
    }
    const uint8_t *rest() const { return at_ < size_ ? data_ + at_ : data_ + size_; }
    size_t rest_size() const { return at_ < size_ ? size_ - at_ : 0; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

inline void put(std::vector<uint8_t> &out, uint32_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

inline std::vector<uint8_t> driver_input(const std::vector<uint8_t> &message, int32_t family_id,
                                         int32_t command, int8_t attr_count)
{
    std::vector<uint8_t> out;
    put(out, static_cast<uint32_t>(message.size() > 276 ? 276 : message.size()), 2);
    put(out, static_cast<uint32_t>(family_id), 4);
    put(out, static_cast<uint32_t>(command), 4);
    put(out, static_cast<uint8_t>(attr_count), 1);
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

inline std::vector<uint8_t> reply_input(const std::vector<uint8_t> &reply)
{
    std::vector<uint8_t> out;
    put(out, static_cast<uint32_t>(reply.size() > GENL_REPLY_MAX ? GENL_REPLY_MAX : reply.size()),
        2);
    out.insert(out.end(), reply.begin(), reply.end());
    return out;
}

inline std::vector<uint8_t> datagram_input(const std::vector<uint8_t> &datagram, uint16_t buf_size,
                                           uint16_t family_id, uint8_t table_size)
{
    std::vector<uint8_t> out;
    put(out, buf_size, 2);
    put(out, family_id, 2);
    put(out, table_size, 1);
    out.insert(out.end(), datagram.begin(), datagram.end());
    return out;
}

inline std::vector<uint8_t> channel_family_input(const std::vector<uint8_t> &reply,
                                                 const char *group)
{
    std::vector<uint8_t> out;
    const size_t len = group == nullptr ? 0 : std::strlen(group);
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), group, group + len);
    const std::vector<uint8_t> rest = reply_input(reply);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

inline std::vector<uint8_t> attr_walk_input(uint8_t mode, uint8_t table_size,
                                            const std::vector<uint8_t> &rest)
{
    std::vector<uint8_t> out{mode, table_size};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

inline std::vector<uint8_t> parse_input(int8_t base, const char *text)
{
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(base));
    out.insert(out.end(), text, text + std::strlen(text));
    return out;
}

} // namespace fuzz_input

#endif
