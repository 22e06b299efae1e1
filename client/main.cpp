#include <arpa/inet.h>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "display.h"
#include "endpoint.h"

namespace {

constexpr long long answer_wait_ms = 10000;

long long now_ms()
{
    timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Host byte order.
bool is_loopback(in_addr_t address)
{
    return address >> 24 == IN_LOOPBACKNET;
}

// Anyone may send to our port, and the first datagram to come need not be the server's. The
// local host widens the address: a request to 0.0.0.0 reaches this host, which may answer from
// any of its addresses, and a server listening on all addresses answers a request to 127.0.0.2
// from 127.0.0.1.
bool is_answer(const sockaddr_in& sender, const sockaddr_in& server)
{
    if (sender.sin_port != server.sin_port)
        return false;
    const in_addr_t from = ntohl(sender.sin_addr.s_addr);
    const in_addr_t to = ntohl(server.sin_addr.s_addr);
    if (to == INADDR_ANY)
        return true;
    if (is_loopback(to))
        return is_loopback(from);
    return from == to;
}

// Leaves the answer in text, or ends the process when none has come in time. A failed send
// looks like a lost datagram, so it is waited out the same way.
void receive_answer(int endpoint, text_buffer& text, const sockaddr_in& server)
{
    const long long deadline = now_ms() + answer_wait_ms;
    for (;;) {
        const long long left = deadline - now_ms();
        if (left <= 0)
            fail("No answer from server\n");
        pollfd waiting{endpoint, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left));
        if (ready == 0)
            fail("No answer from server\n");
        if (ready == -1)
            continue;
        sockaddr_in sender;
        socklen_t sender_len;
        // Readable can still mean nothing to read (a datagram with a bad checksum is dropped
        // only on receive), and a blocking receive would then outlast the deadline.
        if (receive_text(endpoint, text, sender, sender_len, MSG_DONTWAIT) == -1)
            continue;
        if (is_answer(sender, server))
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        fail("Usage: %s <server> <port>\n", argc > 0 ? argv[0] : "client");
    const int port = read_port(argv[2]);
    const int endpoint = open_endpoint();
    const sockaddr_in server = make_address(inet_addr(argv[1]), port);
    (void)fputs("Inserisci un valore: ", stdout);
    // Standard output is a pipe or a file as often as a terminal; the prompt must show anyway.
    (void)fflush(stdout);
    text_buffer text{};
    // At most 255 bytes, so the text ends inside the buffer; the rest of a longer word is unread.
    (void)scanf("%255s", text);
    send_text(endpoint, text, server, sizeof server);
    receive_answer(endpoint, text, server);
    // The answer may come from anyone who can send to our port, so it is shown in display form.
    char shown[display_growth * text_size];
    const std::size_t shown_length = format_display(shown, text, text_length(text));
    (void)printf("Echo from server: %.*s\n", static_cast<int>(shown_length), shown);
    return 0;
}
