// The model beeper driver's messages as bytes, built by the board's tests
// independently of the library and of the driver's code.
#ifndef BEEPERKIT_TESTS_BOARD_MODEL_MESSAGES_H
#define BEEPERKIT_TESTS_BOARD_MODEL_MESSAGES_H

#include <cstdint>
#include <string>

#include "driver/beeper_model.h"
#include "toolkit/netlink_bytes.h"

// A VOLUME message's attributes as the model sends them: level, source,
// sequence, and the origin nest (flagged as one) of the kind again and the
// writer's command name `detail`.
inline bytes volume_attrs(int32_t level, uint32_t source, uint32_t sequence,
                          const std::string &detail)
{
    return concat({attr(BEEPER_ATTR_LEVEL, le32(uint32_t(level))),
                   attr(BEEPER_ATTR_SOURCE, le32(source)),
                   attr(BEEPER_ATTR_SEQUENCE, le32(sequence)),
                   attr(BEEPER_ATTR_ORIGIN | NLA_F_NESTED,
                        concat({attr(BEEPER_ORIGIN_KIND, le32(source)),
                                attr(BEEPER_ORIGIN_DETAIL, text_z(detail))}))});
}

#endif
