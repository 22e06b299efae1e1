#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>

#include "endpoint.h"
#include "log_line.h"

namespace {

constexpr char about[] =
    "Sends every UDP datagram that reaches port (10000 to 12000, drawn at random\n"
    "when none is given) back to its sender and logs it on standard output; its\n"
    "manual page is server(1).\n";

constexpr int lowest_port = 10000;
constexpr int highest_port = 12000;
// Drawn ports lie in 10000..11998: the divisor is 1999, so the top two ports are never drawn.
constexpr int drawn_port_count = 1999;
// No ordinary client sends from a well-known port; services there (echo, chargen) answer back.
constexpr in_port_t lowest_client_port = 1024;

int choose_port(int argc, char** argv)
{
    if (argc == 2) {
        const int port = read_port(argv[1]);
        if (port < lowest_port || port > highest_port)
            fail("Port must be in range [10000, 12000]\n");
        return port;
    }
    srand(static_cast<unsigned>(time(nullptr)));
    return lowest_port + rand() % drawn_port_count;
}

// Answering our own port, or a service port, could start an echo that never ends, since that
// peer answers back and so does the server.
bool is_client(const sockaddr_in& sender, in_port_t own_port)
{
    return sender.sin_port != own_port && ntohs(sender.sin_port) >= lowest_client_port;
}

in_port_t bound_port(int endpoint)
{
    sockaddr_in self;
    socklen_t self_len = sizeof self;
    if (getsockname(endpoint, reinterpret_cast<sockaddr*>(&self), &self_len) != 0)
        fail("Error, Impossible to Bind Socket\n");
    return self.sin_port;
}

[[noreturn]] void run_echo_loop(int endpoint)
{
    const in_port_t own_port = bound_port(endpoint);
    text_buffer text{};
    sockaddr_in sender;
    socklen_t sender_len;
    for (;;) {
        // Take a queued datagram without blocking; only when none is waiting is the log flushed,
        // so an idle server has written out every line while a burst batches its writes.
        if (receive_text(endpoint, text, sender, sender_len, MSG_DONTWAIT) == -1) {
            (void)fflush(stdout);
            if (receive_text(endpoint, text, sender, sender_len) == -1)
                continue;
        }
        if (!is_client(sender, own_port))
            continue;
        char line[log_line_size];
        const std::size_t length = format_log_line(line, text, text_length(text), sender.sin_addr);
        (void)fwrite(line, 1, length, stdout);
        send_text(endpoint, text, sender, sender_len);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        (void)printf("Usage: %s <port>\n%s", argv[0], about);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        (void)puts("server " ECHO_VERSION);
        return 0;
    }
    if (argc < 1 || argc > 2)
        fail("Usage: %s <port>\n", argc > 0 ? argv[0] : "server");
    const int endpoint = open_endpoint();
    const int port = choose_port(argc, argv);
    const sockaddr_in address = make_address(htonl(INADDR_ANY), port);
    if (bind(endpoint, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail("Error, Impossible to Bind Socket\n");
    (void)printf("Bind Complete on %d!\n", port);
    run_echo_loop(endpoint);
}
