#include <cstring>

#include "genl/channel.h"
#include "genl/internal/wire.h"

namespace {

// Copies the payload into *value when it is exactly the value's size.
template <typename T> int read_exact(const genl_attr *attr, T *value)
{
    if (attr == nullptr || attr->data == nullptr || attr->len != sizeof(T)) {
        return -1;
    }
    *value = genl::load<T>(attr->data);
    return 0;
}

} // namespace

extern "C" int genl_attr_u8(const genl_attr *attr, uint8_t *value)
{
    return read_exact(attr, value);
}

extern "C" int genl_attr_u16(const genl_attr *attr, uint16_t *value)
{
    return read_exact(attr, value);
}

extern "C" int genl_attr_u32(const genl_attr *attr, uint32_t *value)
{
    return read_exact(attr, value);
}

extern "C" int genl_attr_u64(const genl_attr *attr, uint64_t *value)
{
    return read_exact(attr, value);
}

extern "C" int genl_attr_s32(const genl_attr *attr, int32_t *value)
{
    return read_exact(attr, value);
}

extern "C" int genl_attr_s64(const genl_attr *attr, int64_t *value)
{
    return read_exact(attr, value);
}

extern "C" const char *genl_attr_string(const genl_attr *attr)
{
    if (attr == nullptr || attr->data == nullptr ||
        std::memchr(attr->data, '\0', attr->len) == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const char *>(attr->data);
}
