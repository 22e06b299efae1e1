// The yardstick for a server that logs every datagram: the bare loop plus the line
// "Received: '<text>' | Sender IP: '<address>'" per datagram, with the least work that line can
// take: the text as received, put together with memcpy, the address written digit by digit, one
// fwrite into the default stdio buffer, flushed only when no datagram waits. For printable text
// without backslashes its line and the server's are the same bytes. It shares no code with the
// server it measures, only the line with the other logging yardsticks (raw_line.h).

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bound_socket.h"
#include "raw_line.h"

namespace {

ssize_t receive(int fd, char* buffer, sockaddr_in& sender, socklen_t& sender_len, int flags)
{
    sender_len = sizeof sender;
    return recvfrom(fd, buffer, raw_line::buffer_size, flags, reinterpret_cast<sockaddr*>(&sender),
                    &sender_len);
}

} // namespace

int main(int argc, char** argv)
{
    const int fd = open_bound_socket(argc, argv, "log_echo", false);
    char buffer[raw_line::buffer_size];
    for (;;) {
        sockaddr_in sender;
        socklen_t sender_len;
        // The server's pattern: a flush only when no datagram waits, so a burst batches writes.
        ssize_t received = receive(fd, buffer, sender, sender_len, MSG_DONTWAIT);
        if (received == -1) {
            (void)fflush(stdout);
            received = receive(fd, buffer, sender, sender_len, 0);
            if (received == -1)
                continue;
        }
        const std::size_t length = strnlen(buffer, static_cast<std::size_t>(received));
        char line[raw_line::line_size];
        (void)fwrite(line, 1, raw_line::format(line, buffer, length, sender.sin_addr), stdout);
        (void)sendto(fd, buffer, length, 0, reinterpret_cast<sockaddr*>(&sender), sender_len);
    }
}
