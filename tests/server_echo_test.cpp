// The server's echo on loopback: what it logs and answers, to whom and from which address, the
// sources its rules refuse, bursts and batches, and receives that fail.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "budget.h"
#include "endpoint.h"
#include "forge.h"
#include "messages.h"
#include "peer.h"
#include "ports.h"
#include "proc.h"
#include "skip.h"
#include "source_ports.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string client_path = CLIENT_PATH;

// Every log line must reach a pipe while the server still runs: it has no other way to end. The
// log shows the text in display form, which its record reads back only if each byte is shown as
// the form shows it; the echo is the text as received.
TEST(EchoLoop, LogsAndEchoesEachDatagram)
{
    const struct {
        const char* name;
        std::string sent;
        std::string text;
    } cases[] = {
        {"hello", "hello", "hello"},
        {"empty", "", ""},
        {"zero byte", std::string("ab\0cd", 5), "ab"},
        {"quote and line break", "it's\nsplit", "it's\nsplit"},
        {"terminal title and a forged line", "a\033]0;pwned\007b\nReceived: fake\n",
         "a\033]0;pwned\007b\nReceived: fake\n"},
        {"Italian, bad bytes, backslash", "caff\xc3\xa8 \xff\\", "caff\xc3\xa8 \xff\\"},
        {"one byte short of the cut", std::string(word_limit, 'y'), std::string(word_limit, 'y')},
        {"past the cut", std::string(text_size + 44, 'z'), std::string(text_size, 'z')},
    };
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = log_records(server).size();
        send_to(client, c.sent, server.port);
        const auto answer = receive_from(client);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, c.text);
        EXPECT_EQ(answer->port, server.port);
        ASSERT_TRUE(wait_for_records(server, before + 1));
        const std::vector<text_and_address> expected = {{c.text, "127.0.0.1"}};
        EXPECT_EQ(texts_and_addresses(log_records(server, before)), expected);
    }
}

TEST(EchoLoop, AnswersEachSenderAtItsOwnPort)
{
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer first = open_peer();
    peer second = open_peer();
    for (int round = 0; round < 3; ++round) {
        send_to(first, "one" + std::to_string(round), server.port);
        send_to(second, "two" + std::to_string(round), server.port);
        const auto to_first = receive_from(first);
        const auto to_second = receive_from(second);
        ASSERT_TRUE(to_first.has_value());
        ASSERT_TRUE(to_second.has_value());
        EXPECT_EQ(to_first->payload, "one" + std::to_string(round));
        EXPECT_EQ(to_second->payload, "two" + std::to_string(round));
    }
    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round) {
        expected.push_back("one" + std::to_string(round));
        expected.push_back("two" + std::to_string(round));
    }
    ASSERT_TRUE(wait_for_records(server, expected.size()));
    EXPECT_EQ(texts(log_records(server)), expected);
}

// A client that asks another loopback address than 127.0.0.1 must hear the answer from the address
// it asked, or a connected socket would drop it.
TEST(EchoLoop, AnswersFromTheLoopbackAddressAsked)
{
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    std::vector<text_and_address> expected; // the sender is 127.0.0.1, whatever it asked
    for (const char* asked : {"127.0.0.1", "127.0.0.5", "127.1.2.3"}) {
        SCOPED_TRACE(asked);
        send_to(client, asked, server.port, asked);
        const auto answer = receive_from(client);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, asked);
        EXPECT_EQ(answer->address, asked);
        EXPECT_EQ(answer->port, server.port);
        expected.emplace_back(asked, "127.0.0.1");
    }
    ASSERT_TRUE(wait_for_records(server, expected.size()));
    EXPECT_EQ(texts_and_addresses(log_records(server)), expected);
}

// The rules on the source: a service port gets no answer (it would answer back), nor does a
// datagram from the server's own address and port (its own answer come back, which answered
// would echo to itself for ever); every other port gets one, those of the servers' range too.
TEST(EchoLoop, AnswersEveryPortButServicePortsAndItsOwn)
{
    SKIP_UNLESS_ROOT("forging a source address needs a raw socket, which needs root");
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    const int own = server.port;
    // Each source port once: a budget's first datagram is answered like any other's. Its own
    // address and port would echo to itself for ever.
    std::vector<text_and_address> expected;
    for (const auto& c : source_port_cases) {
        send_forged(c.port, own, c.name);
        if (c.verdict != source_verdict::refused)
            expected.emplace_back(c.name, "127.0.0.1");
    }
    send_forged(own, own, "its own port");

    peer client = open_peer();
    send_to(client, "after", server.port);
    const auto answer = receive_from(client);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, "after");
    expected.emplace_back("after", "127.0.0.1");
    ASSERT_TRUE(wait_for_record(server, "after"));
    EXPECT_EQ(texts_and_addresses(log_records(server)), expected);
}

// Sockets on ports of the servers' range: both ends, and within it. Other tests take turns on
// them, so a port that cannot be had is held by another program, and the caller skips.
struct range_peers {
    std::vector<peer> peers;
    std::string held;
    range_peers()
    {
        for (const int port : ports_bound_by_number) {
            try {
                peers.push_back(open_peer("127.0.0.1", port));
            } catch (const std::exception& error) {
                held += " " + std::to_string(port) + " (" + error.what() + ")";
            }
        }
    }
    ~range_peers()
    {
        for (peer& each : peers)
            close_peer(each);
    }
    range_peers(const range_peers&) = delete;
    range_peers& operator=(const range_peers&) = delete;
};

// FreeBSD's ephemeral ports begin in the servers' range, and NAT gateways map clients to any
// port: a client whose port lies in the servers' range is answered and logged like any other.
TEST(EchoLoop, AnswersClientsBoundInTheServersRange)
{
    const ports_turn turn;
    range_peers clients;
    if (!clients.held.empty())
        SKIP_OR_FAIL_IN_CI("another program holds ports of the servers' range:" << clients.held);
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round) {
        for (const peer& client : clients.peers) {
            SCOPED_TRACE(client.port);
            const std::string text = "from " + std::to_string(client.port);
            send_to(client, text, server.port);
            const auto answer = receive_from(client);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->payload, text);
            EXPECT_EQ(answer->port, server.port);
            expected.push_back(text);
        }
    }
    ASSERT_TRUE(wait_for_records(server, expected.size()));
    EXPECT_EQ(texts(log_records(server)), expected);
}

// Each source in the range has budget_answers answers at once, and one more each refill after:
// the next datagram in a row gets none, nor a line, and one sent a refill later is answered
// again. (The test waits a real refill; it times nothing.)
TEST(EchoLoop, AnswersARangeSourceTenTimesThenOnceASecond)
{
    const ports_turn turn;
    range_peers clients;
    if (!clients.held.empty())
        SKIP_OR_FAIL_IN_CI("another program holds ports of the servers' range:" << clients.held);
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    const peer& client = clients.peers.front();
    ASSERT_EQ(client.port, lowest_server_port);
    std::vector<std::string> expected;
    for (int i = 1; i <= budget_answers; ++i) {
        SCOPED_TRACE(i);
        const std::string text = "quick " + std::to_string(i);
        send_to(client, text, server.port);
        const auto answer = receive_from(client);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, text);
        expected.push_back(text);
    }
    const auto past_budget_sent = std::chrono::steady_clock::now();
    send_to(client, "one past the budget", server.port);
    const auto refused = receive_from(client, milliseconds(300));
    EXPECT_FALSE(refused.has_value()) << refused->payload;
    // Another source is served meanwhile, and only the one spent is refused.
    peer other = open_peer();
    send_to(other, "another source", server.port);
    EXPECT_TRUE(receive_from(other).has_value());
    expected.push_back("another source");
    close_peer(other);

    std::this_thread::sleep_until(past_budget_sent + std::chrono::nanoseconds(budget_refill_ns) +
                                  milliseconds(100));
    send_to(client, "a second later", server.port);
    const auto later = receive_from(client);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->payload, "a second later");
    expected.push_back("a second later");
    ASSERT_TRUE(wait_for_records(server, expected.size()));
    EXPECT_EQ(texts(log_records(server)), expected);
}

// The real client, on a host whose ephemeral ports are the servers' range: in a network of the
// test's own, net.ipv4.ip_local_port_range is the servers' range, and every exchange gets its
// answer.
TEST(EchoLoop, AnswersTheClientWhenItsSystemPicksPortsInTheRange)
{
    SKIP_UNLESS_ROOT("setting the ephemeral port range of a network namespace needs root");
    // A namespace of this test's own, whatever the harness gave it, so the setting goes with it.
    private_network network;
    {
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << lowest_server_port << " " << highest_server_port << "\n";
        range.close();
        ASSERT_TRUE(range) << "could not set the ephemeral port range";
    }
    std::ifstream check("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    check >> low >> high;
    ASSERT_EQ(low, lowest_server_port);
    ASSERT_EQ(high, highest_server_port);
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    std::vector<std::string> expected;
    for (int run_number = 0; run_number < 10; ++run_number) {
        SCOPED_TRACE(run_number);
        const std::string word = "word" + std::to_string(run_number);
        const outcome result =
            run(client_path, {"127.0.0.1", std::to_string(server.port)}, word + "\n");
        EXPECT_EQ(result.out, client_opening + echo_line(word));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        expected.push_back(word);
    }
    ASSERT_TRUE(wait_for_records(server, expected.size()));
    EXPECT_EQ(texts(log_records(server)), expected);
}

// Held stopped while a burst queues, the server takes it in full batches and what is left, and
// answers each datagram from the address it was sent to.
TEST(EchoLoop, AnswersEveryDatagramOfABurstOnceInOrder)
{
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    const char* asked[] = {"127.0.0.1", "127.0.0.5", "127.1.2.3"};
    std::vector<std::string> expected;
    for (const int burst : {32, 33, 65}) {
        SCOPED_TRACE(std::to_string(burst) + " datagrams");
        std::vector<std::string> texts;
        while_stopped(server.process, [&] {
            for (int i = 0; i < burst; ++i) {
                texts.push_back(std::to_string(burst) + ":" + std::to_string(i));
                send_to(client, texts.back(), server.port, asked[i % 3]);
            }
        });
        for (int i = 0; i < burst; ++i) {
            SCOPED_TRACE(texts[static_cast<std::size_t>(i)]);
            const auto answer = receive_from(client);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->payload, texts[static_cast<std::size_t>(i)]);
            EXPECT_EQ(answer->address, asked[i % 3]);
            expected.push_back(texts[static_cast<std::size_t>(i)]);
        }
        const auto more = receive_from(client, milliseconds(300));
        EXPECT_FALSE(more.has_value()) << "an answer came twice: " << more->payload;
        ASSERT_TRUE(wait_for_records(server, expected.size()));
        EXPECT_EQ(::texts(log_records(server)), expected);
    }
}

// In one batch, the datagrams the rules refuse are neither logged nor answered, and those around
// them are, in order. A burst from a port in the servers' range spends that source's budget
// within the batch, so the datagram past it is refused there too.
TEST(EchoLoop, AnswersOnlyTheOrdinaryDatagramsOfAMixedBatch)
{
    SKIP_UNLESS_ROOT("forging a source port needs a raw socket, which needs root");
    enum class sent_as { ordinary, from_service_port, to_loopback_broadcast, past_range_budget };
    const struct {
        sent_as how;
        const char* text;
    } rows[] = {
        {sent_as::from_service_port, "privileged first"},
        {sent_as::ordinary, "one"},
        {sent_as::from_service_port, "privileged"},
        {sent_as::ordinary, "two"},
        {sent_as::to_loopback_broadcast, "broadcast"},
        {sent_as::ordinary, "three"},
        {sent_as::past_range_budget, "range"},
        {sent_as::to_loopback_broadcast, "broadcast again"},
        {sent_as::from_service_port, "privileged again"},
        {sent_as::ordinary, "four"},
        {sent_as::to_loopback_broadcast, "broadcast last"},
    };
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    peer broadcaster = open_peer();
    peer ranger = open_peer("127.0.0.1", server.port == lowest_server_port ? lowest_server_port + 1
                                                                           : lowest_server_port);
    const int on = 1;
    ASSERT_EQ(setsockopt(broadcaster.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    std::vector<std::string> answered;
    std::vector<std::string> range_answered;
    std::vector<std::string> expected;
    while_stopped(server.process, [&] {
        for (const auto& row : rows) {
            switch (row.how) {
            case sent_as::ordinary:
                send_to(client, row.text, server.port);
                answered.push_back(row.text);
                expected.push_back(row.text);
                break;
            case sent_as::from_service_port:
                send_forged(lowest_client_port - 1, server.port, row.text);
                break;
            case sent_as::to_loopback_broadcast:
                send_to(broadcaster, row.text, server.port, "127.255.255.255");
                break;
            case sent_as::past_range_budget:
                for (int i = 1; i <= budget_answers + 1; ++i) {
                    const std::string text = row.text + std::to_string(i);
                    send_to(ranger, text, server.port);
                    if (i <= budget_answers) {
                        range_answered.push_back(text);
                        expected.push_back(text);
                    }
                }
                break;
            }
        }
    });
    for (const auto& text : answered) {
        SCOPED_TRACE(text);
        const auto answer = receive_from(client);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, text);
    }
    for (const auto& text : range_answered) {
        SCOPED_TRACE(text);
        const auto answer = receive_from(ranger);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, text);
    }
    EXPECT_FALSE(receive_from(client, milliseconds(300)).has_value());
    EXPECT_FALSE(receive_from(ranger, milliseconds(100)).has_value());
    EXPECT_FALSE(receive_from(broadcaster, milliseconds(100)).has_value());
    ASSERT_TRUE(wait_for_records(server, expected.size()));
    EXPECT_EQ(texts(log_records(server)), expected);
}

// Where the kernel or a container refuses what these options install (a system call filter, or
// its listener), the reason; empty where it installs it.
std::string seccomp_refusal(const spawn_options& options, const std::string& what)
{
    const outcome probe = run_with("/bin/true", {}, options);
    return probe.status == 0
               ? std::string{}
               : "no seccomp " + what + " here (status " + std::to_string(probe.status) + ")";
}

std::string filter_refusal()
{
    spawn_options filtered;
    filtered.failing_receives = ENOSYS;
    return seccomp_refusal(filtered, "filter");
}

std::string listener_refusal()
{
    spawn_options held;
    held.held_receives = true;
    return seccomp_refusal(held, "listener");
}

// A receive refused by a system call filter or a policy fails the same way every time: the server
// says so and ends, instead of spinning on it for ever.
TEST(EchoLoop, EndsWhenEveryReceiveIsRefused)
{
    if (const std::string refusal = filter_refusal(); !refusal.empty())
        SKIP_OR_FAIL_IN_CI(refusal);
    for (const int error : {ENOSYS, EPERM, EACCES, EBADF, ENOTSOCK, EINVAL, EFAULT, EOPNOTSUPP}) {
        SCOPED_TRACE(strerrorname_np(error));
        spawn_options refused;
        refused.failing_receives = error;
        outcome result;
        int port = 0;
        // Another program may take a drawn port first; the bind's refusal then says so.
        for (int attempt = 0; attempt < 5 && (attempt == 0 || result.err == bind_refused);
             ++attempt) {
            port = draw_server_port();
            result = run_with(server_path, {std::to_string(port)}, refused);
        }
        ASSERT_EQ(result.status, 1)
            << "still running after " << patience.count() << " ms of refused receives (-1)\n"
            << result.err;
        EXPECT_EQ(result.out, server_opening(port));
        EXPECT_EQ(result.err, receive_refused);
    }
}

// A receive that fails for good after some datagrams were answered: their lines, still held
// in the log's buffer when the next receive (one that does not wait) fails, are written out
// before the server ends with its message. Every receive waits for the test's word here.
TEST(EchoLoop, WritesOutTheAnsweredLinesBeforeEndingOnAFailedReceive)
{
    if (const std::string refusal = listener_refusal(); !refusal.empty())
        SKIP_OR_FAIL_IN_CI(refusal);
    server_options held;
    held.start.held_receives = true;
    running_server server = start_server(server_path, held);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    // All five wait in its socket (each takes the same room there) before its first receive is
    // let go: that one takes them all.
    std::vector<std::string> texts;
    long each = 0;
    for (int i = 0; i < 5; ++i) {
        texts.push_back("before the failure " + std::to_string(i));
        send_to(client, texts.back(), server.port);
        const long at_least = each * (i + 1);
        ASSERT_TRUE(comes_true([&] {
            const long waiting = queue_of(server.port).value_or(socket_queue{}).waiting;
            return waiting > 0 && waiting >= at_least;
        })) << "the datagrams did not reach its socket";
        if (i == 0)
            each = queue_of(server.port).value_or(socket_queue{}).waiting;
    }
    ASSERT_TRUE(answer_receive(server.process, 0)) << "no receive came";
    for (const std::string& text : texts) {
        const auto answer = receive_from(client);
        ASSERT_TRUE(answer.has_value()) << "no answer for " << text;
        EXPECT_EQ(answer->payload, text);
    }
    expect_end(server.process);
    ASSERT_TRUE(answer_receive(server.process, EPERM)) << "no second receive came";
    log_at_end(server);
    EXPECT_EQ(::texts(log_records(server)), texts);
    EXPECT_EQ(opening_of(server.log), server_opening(server.port));
    EXPECT_EQ(read_all(server.process.err), receive_refused);
    EXPECT_EQ(wait_exit(server.process), 1);
}

// A receive that fails for a moment (interrupted, short of memory or buffers, nothing waiting, an
// I/O error, any number the server does not know) is tried again after a pause. Here it fails
// every time: the server must neither spin on it (it is seen asleep between tries, which a spin
// never is) nor give up (it wakes again and again), and the first stop signal stops it, during a
// pause too, though no datagram ever comes.
TEST(EchoLoop, PausesBetweenTriesOfAPassingReceiveFailureUntilTheFirstStopSignal)
{
    if (const std::string refusal = filter_refusal(); !refusal.empty())
        SKIP_OR_FAIL_IN_CI(refusal);
    for (const int error : {EINTR, EAGAIN, ENOMEM, ENOBUFS, EIO, EHWPOISON}) {
        SCOPED_TRACE(strerrorname_np(error));
        server_options failing;
        failing.start.failing_receives = error;
        running_server server = start_server(server_path, failing);
        const stop_at_exit server_guard{server.process};
        const pid_t pid = server.process.pid;
        ASSERT_TRUE(comes_true([&] { return state_of(pid) == 'S'; }))
            << "never seen asleep between its tries: it spins";
        const long switches = voluntary_switches(pid);
        ASSERT_TRUE(comes_true([&] { return voluntary_switches(pid) >= switches + 5; }))
            << "it stopped trying";
        ASSERT_TRUE(comes_true([&] { return state_of(pid) == 'S'; }));
        ASSERT_TRUE(send_signal(server, SIGTERM));
        ASSERT_EQ(wait_exit(server.process), killed_by(SIGTERM))
            << "not ended by the first SIGTERM (-1: still running)";
    }
}

// An idle server sleeps in its receive until a datagram comes: nothing wakes it meanwhile, which
// a timer even of a second would.
TEST(EchoLoop, SleepsInItsReceiveWhileIdle)
{
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    ASSERT_TRUE(send_until_answered(client, "before the quiet", server.port));
    const pid_t pid = server.process.pid;
    ASSERT_TRUE(comes_true([&] { return sleeps_receiving(pid); }))
        << "never seen asleep in its receive";
    const long before = voluntary_switches(pid);
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_LE(voluntary_switches(pid) - before, 2) << "an idle server woke";
    EXPECT_TRUE(sleeps_receiving(pid));
}

// The pause after a failed receive starts at 1 ms and doubles up to 100 ms while the failure
// lasts (server.1), and starts at 1 ms again once a receive has worked. Every receive waits for
// the test's word here, so the test fails them one by one and reads each pause as the server asks
// for it, asleep in it: its length, not the time it took, so a busy machine changes nothing.
TEST(EchoLoop, PausesFromAMillisecondDoublingToATenthOfASecondAndAgainAfterAGoodReceive)
{
    if (const std::string refusal = listener_refusal(); !refusal.empty())
        SKIP_OR_FAIL_IN_CI(refusal);
    server_options held;
    held.start.held_receives = true;
    running_server server = start_server(server_path, held);
    const stop_at_exit server_guard{server.process};
    const pid_t pid = server.process.pid;
    // One turn of the loop that fails: the receive that does not wait finds nothing, the one that
    // waits fails. The pause then asked for, or nothing when the next receive came before the
    // server was seen asleep (a short pause can pass unseen).
    const auto pause_after_failure = [&]() -> std::optional<milliseconds> {
        if (!answer_receive(server.process, EAGAIN) || !answer_receive(server.process, EINTR)) {
            ADD_FAILURE() << "no receive came";
            return std::nullopt;
        }
        pollfd next{server.process.receives, POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < until) {
            if (const auto asked = poll_timeout(pid))
                return std::chrono::duration_cast<milliseconds>(*asked);
            if (poll(&next, 1, 0) == 1)
                return std::nullopt;
        }
        ADD_FAILURE() << "neither a pause nor a receive came";
        return std::nullopt;
    };
    // A pause of 100 ms is seen, however busy the machine: the test looks every moment.
    const auto expect_pauses = [&](const std::vector<long>& lengths) {
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            SCOPED_TRACE("failure " + std::to_string(i + 1) + ", a pause of " +
                         std::to_string(lengths[i]) + " ms due");
            const auto asked = pause_after_failure();
            if (lengths[i] >= 100) {
                ASSERT_TRUE(asked.has_value()) << "not seen asleep in its pause";
            }
            if (asked) {
                ASSERT_EQ(asked->count(), lengths[i]);
            }
        }
    };
    expect_pauses({1, 2, 4, 8, 16, 32, 64, 100, 100, 100});
    peer client = open_peer();
    send_to(client, "between failures", server.port);
    ASSERT_TRUE(
        comes_true([&] { return queue_of(server.port).value_or(socket_queue{}).waiting > 0; }));
    ASSERT_TRUE(answer_receive(server.process, 0)) << "no receive came";
    const auto answer = receive_from(client);
    ASSERT_TRUE(answer.has_value()) << "the datagram between the failures was not answered";
    EXPECT_EQ(answer->payload, "between failures");
    expect_pauses({1, 2, 4, 8, 16, 32, 64, 100});
}

} // namespace
