#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>

#include "command_line.h"
#include "display.h"
#include "endpoint.h"
#include "fail.h"
#include "port_text.h"
#include "standard_streams.h"
#include "text_datagram.h"

// The width of the client's read, spelt out by the preprocessor from the word's limit.
#define ECHO_SPELT(number) #number
#define ECHO_TEXT_OF(number) ECHO_SPELT(number)
static_assert(sizeof(text_buffer) == word_limit + 1);

namespace {

constexpr program_table command_table = {
    "client",
    {{"server", false}, {"port", false}},
    "Sends one word read from standard input to the UDP echo server at server (an\n"
    "IPv4 address or a host name) and port, and prints the answer; its manual page\n"
    "is client(1).\n",
    "client " ECHO_VERSION,
};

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
// any of its addresses, and a server that leaves the source address to the system answers a
// request to 127.0.0.2 from 127.0.0.1 (ours answers from the address asked; others need not).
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

// Numbers and dots as inet_aton reads them, so the all-ones address is itself and not a failure;
// any other text is a host name, of which the first IPv4 address is taken. The lookup allocates
// inside the C library and gives back about half of it at once; the name service keeps the rest.
in_addr_t find_server(const char* name)
{
    in_addr numeric;
    if (inet_aton(name, &numeric) != 0)
        return numeric.s_addr;
    addrinfo wanted{};
    wanted.ai_family = AF_INET;
    wanted.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &wanted, &found) != 0)
        fail("Unknown server address\n");
    const in_addr_t first = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return first;
}

// The kernel quotes the datagram an error is about, and the name of the error message is the
// destination it had. Only the datagram to the server may end the wait: anyone can send ICMP.
// A request to 0.0.0.0 goes to an address of this host, which the quote then names.
bool is_about_request(const sockaddr_in& quoted, const sockaddr_in& server)
{
    return quoted.sin_port == server.sin_port && (server.sin_addr.s_addr == htonl(INADDR_ANY) ||
                                                  quoted.sin_addr.s_addr == server.sin_addr.s_addr);
}

// The destination unreachable codes that say the datagram cannot get to the server. Not among
// them: fragmentation needed, a path MTU hint that anyone can forge (and a request, at most
// word_limit bytes and its headers, fits all but the narrowest paths), and source route failed,
// for a request that carries no source route.
bool says_unreachable(uint8_t code)
{
    return code <= ICMP_PREC_CUTOFF && code != ICMP_FRAG_NEEDED && code != ICMP_SR_FAILED;
}

// Takes one error from the socket's queue; ends the process when the system was told that the
// server cannot be reached. Any other error is dropped and the wait goes on.
void check_error(int endpoint, const sockaddr_in& server)
{
    sockaddr_in quoted{};
    // Room for the extended error and the offender's address after it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in))];
    msghdr message{};
    message.msg_name = &quoted;
    message.msg_namelen = sizeof quoted;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(endpoint, &message, MSG_ERRQUEUE | MSG_DONTWAIT) == -1) {
        // An error that could not be queued is still pending, and poll would report it for ever.
        int pending;
        socklen_t pending_len = sizeof pending;
        (void)getsockopt(endpoint, SOL_SOCKET, SO_ERROR, &pending, &pending_len);
        return;
    }
    if (!is_about_request(quoted, server))
        return;
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
         item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != IPPROTO_IP || item->cmsg_type != IP_RECVERR)
            continue;
        sock_extended_err error;
        memcpy(&error, CMSG_DATA(item), sizeof error);
        if (error.ee_origin != SO_EE_ORIGIN_ICMP || error.ee_type != ICMP_DEST_UNREACH ||
            !says_unreachable(error.ee_code))
            continue;
        if (error.ee_code == ICMP_PORT_UNREACH)
            fail("No server on that port\n");
        fail("Server unreachable\n");
    }
}

// Leaves the answer in text, or ends the process when none has come in time or the system has
// learnt that none will come.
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
        if ((waiting.revents & POLLERR) != 0) {
            check_error(endpoint, server);
            continue;
        }
        sockaddr_in sender;
        // Readable need not mean that a datagram is still there when the receive comes (another
        // holder of the socket may have taken it), and a blocking receive would outlast the
        // deadline.
        if (receive_text(endpoint, text, sender, MSG_DONTWAIT) == -1)
            continue;
        if (is_answer(sender, server))
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A file at its size limit is then a failed write, which the client reports, instead of a
    // death by the signal. SIGPIPE keeps its default: a reader that has gone ends the client.
    (void)signal(SIGXFSZ, SIG_IGN);
    const command line = read_command_line(argc, argv, command_table);
    if (answer_command_line(line, command_table))
        return 0;
    const int port = read_port(line.operands[1]);
    reserve_standard_streams();
    const int endpoint = open_endpoint();
    // Errors that the network reports about the request, such as ICMP port unreachable, are
    // kept for the client to read; without them an unreachable server is only waited out.
    const int report_errors = 1;
    (void)setsockopt(endpoint, IPPROTO_IP, IP_RECVERR, &report_errors, sizeof report_errors);
    const sockaddr_in server = make_address(find_server(line.operands[0]), port);
    (void)fputs("Inserisci un valore: ", stdout);
    // Standard output is a pipe or a file as often as a terminal; the prompt must show anyway.
    (void)fflush(stdout);
    text_buffer text{};
    // At most word_limit bytes, so the text ends inside the buffer; the rest of a longer word is
    // left. No word (an empty standard input, or one that fails before any word) leaves text
    // empty, and the empty datagram is sent, as always.
    if (scanf("%" ECHO_TEXT_OF(ECHO_WORD_LIMIT) "s", text) != 1)
        text[0] = '\0';
    if (send_text(endpoint, text, server) == -1)
        fail("Could not send to server\n");
    receive_answer(endpoint, text, server);
    // The answer may come from anyone who can send to our port, so it is shown in display form.
    char shown[display_growth * text_size];
    const std::size_t shown_length = format_display(shown, text, text_length(text));
    (void)printf("Echo from server: %.*s\n", static_cast<int>(shown_length), shown);
    // Status 0 says the answer was printed, so a full disk or a closed output must not pass.
    flush_or_fail("Could not print the answer\n");
    return 0;
}
