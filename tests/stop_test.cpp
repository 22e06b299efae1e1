#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "figures.h"
#include "messages.h"
#include "peer.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string load_path = ECHO_LOAD_PATH;

std::string log_path(const std::string& name)
{
    return testing::TempDir() + "stop_test_" + name + "_" + std::to_string(getpid()) + ".log";
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The log's lines after the two start-up lines.
long records_in(const std::string& log)
{
    return static_cast<long>(std::count(log.begin(), log.end(), '\n')) - 2;
}

// Answers that reach the peer until none has come for a while.
long collect_answers(const peer& client)
{
    long answers = 0;
    while (answers < 100000 && receive_from(client, milliseconds(500)))
        ++answers;
    return answers;
}

// With its log on a file, the server holds lines in its buffer while it is busy; a stop must
// write them all out and still end by the signal, as the parent and the shell expect.
TEST(Stop, WritesOutEveryAnsweredLineWhenStoppedUnderLoad)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server_options to_file;
        to_file.log_path = log_path("load");
        running_server server = start_server(server_path, to_file);
        const stop_at_exit server_guard{server.process};
        child load = spawn(load_path, {"--port", std::to_string(server.port), "--senders", "4",
                                       "--window", "8", "--count", "1000000000", "--seconds", "2",
                                       "--timeout-ms", "2000", "--seed", std::to_string(round)});
        const stop_at_exit load_guard{load};
        std::this_thread::sleep_for(milliseconds(300 + 100 * round));
        ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
        EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
        // The senders go on until their time is up. A socket that takes their datagrams keeps
        // the system from answering each with ICMP port unreachable, whose budget is shared by
        // every test on the machine.
        peer sink = open_peer("127.0.0.1", server.port);

        std::string result;
        read_until_contains(load.out, result, "\n", milliseconds(30000));
        EXPECT_EQ(wait_exit(load, milliseconds(30000)), 0) << result;
        close_peer(sink);
        auto values = figures(result);
        EXPECT_GT(values["answered"], 0);
        EXPECT_EQ(values["wrong"], 0);
        const std::string log = read_file(to_file.log_path);
        (void)remove(to_file.log_path.c_str());
        EXPECT_EQ(static_cast<double>(records_in(log)), values["answered"]) << result;
        EXPECT_EQ(log.empty() ? '\0' : log.back(), '\n');
    }
}

// A burst and a signal at once: the signal lands while the server works through the burst or
// just as it goes idle, and either way every answer has its line.
TEST(Stop, WritesOutEveryAnsweredLineWhenStoppedAsItGoesIdle)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server_options to_file;
        to_file.log_path = log_path("idle");
        running_server server = start_server(server_path, to_file);
        const stop_at_exit server_guard{server.process};
        peer client = open_peer();
        for (int i = 0; i < round; ++i)
            send_to(client, "burst", server.port);
        ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
        const long answers = collect_answers(client);
        close_peer(client);
        EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
        const std::string log = read_file(to_file.log_path);
        (void)remove(to_file.log_path.c_str());
        EXPECT_EQ(records_in(log), answers);
    }
}

TEST(Stop, EndsByEachStopSignalWhenIdle)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        server_options to_file;
        to_file.log_path = log_path("signal");
        running_server server = start_server(server_path, to_file);
        const stop_at_exit server_guard{server.process};
        peer client = open_peer();
        send_to(client, "ping", server.port);
        EXPECT_TRUE(receive_from(client).has_value());
        close_peer(client);
        ASSERT_EQ(kill(server.process.pid, signal), 0);
        EXPECT_EQ(wait_exit(server.process), 128 + signal);
        EXPECT_EQ(read_file(to_file.log_path),
                  "Socket created!\n" + bind_line(server.port) + log_line("ping"));
        (void)remove(to_file.log_path.c_str());
    }
}

// nohup's promise holds: a stop signal ignored when the server starts stays ignored.
TEST(Stop, KeepsASignalIgnoredAtStartIgnored)
{
    server_options under_nohup;
    under_nohup.wrapper = {"/usr/bin/nohup"};
    running_server server = start_server(server_path, under_nohup);
    const stop_at_exit server_guard{server.process};
    ASSERT_EQ(kill(server.process.pid, SIGHUP), 0);
    peer client = open_peer();
    send_to(client, "still here", server.port);
    const auto answer = receive_from(client);
    EXPECT_EQ(answer ? answer->payload : "(no answer)", "still here");
    close_peer(client);
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
}

// Sends one datagram at a time until the server stops answering, which it does once its log,
// a pipe nobody reads, is full and the write blocks. Returns the answers that came.
long fill_log_pipe(const running_server& server, const peer& client)
{
    for (long answers = 0; answers < 20000; ++answers) {
        send_to(client, "fill the pipe with a line of some length", server.port);
        if (!receive_from(client, milliseconds(300)))
            return answers;
    }
    ADD_FAILURE() << "the server kept answering with its log unread";
    return 0;
}

// A signal that interrupts a blocked log write must not lose what the write held: once the
// reader reads again, every line comes out, and then the server ends by the signal.
TEST(Stop, LosesNoLineWhenStoppedWhileTheLogBlocks)
{
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    const long answers = fill_log_pipe(server, client);
    ASSERT_GT(answers, 0);
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    std::this_thread::sleep_for(milliseconds(200));
    const std::string rest = read_all(server.process.out);
    // Blocked in the log write of a datagram, the server answers it once the line is out;
    // blocked in the flush before an idle wait, it has answered everything it logged.
    const long late = collect_answers(client);
    close_peer(client);
    EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
    const std::string log = server.out + rest;
    EXPECT_EQ(records_in(log), answers + late);
    EXPECT_LE(late, 1);
}

// A second signal while the log cannot be written out ends the server at once.
TEST(Stop, EndsAtOnceOnASecondSignalWhileTheLogBlocks)
{
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    ASSERT_GT(fill_log_pipe(server, client), 0);
    close_peer(client);
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    std::this_thread::sleep_for(milliseconds(300));
    int status = 0;
    EXPECT_EQ(waitpid(server.process.pid, &status, WNOHANG), 0)
        << "ended before its log was written out";
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(server.process), 128 + SIGTERM);
}

} // namespace
