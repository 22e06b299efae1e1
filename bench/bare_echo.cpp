// The yardstick for the server's speed: a blocking receive and a send on a buffer of the server's
// text size, with no log. It answers what the server answers (the bytes before the first zero),
// so the load tool's checks hold for both and the two are measured under exactly the same load.

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bound_socket.h"
#include "endpoint.h"

int main(int argc, char** argv)
{
    const int fd = open_bound_socket(argc, argv, "bare_echo", false);
    char buffer[text_size];
    for (;;) {
        sockaddr_in sender;
        socklen_t sender_len = sizeof sender;
        const ssize_t received = recvfrom(fd, buffer, sizeof buffer, 0,
                                          reinterpret_cast<sockaddr*>(&sender), &sender_len);
        if (received < 0)
            continue;
        (void)sendto(fd, buffer, strnlen(buffer, static_cast<std::size_t>(received)), 0,
                     reinterpret_cast<sockaddr*>(&sender), sender_len);
    }
}
