#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "genl/message.h"

namespace {

// Sends the whole request; a partial send goes on from the first unsent byte.
bool send_request(int sock, const genl_msg &request)
{
    const sockaddr_nl kernel = genl::netlink_kernel_address();
    const auto *unsent = reinterpret_cast<const uint8_t *>(&request);
    size_t unsent_len = request.hdr.nlmsg_len;
    for (;;) {
        const ssize_t sent = sendto(sock, unsent, unsent_len, 0,
                                    reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
        if (sent >= static_cast<ssize_t>(unsent_len)) {
            return true;
        }
        if (sent > 0) {
            unsent += sent;
            unsent_len -= static_cast<size_t>(sent);
        } else if (errno != EAGAIN) {
            return false;
        }
    }
}

} // namespace

extern "C" int genl_resolve_family(int sock, const char *family_name, char *group_name,
                                   uint32_t *group_id)
{
    genl_msg request;
    if (genl::build_family_request(&request, family_name, static_cast<uint32_t>(getpid())) == 0) {
        return -1;
    }
    if (!send_request(sock, request)) {
        return -1;
    }
    // Room for the largest reply the controller builds: a family with many
    // operations or groups is taken whole, in the one receive.
    alignas(nlmsghdr) uint8_t reply[genl::REPLY_MAX];
    const ssize_t received = recv(sock, reply, sizeof reply, 0);

    genl::family_reply parsed;
    const bool accepted = genl::read_family_reply(reply, received, &parsed);
    if (parsed.group_id_found) {
        *group_id = parsed.group_id;
    }
    if (!accepted) {
        return -1;
    }
    std::memcpy(group_name, reply + parsed.name_offset, parsed.name_size);
    return parsed.family_id;
}
