// The yardstick for a logging server that answers one datagram at a time from the address it was
// asked at: log_echo's loop and raw log line, but receiving with recvmsg and IP_PKTINFO and
// answering with sendmsg from the datagram's ipi_spec_dst, so the kernel copies a message header
// and its control data each way, as for the server. Standalone: it shares no code with the server.

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "bound_socket.h"
#include "raw_line.h"

namespace {

union control_bytes {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
};

ssize_t receive(int fd, char* buffer, sockaddr_in& sender, msghdr& message, iovec& payload,
                control_bytes& control, int flags)
{
    payload = {buffer, raw_line::buffer_size};
    message = {};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    return recvmsg(fd, &message, flags);
}

in_addr destination_of(msghdr& message)
{
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(header), sizeof info);
            return info.ipi_spec_dst;
        }
    return in_addr{htonl(INADDR_ANY)};
}

} // namespace

int main(int argc, char** argv)
{
    const int fd = open_bound_socket(argc, argv, "pktinfo_echo", true);
    char buffer[raw_line::buffer_size];
    for (;;) {
        sockaddr_in sender;
        msghdr message;
        iovec payload;
        control_bytes control;
        // The server's pattern: a flush only when no datagram waits, so a burst batches writes.
        ssize_t received = receive(fd, buffer, sender, message, payload, control, MSG_DONTWAIT);
        if (received == -1) {
            (void)fflush(stdout);
            received = receive(fd, buffer, sender, message, payload, control, 0);
            if (received == -1)
                continue;
        }
        const std::size_t length = strnlen(buffer, static_cast<std::size_t>(received));
        char line[raw_line::line_size];
        (void)fwrite(line, 1, raw_line::format(line, buffer, length, sender.sin_addr), stdout);

        const in_addr from = destination_of(message);
        payload.iov_len = length;
        message.msg_namelen = sizeof sender;
        message.msg_controllen = sizeof control.bytes;
        memset(control.bytes, 0, sizeof control.bytes);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo source{};
        source.ipi_spec_dst = from;
        memcpy(CMSG_DATA(header), &source, sizeof source);
        message.msg_flags = 0;
        (void)sendmsg(fd, &message, 0);
    }
}
