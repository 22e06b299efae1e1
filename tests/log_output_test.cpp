// The server's log writer on each kind of output it meets: a pipe or a stream socket that takes
// part of a write, an output full until its reader reads, a terminal.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "log_output.h"
#include "spawn.h"

namespace {

// The two ends of an output: the log writes to out, the test reads from in. Closed at scope end.
struct output_ends {
    int in = -1;
    int out = -1;
    ~output_ends()
    {
        close_fd(in);
        close_fd(out);
    }
};

// Lines of many lengths, none a fraction of the buffer, so that writes end anywhere in a line.
// The writer takes bytes, whatever a line holds: these are of its own, not the server's form.
std::string line_of(int i)
{
    return "line " + std::to_string(i) + ": " +
           std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)) + "\n";
}

// Reads fd to its end a little at a time, pausing between reads, as a slow reader does; the
// writer meanwhile finds the output full again and again.
std::string read_slowly(int fd)
{
    std::string got;
    char bytes[512];
    for (int reads = 0; reads < 1000000; ++reads) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, static_cast<int>(patience.count())) != 1)
            break;
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n <= 0)
            break;
        got.append(bytes, static_cast<std::size_t>(n));
        if (reads % 8 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return got;
}

// The log, opened on the writing end, flooded with lines of many lengths, all written out;
// returns them.
std::string flood(log_output& log)
{
    std::string lines;
    for (int i = 0; i < 3000; ++i) {
        const std::string line = line_of(i);
        add_to_log(log, line.data(), line.size());
        lines += line;
    }
    write_out_log(log);
    return lines;
}

// Flooded through a non-blocking pipe that its reader empties slowly, the log comes out whole,
// every line once, in order: a write that finds the pipe full waits for room.
TEST(LogOutput, WritesEveryLineOnceInOrderThroughASlowReader)
{
    output_ends ends;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ends.in = fds[0];
    ends.out = fds[1];
    ASSERT_EQ(fcntl(ends.out, F_SETFL, fcntl(ends.out, F_GETFL) | O_NONBLOCK), 0);
    std::string read_back;
    std::thread reader([&] { read_back = read_slowly(ends.in); });
    static log_output log;
    open_log(log, ends.out);
    const std::string expected = flood(log);
    close_fd(ends.out);
    reader.join();
    ASSERT_EQ(read_back.size(), expected.size());
    EXPECT_TRUE(read_back == expected) << "the log differs from the lines given";
}

// Whether the thread sleeps in a poll (its system call, from /proc).
bool polls(pid_t thread)
{
    std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string number;
    return call >> number && (number == std::to_string(SYS_ppoll)
#ifdef SYS_poll
                              || number == std::to_string(SYS_poll)
#endif
                             );
}

// A stream socket (as the journal's is) with small buffers takes part of a write when what it
// holds leaves room for some of it: the rest must follow, not the block again from its start.
// Bytes sent ahead of the log leave that room; the reader starts only once the log waits for room.
TEST(LogOutput, WritesTheRestOfAWriteThatAStreamSocketTookPartOf)
{
    for (const std::size_t ahead : {1000u, 1500u, 2000u, 2500u, 3000u}) {
        SCOPED_TRACE(std::to_string(ahead) + " bytes ahead");
        output_ends ends;
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ends.out = fds[0];
        ends.in = fds[1];
        const int small = 1; // raised to the system's least
        ASSERT_EQ(setsockopt(ends.out, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ASSERT_EQ(setsockopt(ends.in, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        ASSERT_EQ(fcntl(ends.out, F_SETFL, fcntl(ends.out, F_GETFL) | O_NONBLOCK), 0);
        static log_output log;
        open_log(log, ends.out);
        const std::string before(ahead, '#');
        ASSERT_EQ(write(ends.out, before.data(), before.size()),
                  static_cast<ssize_t>(before.size()));
        const pid_t writer = static_cast<pid_t>(syscall(SYS_gettid));
        std::atomic<bool> done{false};
        std::string read_back;
        std::thread reader([&] {
            (void)comes_true([&] { return done || polls(writer); });
            read_back = read_all(ends.in);
        });
        const std::string expected = before + flood(log);
        done = true;
        close_fd(ends.out);
        reader.join();
        ASSERT_EQ(read_back.size(), expected.size());
        EXPECT_TRUE(read_back == expected) << "the log differs from the lines given";
    }
}

// On a terminal each line is written as it comes, as stdio does there; elsewhere lines are held
// until the buffer is written out, so that a burst costs few writes.
TEST(LogOutput, WritesEachLineAtOnceOnATerminalOnly)
{
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "a terminal" : "a pipe");
        output_ends ends;
        if (terminal) {
            ends.in = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_NE(ends.in, -1) << strerror(errno);
            ASSERT_EQ(grantpt(ends.in), 0);
            ASSERT_EQ(unlockpt(ends.in), 0);
            ends.out = open(ptsname(ends.in), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_NE(ends.out, -1) << strerror(errno);
            termios raw{};
            ASSERT_EQ(tcgetattr(ends.out, &raw), 0);
            cfmakeraw(&raw);
            ASSERT_EQ(tcsetattr(ends.out, TCSANOW, &raw), 0);
        } else {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            ends.in = fds[0];
            ends.out = fds[1];
        }
        static log_output log;
        open_log(log, ends.out);
        const std::string line = line_of(5);
        add_to_log(log, line.data(), line.size());
        std::string got;
        const bool came = read_until(
            ends.in, got, [&](const std::string& seen) { return seen.size() >= line.size(); },
            terminal ? patience : milliseconds(200));
        if (terminal) {
            ASSERT_TRUE(came) << "the line was held: " << got;
            EXPECT_EQ(got, line);
        } else {
            EXPECT_EQ(got, "") << "written before the buffer was written out";
            write_out_log(log);
            ASSERT_TRUE(read_until(
                ends.in, got, [&](const std::string& seen) { return seen.size() >= line.size(); }));
            EXPECT_EQ(got, line);
        }
    }
}

} // namespace
