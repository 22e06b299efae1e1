#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_server.h"
#include "forge.h"
#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "scratch.h"
#include "skip.h"

namespace {

const std::string client_path = CLIENT_PATH;

// The clients run side by side, so the whole test takes one wait of ten seconds. Each gives up
// ten seconds after its send, strays or not, and with both streams on one pipe its message
// follows the prompt.
TEST(ClientFailures, GivesUpTenSecondsAfterItsSendWhenNoAnswerComes)
{
    using clock_type = std::chrono::steady_clock;
    constexpr std::chrono::seconds stray_every{3};
    struct waiting_client {
        const char* name;
        int strays = 0; // datagrams from another port: the first at once, then one every 3 s
        fake_server server{};
        peer other{};
        std::string out{};
        clock_type::time_point prompted{}; // the send follows at once: its input is waiting
        clock_type::time_point ended{};
    };
    std::vector<waiting_client> cases(3);
    cases[0].name = "server silent";
    cases[1].name = "answer from another port";
    cases[1].strays = 1;
    cases[2].name = "strays from another port every 3 s";
    cases[2].strays = 4;
    spawn_options merged;
    merged.merged = true;
    const milliseconds limit{30000};
    std::vector<std::thread> readers;
    for (auto& c : cases) {
        c.other = open_peer();
        child& client = c.server.start(client_path, {"127.0.0.1", "{port}"}, "hello\n", merged);
        readers.emplace_back([&c, &client, limit] {
            read_until_contains(client.out, c.out, client_opening, limit);
            c.prompted = clock_type::now();
            read_until(
                client.out, c.out, [](const std::string&) { return false; }, limit);
            c.ended = clock_type::now();
        });
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& request = c.server.take_request();
        // No early return: every client started here must still be waited for below.
        EXPECT_TRUE(request.has_value());
        if (!request)
            continue;
        EXPECT_EQ(request->payload, "hello");
        const auto sent = clock_type::now();
        for (int stray = 0; stray < c.strays; ++stray) {
            std::this_thread::sleep_until(sent + stray * stray_every);
            send_to(c.other, "hello", request->port);
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto& c = cases[i];
        SCOPED_TRACE(c.name);
        readers[i].join();
        EXPECT_EQ(c.out, client_opening + no_answer);
        EXPECT_EQ(wait_exit(c.server.client, limit), 1);
        const auto waited = std::chrono::duration_cast<milliseconds>(c.ended - c.prompted);
        EXPECT_GE(waited.count(), 9500);
        EXPECT_LE(waited.count(), 11000);
    }
}

// The system answers a datagram to a closed loopback port with ICMP port unreachable at once,
// and a send to port 0 it refuses outright: neither is waited out.
TEST(ClientFailures, EndsAtOnceWhenTheSystemKnowsNoAnswerWillCome)
{
    peer gone = open_peer();
    const std::string closed_port = std::to_string(gone.port);
    close_peer(gone);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"nobody on the port", {"127.0.0.1", closed_port}, no_server_on_port},
        {"nobody on the port, asked at 0.0.0.0", {"0.0.0.0", closed_port}, no_server_on_port},
        {"nobody on the port, asked by name", {"localhost", closed_port}, no_server_on_port},
        {"port 0", {"127.0.0.1", "abc"}, send_refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome result = run(client_path, c.args, "hello\n");
        EXPECT_EQ(result.out, client_opening);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 1);
        // On one pipe for both streams, as on a terminal, the message follows the prompt.
        spawn_options merged;
        merged.merged = true;
        EXPECT_EQ(run_with(client_path, c.args, merged, "hello\n").out, client_opening + c.err);
    }
}

// Status 0 says the answer was printed: an echo line that cannot be written must not pass for
// that, wherever the write fails. Each row starts the client as it says, readies its output
// once the client has started and again once the request has come, and checks what reached the
// output after the run.
TEST(ClientFailures, FailWhenTheEchoLineCannotBeWritten)
{
    const scratch_file limited_out{"client.out"};
    std::string held;
    const auto nothing = [](child&) {};
    spawn_options full_disk;
    full_disk.out_file = "/dev/full";
    spawn_options trapped;
    trapped.ignored = {SIGPIPE};
    spawn_options limited;
    limited.out_file = limited_out.path;
    limited.file_size_limit = client_opening.size();
    spawn_options full;
    full.nonblocking_out = true;
    full.full_out = true;
    const struct {
        const char* name;
        spawn_options start;
        std::function<void(child&)> started;       // before the request
        std::function<void(child&)> before_answer; // once the request has come
        std::function<void(child&)> after;         // once it has ended
    } cases[] = {
        // A full disk: on /dev/full the prompt's flush fails already.
        {"standard output on /dev/full", full_disk, nothing, nothing, nothing},
        // The opening lines are written and read, and only then does standard output refuse, so
        // only the echo line's own write can tell. SIGPIPE ignored, as a shell's trap leaves it
        // across exec: the write fails with EPIPE.
        {"standard output closed after the opening lines", trapped,
         [](child& client) {
             std::string out;
             EXPECT_TRUE(read_until_contains(client.out, out, client_opening));
             EXPECT_EQ(out, client_opening);
             close_fd(client.out);
         },
         nothing, nothing},
        // A file at its size limit refuses the write (EFBIG) and raises SIGXFSZ, whose default
        // would end the client unheard. The limit lets the opening lines in, so only the echo
        // line meets it.
        {"the file-size limit", limited, nothing, nothing,
         [&](child&) { EXPECT_EQ(read_file(limited_out.path), client_opening); }},
        // A non-blocking standard output that is full refuses the opening lines (EAGAIN), and
        // the C library drops them; drained before the answer comes, it takes the echo line.
        // The output is not what it should be, so the run must not pass for a success because
        // the last write went in. The request comes after the prompt's flush: the refused write
        // is behind it, and no other comes before the answer.
        {"opening lines lost to a full non-blocking output", full, nothing,
         [&](child& client) { held = read_held(client.out); },
         [&](child& client) {
             EXPECT_FALSE(held.empty());
             EXPECT_EQ(held.find_first_not_of('.'), std::string::npos)
                 << "more than the filler went in";
             EXPECT_EQ(read_all(client.out), echo_line("hello"));
         }},
    };
    fake_server server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        child& client = server.start(client_path, {"127.0.0.1", "{port}"}, "hello\n", c.start);
        c.started(client);
        ASSERT_TRUE(server.take_request().has_value());
        c.before_answer(client);
        server.answer("hello");
        EXPECT_EQ(read_all(client.err), print_failed);
        EXPECT_EQ(wait_exit(client), 1);
        c.after(client);
    }
}

// Anyone can send ICMP. Only an error about the request itself, and only a destination
// unreachable that says the server cannot be reached, ends the wait; the first two rows show
// that the forged errors do reach it.
TEST(ClientFailures, HeedsOnlyErrorsAboutItsRequest)
{
    SKIP_UNLESS_ROOT("forging ICMP needs a raw socket, which needs root");
    enum : int { dest_unreach = 3, time_exceeded = 11 };
    const struct {
        const char* name;
        int type;
        int code;
        const char* quoted_address;
        int quoted_port_offset; // from the server's port
        std::string err;        // empty: the answer is printed
    } cases[] = {
        {"port unreachable about the request", dest_unreach, 3, "127.0.0.1", 0, no_server_on_port},
        {"host unreachable about the request", dest_unreach, 1, "127.0.0.1", 0, server_unreachable},
        {"network unreachable", dest_unreach, 0, "127.0.0.1", 0, server_unreachable},
        {"protocol unreachable", dest_unreach, 2, "127.0.0.1", 0, server_unreachable},
        {"host prohibited", dest_unreach, 10, "127.0.0.1", 0, server_unreachable},
        {"communication prohibited", dest_unreach, 13, "127.0.0.1", 0, server_unreachable},
        {"precedence cut off", dest_unreach, 15, "127.0.0.1", 0, server_unreachable},
        // A path MTU hint, which the system takes in by itself.
        {"fragmentation needed about the request", dest_unreach, 4, "127.0.0.1", 0, ""},
        // The request carries no source route.
        {"source route failed about the request", dest_unreach, 5, "127.0.0.1", 0, ""},
        {"port unreachable about another port", dest_unreach, 3, "127.0.0.1", 1, ""},
        {"port unreachable about another address", dest_unreach, 3, "127.0.0.2", 0, ""},
        {"time exceeded about the request", time_exceeded, 0, "127.0.0.1", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_server server;
        server.start(client_path, {"127.0.0.1", "{port}"}, "hello\n");
        const auto& request = server.take_request();
        ASSERT_TRUE(request.has_value());
        send_forged_icmp(c.type, c.code, request->port, c.quoted_address,
                         server.port() + c.quoted_port_offset);
        // The error has been handled, or is queued before the answer, when the answer goes.
        if (c.err.empty())
            server.answer("the answer");
        const outcome result = server.finish();
        EXPECT_EQ(result.out,
                  client_opening + (c.err.empty() ? echo_line("the answer") : std::string()));
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
    }
}

// An ICMP error that finds the client's buffer full is not queued, but the socket is still
// marked in error, and poll reports it until someone takes the mark off. The client must neither
// spin on it nor stop reading: it reads the datagrams that filled its buffer, then the answer.
TEST(ClientFailures, ReadsOnAfterAnErrorWithNoRoomInItsBuffer)
{
    SKIP_UNLESS_ROOT("forging ICMP needs a raw socket, which needs root");
    fake_server server;
    peer stray = open_peer();
    child& client = server.start(client_path, {"127.0.0.1", "{port}"}, "hello\n");
    const auto& request = server.take_request();
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(kill(client.pid, SIGSTOP), 0);
    ASSERT_TRUE(comes_true([&] { return state_of(client.pid) == 'T'; }));
    // Until the kernel drops one, so the buffer is full to its limit.
    for (int sent = 0; sent < 100000; ++sent) {
        send_to(stray, "filler", request->port);
        const auto queue = queue_of(request->port);
        ASSERT_TRUE(queue.has_value());
        if (queue->drops > 0)
            break;
    }
    ASSERT_GT(queue_of(request->port)->drops, 0);
    const long unreachable_before = icmp_counter("InDestUnreachs");
    send_forged_icmp(3, 3, request->port, "127.0.0.1", server.port());
    // Taken in by the system before the client runs again, while its buffer is still full.
    ASSERT_TRUE(comes_true([&] { return icmp_counter("InDestUnreachs") > unreachable_before; }));
    ASSERT_EQ(kill(client.pid, SIGCONT), 0);
    ASSERT_TRUE(drained(request->port))
        << "it printed " << read_all(client.out, milliseconds(1000)) << read_all(client.err);
    server.answer("the answer");
    const outcome result = server.finish();
    EXPECT_EQ(result.out, client_opening + echo_line("the answer"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

bool is_poll(uint64_t number)
{
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

// Poll can say readable when no datagram is left to read (another reader of the socket took it
// in between). The client must then wait on to its limit, not block in a receive past it. The
// client is traced, and the answer is taken off its socket as its poll returns.
TEST(ClientFailures, GivesUpInTimeWhenWhatPollSawIsGone)
{
    fake_server server;
    child& client = server.start(client_path, {"127.0.0.1", "{port}"}, std::nullopt);
    std::string out;
    ASSERT_TRUE(read_until_contains(client.out, out, client_opening));
    // Taken once before the trace, so that a system call filter that refuses pidfd_getfd (as a
    // container's may) skips the test rather than failing it halfway.
    const int probe = take_socket_of(client.pid);
    if (probe == -1 && (errno == EPERM || errno == EACCES || errno == ENOSYS))
        SKIP_OR_FAIL_IN_CI("the client's socket cannot be taken: " << strerror(errno));
    ASSERT_NE(probe, -1) << strerror(errno);
    close(probe);
    if (ptrace(PTRACE_SEIZE, client.pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0)
        SKIP_OR_FAIL_IN_CI("the client cannot be traced: " << strerror(errno));
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, client.pid, nullptr, nullptr), 0) << strerror(errno);
    int status = 0;
    ASSERT_EQ(waitpid(client.pid, &status, 0), client.pid);
    write_all(client.in, "hello\n");
    close_fd(client.in);
    bool answered = false;
    bool taken = false;
    uint64_t number = 0;
    int signal = 0;
    for (int stops = 0; stops < 100000 && !taken; ++stops) {
        ASSERT_EQ(ptrace(PTRACE_SYSCALL, client.pid, nullptr, signal), 0) << strerror(errno);
        ASSERT_EQ(waitpid(client.pid, &status, 0), client.pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << "the client ended with " << status;
        signal = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal for the client, given to it; a stop of the tracer's own is passed over.
            if (status >> 16 == 0)
                signal = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, client.pid, sizeof info, &info), 0);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            number = info.entry.nr;
            // The request has gone by the time the client polls for the answer.
            if (is_poll(number) && !answered) {
                ASSERT_TRUE(server.take_request().has_value());
                server.answer("the answer");
                answered = true;
            }
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && is_poll(number) && info.exit.rval > 0) {
            const int socket = take_socket_of(client.pid);
            ASSERT_NE(socket, -1) << strerror(errno);
            char payload[64];
            const ssize_t got = recv(socket, payload, sizeof payload, MSG_DONTWAIT);
            close(socket);
            ASSERT_EQ(got, static_cast<ssize_t>(sizeof "the answer" - 1));
            taken = true;
        }
    }
    ASSERT_TRUE(taken);
    ASSERT_EQ(ptrace(PTRACE_DETACH, client.pid, nullptr, nullptr), 0) << strerror(errno);
    // Ten seconds after its send, and a bound on top in which a client blocked past it shows.
    const milliseconds limit{20000};
    const outcome result = server.finish(limit);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, no_answer);
    EXPECT_EQ(result.status, 1);
}

} // namespace
