#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "genl/internal/genl_message.h"
#include "genl/internal/io.h"

extern "C" int genl_resolve_family(int sock, const char *family_name, char *group_name,
                                   uint32_t *group_id)
{
    genl_msg request;
    if (genl::build_family_request(&request, family_name, static_cast<uint32_t>(getpid())) == 0) {
        return -1;
    }
    // EAGAIN is tried again, but a signal ends the exchange: this interface
    // has always handed EINTR back to its caller.
    if (!genl::send_to_kernel(sock, genl::bytes_of(request), request.hdr.nlmsg_len,
                              genl::send_retry::again)) {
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
