#include "log_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// A poll cut short by a signal returns early; the caller's write then tells whether to wait again.
void wait_until_writable(int fd)
{
    pollfd output{fd, POLLOUT, 0};
    (void)poll(&output, 1, -1);
}

} // namespace

void open_log(log_output& log, int fd)
{
    log.fd = fd;
    log.each_line = isatty(fd) == 1;
    log.used = 0;
    // The few bytes stdio holds fit in what a writable pipe takes in one write.
    wait_until_writable(fd);
    (void)fflush(stdout);
}

void add_to_log(log_output& log, const char* line, std::size_t length)
{
    while (length > sizeof log.bytes - log.used) {
        const std::size_t fits = sizeof log.bytes - log.used;
        memcpy(log.bytes + log.used, line, fits);
        log.used += fits;
        write_out_log(log);
        line += fits;
        length -= fits;
    }
    memcpy(log.bytes + log.used, line, length);
    log.used += length;
    if (log.each_line)
        write_out_log(log);
}

void write_out_log(log_output& log)
{
    for (std::size_t done = 0; done < log.used;) {
        const ssize_t wrote = write(log.fd, log.bytes + done, log.used - done);
        if (wrote > 0)
            done += static_cast<std::size_t>(wrote);
        else if (wrote == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            wait_until_writable(log.fd);
        else if (wrote != -1 || errno != EINTR)
            break;
    }
    log.used = 0;
}
