// The yardstick for a batched logging server: up to the server's batch of datagrams taken by one
// recvmmsg, each with its IP_PKTINFO, logged with log_echo's raw line, and answered by one
// sendmmsg, each from its own ipi_spec_dst; the log is flushed only when no datagram waits.
// Standalone: it shares no code with the server, only the batch's size (batch.h).

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "batch.h"
#include "bound_socket.h"
#include "raw_line.h"

namespace {

constexpr unsigned batch = batch_size;

struct control_bytes {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
};

struct slots {
    char texts[batch][raw_line::buffer_size];
    sockaddr_in senders[batch];
    iovec payloads[batch];
    control_bytes controls[batch];
    mmsghdr messages[batch];
};

int receive(int fd, slots& s, int flags)
{
    for (unsigned i = 0; i < batch; ++i) {
        s.payloads[i] = {s.texts[i], raw_line::buffer_size};
        msghdr& m = s.messages[i].msg_hdr;
        m.msg_name = &s.senders[i];
        m.msg_namelen = sizeof s.senders[i];
        m.msg_iov = &s.payloads[i];
        m.msg_iovlen = 1;
        m.msg_control = s.controls[i].bytes;
        m.msg_controllen = sizeof s.controls[i].bytes;
        m.msg_flags = 0;
    }
    return recvmmsg(fd, s.messages, batch, flags, nullptr);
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

// Turns the received message in place into its answer: the text, to its sender, from the address
// it was sent to.
void make_answer(msghdr& m, std::size_t length)
{
    const in_addr from = destination_of(m);
    m.msg_iov->iov_len = length;
    m.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    m.msg_flags = 0;
    cmsghdr* header = CMSG_FIRSTHDR(&m);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo source{};
    source.ipi_spec_dst = from;
    memcpy(CMSG_DATA(header), &source, sizeof source);
}

} // namespace

int main(int argc, char** argv)
{
    const int fd = open_bound_socket(argc, argv, "batch_echo", true);
    static slots s;
    for (;;) {
        int taken = receive(fd, s, MSG_DONTWAIT);
        if (taken == -1) {
            (void)fflush(stdout);
            taken = receive(fd, s, MSG_WAITFORONE);
            if (taken == -1)
                continue;
        }
        const auto count = static_cast<unsigned>(taken);
        for (unsigned i = 0; i < count; ++i) {
            const std::size_t length = strnlen(s.texts[i], s.messages[i].msg_len);
            char line[raw_line::line_size];
            (void)fwrite(line, 1, raw_line::format(line, s.texts[i], length, s.senders[i].sin_addr),
                         stdout);
            make_answer(s.messages[i].msg_hdr, length);
        }
        // sendmmsg stops at the first answer the system refuses: that one is skipped.
        for (unsigned at = 0; at < count;) {
            const int sent = sendmmsg(fd, s.messages + at, count - at, 0);
            if (sent == -1 && errno == EINTR)
                continue;
            at += sent == -1 ? 1 : static_cast<unsigned>(sent);
        }
    }
}
