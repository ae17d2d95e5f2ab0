/*
 * Reads one attribute's payload as a C scalar or string. The scalar readers share one template,
 * attr_exact, which is instantiated from the type of the value pointer, so changing a parameter's
 * type here changes what is read.
 */
#include "genl/channel.h"
#include "genl/internal/channel_parse.h"

extern "C" int genl_attr_u8(const genl_attr *attr, uint8_t *value)
{
    return genl::attr_exact(attr, value);
}

extern "C" int genl_attr_u16(const genl_attr *attr, uint16_t *value)
{
    return genl::attr_exact(attr, value);
}

extern "C" int genl_attr_u32(const genl_attr *attr, uint32_t *value)
{
    return genl::attr_exact(attr, value);
}

extern "C" int genl_attr_u64(const genl_attr *attr, uint64_t *value)
{
    return genl::attr_exact(attr, value);
}

extern "C" int genl_attr_s32(const genl_attr *attr, int32_t *value)
{
    return genl::attr_exact(attr, value);
}

extern "C" int genl_attr_s64(const genl_attr *attr, int64_t *value)
{
    return genl::attr_exact(attr, value);
}

extern "C" const char *genl_attr_string(const genl_attr *attr)
{
    return genl::attr_string(attr);
}
