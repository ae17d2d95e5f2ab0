// The model beeper driver's messages as bytes, built by the board's tests
// independently of the library and of the driver's code, and its level
// asked for as they ask it.
#ifndef BEEPERKIT_TESTS_BOARD_MODEL_MESSAGES_H
#define BEEPERKIT_TESTS_BOARD_MODEL_MESSAGES_H

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "driver/beeper_model.h"
#include "model_access.h"
#include "toolkit/netlink_bytes.h"
#include "toolkit/netlink_socket.h"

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

// The driver's GET_VOLUME answer, asked on a socket of its own and read by
// receive_volume; a failed exchange fails the test that asked.
inline volume_message ask_volume(int32_t family_id)
{
    const int sock = bound_netlink_socket();
    const bytes request =
        message(uint16_t(family_id), BEEPER_CMD_GET_VOLUME, {}, {}, NLM_F_REQUEST);
    EXPECT_EQ(send(sock, request.data(), request.size(), 0), ssize_t(request.size()));
    volume_message reply;
    EXPECT_EQ(receive_volume(sock, family_id, 2000000, &reply), 1);
    close(sock);
    return reply;
}

#endif
