// Sends the input as one datagram over loopback to an endpoint, which takes it and answers, once
// with receive_text and send_text and once with the server's receive_text_with_destination and
// send_text_from; each answer must be exactly the input's bytes before its first zero byte, at
// most 256 of them.

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "endpoint.h"

namespace {

constexpr std::size_t largest_payload = 65507;

struct loopback_pair {
    int endpoint;
    int peer; // connected to the endpoint, so nothing else reaches it
    in_port_t peer_port;
};

[[noreturn]] void finding(const char* what, std::size_t size)
{
    fprintf(stderr, "datagram of %zu bytes: %s\n", size, what);
    abort();
}

void bind_loopback(int fd)
{
    const sockaddr_in self = make_address(htonl(INADDR_LOOPBACK), 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0)
        finding("cannot bind to 127.0.0.1", 0);
}

sockaddr_in name_of(int fd)
{
    sockaddr_in name{};
    socklen_t len = sizeof name;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) != 0)
        finding("getsockname failed", 0);
    return name;
}

// A lost datagram must fail the run, not hang it.
void limit_waits(int fd)
{
    const timeval limit{5, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
        finding("cannot set a receive limit", 0);
}

loopback_pair open_pair()
{
    loopback_pair pair{};
    pair.endpoint = open_endpoint();
    const int on = 1;
    if (setsockopt(pair.endpoint, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        finding("cannot set IP_PKTINFO", 0);
    bind_loopback(pair.endpoint);
    limit_waits(pair.endpoint);
    pair.peer = socket(AF_INET, SOCK_DGRAM, 0);
    if (pair.peer == -1)
        finding("cannot open the peer socket", 0);
    bind_loopback(pair.peer);
    limit_waits(pair.peer);
    const sockaddr_in to = name_of(pair.endpoint);
    if (connect(pair.peer, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        finding("cannot connect the peer", 0);
    pair.peer_port = name_of(pair.peer).sin_port;
    return pair;
}

void echo_once(const loopback_pair& pair, const unsigned char* bytes, std::size_t size,
               bool as_server)
{
    static unsigned char answer[65536];
    const std::size_t sent = std::min(size, largest_payload);
    if (send(pair.peer, bytes, sent, 0) != static_cast<ssize_t>(sent))
        finding("send failed", size);

    text_buffer text;
    memset(text, 0x5a, sizeof text); // the receive must clear what a previous datagram left
    sockaddr_in sender;
    socklen_t sender_len = 0;
    in_pktinfo destination{};
    const ssize_t received =
        as_server
            ? receive_text_with_destination(pair.endpoint, text, sender, sender_len, destination)
            : receive_text(pair.endpoint, text, sender, sender_len);
    const std::size_t kept = std::min(sent, text_size);
    if (received != static_cast<ssize_t>(kept))
        finding("receive_text did not keep min(size, 256) bytes", size);
    if (sender_len != sizeof(sockaddr_in) || sender.sin_port != pair.peer_port ||
        sender.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        finding("sender record is not the peer", size);
    if (as_server && (destination.ipi_addr.s_addr != htonl(INADDR_LOOPBACK) ||
                      destination.ipi_spec_dst.s_addr != htonl(INADDR_LOOPBACK)))
        finding("destination is not 127.0.0.1", size);
    for (std::size_t i = kept; i < text_size; ++i)
        if (text[i] != 0)
            finding("buffer not cleared past the received bytes", size);

    const auto* first_zero = static_cast<const unsigned char*>(memchr(bytes, 0, kept));
    const std::size_t length =
        first_zero != nullptr ? static_cast<std::size_t>(first_zero - bytes) : kept;
    if (text_length(text) != length || memcmp(text, bytes, length) != 0)
        finding("text is not the bytes before the first zero", size);

    if (as_server)
        (void)send_text_from(pair.endpoint, text, sender, sender_len, destination.ipi_spec_dst);
    else
        (void)send_text(pair.endpoint, text, sender, sender_len);
    const ssize_t echoed = recv(pair.peer, answer, sizeof answer, 0);
    if (echoed != static_cast<ssize_t>(length) || memcmp(answer, bytes, length) != 0)
        finding("echo is not the text", size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const loopback_pair pair = open_pair();
    // An empty input may come with no buffer at all.
    const unsigned char none = 0;
    const unsigned char* bytes = size != 0 ? data : &none;
    echo_once(pair, bytes, size, false);
    echo_once(pair, bytes, size, true);
    return 0;
}
