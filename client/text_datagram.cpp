#include "text_datagram.h"

#include <cstring>
#include <sys/socket.h>

std::size_t text_length(const text_buffer& text)
{
    return strnlen(text, text_size);
}

ssize_t send_text(int endpoint, const text_buffer& text, const sockaddr_in& to)
{
    return sendto(endpoint, text, text_length(text), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to);
}

ssize_t receive_text(int endpoint, text_buffer& text, sockaddr_in& sender, int flags)
{
    memset(text, 0, text_size);
    // A failed receive must leave the last sender intact, so the record is filled only on success.
    sockaddr_in from;
    socklen_t from_len = sizeof from;
    const ssize_t received =
        recvfrom(endpoint, text, text_size, flags, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (received != -1)
        sender = from;
    return received;
}
