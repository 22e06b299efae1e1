// Sends the input as one datagram over loopback to an endpoint, which takes it and answers, once
// with receive_text and send_text, as the client does, and once with the server's batched receive
// and send; each answer must be exactly the input's bytes before its first zero byte, at most
// text_size of them. Only a wrong answer is a finding. Loopback drops what it cannot queue on a
// loaded machine, so a datagram refused or lost on the way is said on standard error and the
// input given up, with fresh sockets so that nothing late is taken for the next input's; only
// losses that go on input after input are the code's.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "batch.h"
#include "endpoint.h"
#include "text_datagram.h"

namespace {

constexpr std::size_t largest_payload = 65507;
// Losses in a row before they count as the code's: a loaded machine loses a datagram now and
// then, an endpoint that never answers loses every one.
constexpr int losses_in_a_row_allowed = 3;
// A lost datagram must give up the input, not hang it, well within libFuzzer's default limit.
constexpr timeval receive_limit{5, 0};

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

// The first bytes of what came and of what should have, in hex, for a wrong answer.
[[noreturn]] void wrong(const char* what, std::size_t size, const unsigned char* got,
                        ssize_t got_len, const unsigned char* expected, std::size_t expected_len)
{
    fprintf(stderr, "datagram of %zu bytes: %s: %zd bytes came, %zu expected\n  came:    ", size,
            what, got_len, expected_len);
    for (ssize_t i = 0; i < std::min<ssize_t>(got_len, 32); ++i)
        fprintf(stderr, "%02x", got[i]);
    fprintf(stderr, "\n  expected: ");
    for (std::size_t i = 0; i < std::min<std::size_t>(expected_len, 32); ++i)
        fprintf(stderr, "%02x", expected[i]);
    fprintf(stderr, "\n");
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

void limit_waits(int fd)
{
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit) != 0)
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

loopback_pair pair = open_pair();
int losses_in_a_row = 0;

// Not a finding, unless it goes on: the input is given up.
bool lost(const char* what, std::size_t size, int error)
{
    fprintf(stderr, "datagram of %zu bytes: %s (%s); input given up, not a finding\n", size, what,
            strerror(error));
    if (++losses_in_a_row > losses_in_a_row_allowed)
        finding("datagrams lost input after input", size);
    close(pair.endpoint);
    close(pair.peer);
    pair = open_pair();
    return false;
}

// The received text against the input, and the sender against the peer.
void check_text(const char* text, std::size_t text_len, ssize_t received, const sockaddr_in& sender,
                socklen_t sender_len, const unsigned char* bytes, std::size_t size)
{
    const std::size_t kept = std::min({size, largest_payload, text_size});
    if (received != static_cast<ssize_t>(kept))
        finding("the receive did not keep min(size, text_size) bytes", size);
    if (sender_len != sizeof(sockaddr_in) || sender.sin_port != pair.peer_port ||
        sender.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        finding("sender record is not the peer", size);
    const auto* first_zero = static_cast<const unsigned char*>(memchr(bytes, 0, kept));
    const std::size_t length =
        first_zero != nullptr ? static_cast<std::size_t>(first_zero - bytes) : kept;
    if (text_len != length || memcmp(text, bytes, length) != 0)
        wrong("text is not the bytes before the first zero", size,
              reinterpret_cast<const unsigned char*>(text), static_cast<ssize_t>(text_len), bytes,
              length);
}

bool send_request(const unsigned char* bytes, std::size_t size)
{
    const std::size_t sent = std::min(size, largest_payload);
    if (send(pair.peer, bytes, sent, 0) != static_cast<ssize_t>(sent))
        return lost("the peer's send was refused", size, errno);
    return true;
}

bool answer_is_text(const char* text, std::size_t length, std::size_t size)
{
    static unsigned char answer[65536];
    const ssize_t echoed = recv(pair.peer, answer, sizeof answer, 0);
    if (echoed == -1)
        return lost("no answer came within the limit", size, errno);
    if (echoed != static_cast<ssize_t>(length) || memcmp(answer, text, length) != 0)
        wrong("echo is not the text", size, answer, echoed,
              reinterpret_cast<const unsigned char*>(text), length);
    return true;
}

bool echo_as_client(const unsigned char* bytes, std::size_t size)
{
    if (!send_request(bytes, size))
        return false;
    text_buffer text;
    memset(text, 0x5a, sizeof text); // the receive must clear what a previous datagram left
    sockaddr_in sender;
    const ssize_t received = receive_text(pair.endpoint, text, sender);
    if (received == -1)
        return lost("the request did not come within the limit", size, errno);
    check_text(text, text_length(text), received, sender, sizeof sender, bytes, size);
    for (std::size_t i = static_cast<std::size_t>(received); i < text_size; ++i)
        if (text[i] != 0)
            finding("buffer not cleared past the received bytes", size);
    if (send_text(pair.endpoint, text, sender) == -1)
        return lost("the endpoint's answer was refused", size, errno);
    return answer_is_text(text, text_length(text), size);
}

bool echo_as_server(const unsigned char* bytes, std::size_t size)
{
    static datagram_batch batch{};
    // What an earlier datagram left in the buffer must not show in this one's text.
    memset(batch.texts, 0x5a, sizeof batch.texts);
    if (!send_request(bytes, size))
        return false;
    if (receive_batch(pair.endpoint, batch, MSG_WAITFORONE) == -1)
        return lost("the request did not come within the limit", size, errno);
    if (batch.taken != 1)
        finding("the batch took more than the one datagram sent", size);
    check_text(batch.texts[0], text_length_of(batch, 0),
               static_cast<ssize_t>(batch.messages[0].msg_len), batch.senders[0],
               batch.messages[0].msg_hdr.msg_namelen, bytes, size);
    in_pktinfo destination{};
    if (!destination_of(batch, 0, destination) ||
        destination.ipi_addr.s_addr != htonl(INADDR_LOOPBACK) ||
        destination.ipi_spec_dst.s_addr != htonl(INADDR_LOOPBACK))
        finding("destination is not 127.0.0.1", size);
    // The answer goes from the batch's own buffers; the copy is what it must carry.
    char text[text_size];
    const std::size_t length = text_length_of(batch, 0);
    memcpy(text, batch.texts[0], length);
    queue_answer(batch, 0, text_length_of(batch, 0), destination.ipi_spec_dst);
    if (send_answers(pair.endpoint, batch) != 0)
        return lost("the endpoint's answer was refused", size, errno);
    return answer_is_text(text, length, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // An empty input may come with no buffer at all.
    const unsigned char none = 0;
    const unsigned char* bytes = size != 0 ? data : &none;
    if (echo_as_client(bytes, size) && echo_as_server(bytes, size))
        losses_in_a_row = 0;
    return 0;
}
