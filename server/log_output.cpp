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

// After a write failed with done bytes out: what is left of the line it cut is kept, the rest
// dropped. Every buffer holds whole lines, so the cut line ends within it.
void keep_cut_tail(log_output& log, std::size_t done)
{
    const bool at_line_start = done == 0 ? !log.starts_cut : log.bytes[done - 1] == '\n';
    const void* end = at_line_start ? nullptr : memchr(log.bytes + done, '\n', log.used - done);
    if (end == nullptr) {
        log.used = 0;
        log.starts_cut = false;
        return;
    }
    const std::size_t tail =
        static_cast<std::size_t>(static_cast<const char*>(end) - log.bytes) + 1 - done;
    memmove(log.bytes, log.bytes + done, tail);
    log.used = tail;
    log.starts_cut = true;
}

} // namespace

void open_log(log_output& log, int fd)
{
    log.fd = fd;
    log.each_line = isatty(fd) == 1;
    log.starts_cut = false;
    log.used = 0;
    // The few bytes stdio holds fit in what a writable pipe takes in one write, but stdio drops
    // them if its write fails: the wait goes on through signals, until fd is writable (or broken).
    pollfd output{fd, POLLOUT, 0};
    while (poll(&output, 1, -1) == -1 && errno == EINTR) {
    }
    (void)fflush(stdout);
}

void add_to_log(log_output& log, const char* line, std::size_t length)
{
    if (length > sizeof log.bytes - log.used) {
        write_out_log(log);
        if (length > sizeof log.bytes - log.used)
            return;
    }
    memcpy(log.bytes + log.used, line, length);
    log.used += length;
    if (log.each_line)
        write_out_log(log);
}

void write_out_log(log_output& log)
{
    std::size_t done = 0;
    while (done < log.used) {
        const ssize_t wrote = write(log.fd, log.bytes + done, log.used - done);
        if (wrote > 0)
            done += static_cast<std::size_t>(wrote);
        else if (wrote == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            wait_until_writable(log.fd);
        else if (wrote != -1 || errno != EINTR)
            break;
    }
    if (done == log.used) {
        log.used = 0;
        log.starts_cut = false;
    } else {
        keep_cut_tail(log, done);
    }
}
