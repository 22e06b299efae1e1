#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <vector>

#include "messages.h"
#include "peer.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string start_under_path = START_UNDER_PATH;

// The file status flags of the process's descriptor (the "flags:" line of /proc/PID/fdinfo/FD).
long status_flags(pid_t pid, int fd)
{
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string word; info >> word;)
        if (word == "flags:" && info >> word)
            return std::stol(word, nullptr, 8);
    return -1;
}

// A server whose log is a pipe whose write end is non-blocking, as some supervisors and runtimes
// hand it over, and that nobody reads yet.
running_server start_on_nonblocking_pipe()
{
    server_options nonblocking;
    nonblocking.wrapper = {start_under_path, "nonblocking-output"};
    running_server server = start_server(server_path, nonblocking);
    const long flags = status_flags(server.process.pid, 1);
    EXPECT_NE(flags, -1);
    EXPECT_NE(flags & O_NONBLOCK, 0) << "standard output is blocking";
    return server;
}

// Whether the process sleeps in a poll: where the log waits for room in its output.
bool waits_in_poll(pid_t pid)
{
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    return call >> number &&
           (number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll));
}

// Sends one datagram at a time, each with a text of its own, the next once the last is answered,
// until one is not answered within a second and the server waits in a poll (its line waits for
// room in the pipe), or the log holds twice what the pipe and a buffer can hold. Returns the
// texts answered; ends the test when the answers did not stop so.
std::vector<std::string> answered_until_the_log_is_full(const running_server& server,
                                                        const peer& client)
{
    const long capacity = fcntl(server.process.out, F_GETPIPE_SZ);
    EXPECT_GT(capacity, 0);
    std::vector<std::string> answered;
    for (long logged = 0, i = 0; logged < 2 * (capacity + 4096); ++i) {
        const std::string text = "a line for a slow reader " + std::to_string(i);
        send_to(client, text, server.port);
        logged += static_cast<long>(log_line(text).size());
        const auto answer = receive_from(client, milliseconds(1000));
        if (!answer && waits_in_poll(server.process.pid))
            return answered;
        if (answer) {
            EXPECT_EQ(answer->payload, text);
            answered.push_back(answer->payload);
        }
    }
    ADD_FAILURE() << "the answers did not wait for the log: " << answered.size() << " answered";
    return answered;
}

// The signal has been taken and the server waits in its poll again.
bool taken_while_waiting(pid_t pid, int signal)
{
    return !is_pending(pid, signal) && waits_in_poll(pid);
}

// Every answer has its line, in order, and the log outgrew the pipe: the log waited for its
// reader instead of dropping what it could not write at once.
void expect_a_line_for_every_answer(const running_server& server, const std::string& rest,
                                    const std::vector<std::string>& answered)
{
    const std::string log = server.out + rest;
    const std::string start = "Socket created!\n" + bind_line(server.port);
    ASSERT_EQ(log.substr(0, start.size()), start);
    std::string expected;
    for (const std::string& text : answered)
        expected += log_line(text);
    // A datagram whose answer was lost on the way has its line too.
    const std::string lines = log.substr(start.size());
    EXPECT_EQ(lines.substr(0, expected.size()), expected)
        << answered.size() << " answered, " << std::count(lines.begin(), lines.end(), '\n')
        << " lines logged";
    // Lines written one at a time share the pipe's pages, so it is full within a line of its size.
    EXPECT_GT(static_cast<long>(log.size()), fcntl(server.process.out, F_GETPIPE_SZ) - 100)
        << "the log never filled the pipe";
}

// The echo waits for the log, as on a blocking pipe: the answers stop while the pipe is full,
// every answered datagram has its line once the reader reads, and a stop signal then writes out
// the whole log before the server ends by it.
TEST(ServerLog, LosesNoLineToASlowReaderOfANonBlockingPipe)
{
    running_server server = start_on_nonblocking_pipe();
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    std::vector<std::string> answered = answered_until_the_log_is_full(server, client);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    ASSERT_TRUE(comes_true([&] { return taken_while_waiting(server.process.pid, SIGTERM); }));
    int status = 0;
    EXPECT_EQ(waitpid(server.process.pid, &status, WNOHANG), 0)
        << "ended before its log was written out";
    const std::string rest = read_all(server.process.out);
    EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
    // The datagram whose line waited for room is answered once it is written.
    for (auto late = receive_from(client, milliseconds(500)); late;
         late = receive_from(client, milliseconds(500)))
        answered.push_back(late->payload);
    close_peer(client);
    expect_a_line_for_every_answer(server, rest, answered);
}

// A second stop signal ends the server at once while its log waits for room.
TEST(ServerLog, EndsAtOnceOnASecondSignalWhileANonBlockingPipeIsFull)
{
    running_server server = start_on_nonblocking_pipe();
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    (void)answered_until_the_log_is_full(server, client);
    ASSERT_FALSE(HasFailure());
    close_peer(client);
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    ASSERT_TRUE(comes_true([&] { return taken_while_waiting(server.process.pid, SIGTERM); }));
    int status = 0;
    ASSERT_EQ(waitpid(server.process.pid, &status, WNOHANG), 0)
        << "ended before its log was written out";
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
}

} // namespace
