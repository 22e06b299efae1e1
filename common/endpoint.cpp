/*
 * Carries a text of at most 256 bytes over an IPv4 UDP socket and builds the addresses it goes to.
 * The port number read from text goes into an address record, which the send then takes with the
 * socket. No state is kept between calls: buffer, sender record and socket belong to the caller.
 * Send and receive failures are returned, while a failed open ends the process.
 */
#include "endpoint.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "fail.h"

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
    // The cast wraps modulo 65536, so 65537 becomes port 1 and -1 becomes 65535.
    record.sin_port = htons(static_cast<uint16_t>(port));
    return record;
}

std::size_t text_length(const text_buffer& text)
{
    // A datagram that fills the buffer leaves no terminating zero, so strlen could run past the
    // end.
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
    // Without this, "hi" received over "hello" would read as "hillo".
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
    // Digits past the ceiling are still consumed but not added: 99999999999 stops at 9999999999,
    // which fits a long long and saturates.
    for (; *at >= '0' && *at <= '9'; ++at)
        if (magnitude < ceiling)
            magnitude = magnitude * 10 + (*at - '0');
    if (negative)
        return magnitude >= ceiling ? INT_MIN : static_cast<int>(-magnitude);
    return magnitude >= ceiling ? INT_MAX : static_cast<int>(magnitude);
}
