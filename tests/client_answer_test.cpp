#include <arpa/inet.h>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "forge.h"
#include "lan.h"
#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "skip.h"

namespace {

const std::string client_path = CLIENT_PATH;

// About a thousand datagrams from 250 ports on five loopback addresses reach the client while it waits
// and are all read and dropped (the kernel drops none, and the client's queue empties each time);
// then the one from the server is printed, and only it.
TEST(ClientAnswer, FloodFromManyPortsLeavesWhatItPrintsAlone)
{
    peer server = open_peer();
    child client = spawn(client_path, {"127.0.0.1", std::to_string(server.port)});
    const stop_at_exit client_guard{client};
    write_all(client.in, "hello\n");
    close_fd(client.in);
    const auto request = receive_from(server);
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(request->payload, "hello");

    const char* addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<peer> flooders;
    for (int i = 0; i < 250; ++i) {
        peer flooder = open_peer(addresses[i % 5]);
        // The server's port on another loopback address counts as the server: see the client.
        if (flooder.port == server.port)
            close_peer(flooder);
        else
            flooders.push_back(std::move(flooder));
    }
    int sent = 0;
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < flooders.size(); ++i) {
            // Texts an answer could have, the request's own among them.
            const std::string text = i % 3 == 0 ? "hello" : "flood " + std::to_string(sent);
            send_to(flooders[i], text, request->port);
            ++sent;
            // Small bursts stay far inside the client's receive buffer.
            if (sent % 50 == 0) {
                ASSERT_TRUE(drained(request->port))
                    << "after " << sent << "; it printed "
                    << read_all(client.out, milliseconds(1000));
            }
        }
    }
    ASSERT_TRUE(drained(request->port));
    const auto queue = queue_of(request->port);
    ASSERT_TRUE(queue.has_value());
    EXPECT_EQ(queue->drops, 0);

    send_to(server, "the answer", request->port);
    EXPECT_EQ(read_all(client.out), client_opening + echo_line("the answer"));
    EXPECT_EQ(read_all(client.err), "");
    EXPECT_EQ(wait_exit(client), 0);
    for (auto& flooder : flooders)
        close_peer(flooder);
}

// The client asks 10.200.0.1 from its own host; a datagram from any other address or port comes
// first and must not be printed, however close it looks.
TEST_F(ClientOnHosts, TakesOnlyTheServersAnswer)
{
    constexpr int port = 10000;
    peer server;
    on_host(server_host, [&] { server = open_peer(server_address, port); });
    const struct {
        const char* name;
        const std::string& host;
        const char* address;
        int port;
    } cases[] = {
        {"the server's host, another port", server_host, server_address, 0},
        {"another host, the server's port", second_host, second_address, port},
        {"the client's own host, the server's port", first_host, "127.0.0.1", port},
    };
    const std::string table = "/proc/thread-self/net/udp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer stray;
        on_host(c.host, [&] { stray = open_peer(c.address, c.port); });
        child& client = spawn_on(first_host, client_path, {server_address, std::to_string(port)});
        write_all(client.in, "hello\n");
        close_fd(client.in);
        const auto request = receive_from(server);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->address, first_address);
        send_to(stray, "hello", request->port, first_address);
        bool read_by_client = false;
        on_host(first_host, [&] { read_by_client = drained(request->port, table); });
        EXPECT_TRUE(read_by_client) << "it printed " << read_all(client.out, milliseconds(1000));
        send_to(server, "the answer", request->port, first_address);
        EXPECT_EQ(read_all(client.out), client_opening + echo_line("the answer"));
        EXPECT_EQ(read_all(client.err), "");
        EXPECT_EQ(wait_exit(client), 0);
        close_peer(stray);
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
        {"host unreachable about the request", dest_unreach, 1, "127.0.0.1", 0,
         server_unreachable},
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
        peer server = open_peer();
        child client = spawn(client_path, {"127.0.0.1", std::to_string(server.port)});
        const stop_at_exit client_guard{client};
        write_all(client.in, "hello\n");
        close_fd(client.in);
        const auto request = receive_from(server);
        ASSERT_TRUE(request.has_value());
        send_forged_icmp(c.type, c.code, request->port, c.quoted_address,
                         server.port + c.quoted_port_offset);
        if (c.err.empty()) {
            // The error has been handled, or is queued before the answer, when the answer goes.
            send_to(server, "the answer", request->port);
            EXPECT_EQ(read_all(client.out), client_opening + echo_line("the answer"));
        } else {
            EXPECT_EQ(read_all(client.out), client_opening);
        }
        EXPECT_EQ(read_all(client.err), c.err);
        EXPECT_EQ(wait_exit(client), c.err.empty() ? 0 : 1);
        close_peer(server);
    }
}


// An ICMP error that finds the client's buffer full is not queued, but the socket is still
// marked in error, and poll reports it until someone takes the mark off. The client must neither
// spin on it nor stop reading: it reads the datagrams that filled its buffer, then the answer.
TEST(ClientFailures, ReadsOnAfterAnErrorWithNoRoomInItsBuffer)
{
    SKIP_UNLESS_ROOT("forging ICMP needs a raw socket, which needs root");
    peer server = open_peer();
    peer stray = open_peer();
    child client = spawn(client_path, {"127.0.0.1", std::to_string(server.port)});
    const stop_at_exit client_guard{client};
    write_all(client.in, "hello\n");
    close_fd(client.in);
    const auto request = receive_from(server);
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
    send_forged_icmp(3, 3, request->port, "127.0.0.1", server.port);
    // Taken in by the system before the client runs again, while its buffer is still full.
    ASSERT_TRUE(comes_true([&] { return icmp_counter("InDestUnreachs") > unreachable_before; }));
    ASSERT_EQ(kill(client.pid, SIGCONT), 0);
    ASSERT_TRUE(drained(request->port))
        << "it printed " << read_all(client.out, milliseconds(1000)) << read_all(client.err);
    send_to(server, "the answer", request->port);
    EXPECT_EQ(read_all(client.out), client_opening + echo_line("the answer"));
    EXPECT_EQ(read_all(client.err), "");
    EXPECT_EQ(wait_exit(client), 0);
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
    peer server = open_peer();
    child client = spawn(client_path, {"127.0.0.1", std::to_string(server.port)});
    const stop_at_exit client_guard{client};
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
                const auto request = receive_from(server);
                ASSERT_TRUE(request.has_value());
                send_to(server, "the answer", request->port);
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
    EXPECT_EQ(read_all(client.out, limit), "");
    EXPECT_EQ(read_all(client.err, limit), no_answer);
    EXPECT_EQ(wait_exit(client, limit), 1);
}

} // namespace
