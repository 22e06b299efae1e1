#include "endpoint.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

#include "fail.h"

namespace {

// Room for the one control message either call carries, aligned as a cmsghdr must be.
union pktinfo_control {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
};

} // namespace

int open_endpoint()
{
    const int endpoint = socket(AF_INET, SOCK_DGRAM, 0);
    if (endpoint == -1)
        fail("Could not create a socket!\n");
    (void)puts("Socket created!");
    return endpoint;
}

sockaddr_in make_address(in_addr_t address, int port)
{
    sockaddr_in record;
    memset(&record, 0, sizeof record);
    record.sin_family = AF_INET;
    record.sin_addr.s_addr = address;
    record.sin_port = htons(static_cast<uint16_t>(port));
    return record;
}

std::size_t text_length(const text_buffer& text)
{
    return strnlen(text, text_size);
}

ssize_t send_text(int endpoint, const text_buffer& text, const sockaddr_in& to, socklen_t to_len)
{
    return sendto(endpoint, text, text_length(text), 0, reinterpret_cast<const sockaddr*>(&to),
                  to_len);
}

ssize_t receive_text(int endpoint, text_buffer& text, sockaddr_in& sender, socklen_t& sender_len,
                     int flags)
{
    memset(text, 0, text_size);
    sender_len = sizeof sender;
    // A failed receive must leave the last sender intact, so the record is filled only on success.
    sockaddr_in from;
    socklen_t from_len = sizeof from;
    const ssize_t received =
        recvfrom(endpoint, text, text_size, flags, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (received != -1) {
        sender = from;
        sender_len = from_len;
    }
    return received;
}

ssize_t send_text_from(int endpoint, const text_buffer& text, const sockaddr_in& to,
                       socklen_t to_len, in_addr from)
{
    // sendmsg only reads through these pointers; the record takes them without const.
    iovec payload{const_cast<char*>(text), text_length(text)};
    pktinfo_control control;
    memset(&control, 0, sizeof control);
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = to_len;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // No interface: the route to the peer picks it, as for any other answer.
    in_pktinfo source{};
    source.ipi_ifindex = 0;
    source.ipi_spec_dst = from;
    memcpy(CMSG_DATA(header), &source, sizeof source);
    return sendmsg(endpoint, &message, 0);
}

ssize_t receive_text_with_destination(int endpoint, text_buffer& text, sockaddr_in& sender,
                                      socklen_t& sender_len, in_pktinfo& destination, int flags)
{
    memset(text, 0, text_size);
    sender_len = sizeof sender;
    sockaddr_in from;
    iovec payload{text, text_size};
    pktinfo_control control;
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    const ssize_t received = recvmsg(endpoint, &message, flags);
    if (received == -1)
        return received;
    sender = from;
    sender_len = message.msg_namelen;
    memset(&destination, 0, sizeof destination);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO)
            memcpy(&destination, CMSG_DATA(header), sizeof destination);
    return received;
}

int read_port(const char* text)
{
    const char* at = text;
    while (*at == ' ' || (*at >= '\t' && *at <= '\r'))
        ++at;
    const bool negative = *at == '-';
    if (*at == '+' || *at == '-')
        ++at;
    // The magnitude stops growing one past INT_MAX, which is enough to saturate either way.
    constexpr long long ceiling = static_cast<long long>(INT_MAX) + 1;
    long long magnitude = 0;
    for (; *at >= '0' && *at <= '9'; ++at)
        if (magnitude < ceiling)
            magnitude = magnitude * 10 + (*at - '0');
    if (negative)
        return magnitude >= ceiling ? INT_MIN : static_cast<int>(-magnitude);
    return magnitude >= ceiling ? INT_MAX : static_cast<int>(magnitude);
}
