#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "forge.h"
#include "lan.h"
#include "messages.h"
#include "peer.h"
#include "ports.h"
#include "proc.h"
#include "skip.h"
#include "source_ports.h"

namespace {

const std::string server_path = SERVER_PATH;

// Forged datagrams queued before and after each real one, from each source port the rules refuse
// or budget: dropping them must neither cost a real sender its answer nor send that answer
// anywhere else, and none of them reaches the log. Those from the servers' range have budgets: a
// few are answered, then one a second.
TEST(ServerRules, ServesOthersWhileForgedAt)
{
    SKIP_UNLESS_ROOT("forging a source address needs a raw socket, which needs root");
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    const int own = server.port;
    // Its own port at its own address, and the rows of the rules' table that are not answered.
    std::vector<int> refused_ports{own};
    std::vector<int> range_ports;
    for (const auto& c : source_port_cases) {
        if (c.verdict == source_verdict::refused)
            refused_ports.push_back(c.port);
        else if (c.verdict == source_verdict::budgeted)
            range_ports.push_back(c.port);
    }
    // Sockets of their own on the range ports take what the server answers them.
    std::vector<peer> sinks;
    for (const int port : range_ports)
        sinks.push_back(open_peer("127.0.0.1", port));
    peer client = open_peer();
    std::vector<text_and_address> expected;
    const auto started = std::chrono::steady_clock::now();
    const auto forge = [&](const std::string& when) {
        for (const int from : refused_ports)
            send_forged(from, own, "forged " + when + " " + std::to_string(from));
        for (const int from : range_ports)
            send_forged(from, own, "forged " + when + " " + std::to_string(from));
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const std::string text = "real " + std::to_string(round);
        forge("before");
        send_to(client, text, own);
        forge("after");
        const auto answer = receive_from(client);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, text);
        expected.emplace_back(text, "127.0.0.1");
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    // Nothing else may have come to the real sender.
    const auto extra = receive_from(client, milliseconds(200));
    EXPECT_FALSE(extra.has_value()) << extra->payload;
    // A last one, after every forged datagram, so that the log holds them all when it shows.
    send_to(client, "last", own);
    ASSERT_TRUE(receive_from(client).has_value());
    expected.emplace_back("last", "127.0.0.1");
    ASSERT_TRUE(wait_for_record(server, "last"));
    std::vector<log_record> real;
    std::map<int, int> budgeted;
    for (const log_record& record : log_records(server)) {
        bool forged_in_range = false;
        for (const int from : range_ports)
            for (const char* when : {"before", "after"})
                if (record.text == std::string("forged ") + when + " " + std::to_string(from) &&
                    record.address == "127.0.0.1") {
                    ++budgeted[from];
                    forged_in_range = true;
                }
        if (!forged_in_range)
            real.push_back(record);
    }
    EXPECT_EQ(texts_and_addresses(real), expected);
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        const int from = range_ports[i];
        SCOPED_TRACE(from);
        // Ten at once, then one for each second that passed.
        EXPECT_GE(budgeted[from], 10);
        EXPECT_LE(budgeted[from], 10 + seconds + 1);
        EXPECT_EQ(static_cast<int>(collect(sinks[i], 0, milliseconds(200)).size()), budgeted[from]);
        close_peer(sinks[i]);
    }
}

// Reads both servers' logs until neither has logged a record for quiet, or the limit has passed;
// returns whether they went quiet.
bool until_quiet(running_server& first, running_server& second, milliseconds quiet,
                 milliseconds limit = patience)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto last_change = std::chrono::steady_clock::now();
    const auto logged = [&] { return log_records(first).size() + log_records(second).size(); };
    while (std::chrono::steady_clock::now() < deadline) {
        const std::size_t before = logged();
        // No count is reached: each reads what comes for a moment.
        wait_for_records(first, SIZE_MAX, milliseconds(50));
        wait_for_records(second, SIZE_MAX, milliseconds(50));
        const auto now = std::chrono::steady_clock::now();
        if (logged() != before)
            last_change = now;
        else if (now - last_change >= quiet)
            return true;
    }
    return false;
}

// One forged datagram from one server's port to the other's starts an exchange between them:
// each answers the other's answers. Each one's budget for the other's port ends it, after about
// ten answers each way, and then it stays ended (only one datagram was ever in flight, so no
// answer that grows back restarts it); both still serve real clients.
TEST(ServerRules, TwoServersEndAForgedExchangeBetweenThem)
{
    SKIP_UNLESS_ROOT("forging a source address needs a raw socket, which needs root");
    running_server first = start_server(server_path);
    const stop_at_exit first_guard{first.process};
    running_server second = start_server(server_path);
    const stop_at_exit second_guard{second.process};
    const std::string text = "from the first server";
    send_forged(first.port, second.port, text);
    // Quiet for longer than an answer takes to grow back.
    ASSERT_TRUE(until_quiet(first, second, milliseconds(1500)))
        << "the exchange went on: " << log_records(second).size() << " records";
    const auto count = [&](running_server& server) {
        const auto records = log_records(server);
        EXPECT_EQ(texts_and_addresses(records),
                  std::vector<text_and_address>(records.size(), {text, "127.0.0.1"}));
        return static_cast<int>(records.size());
    };
    const int at_second = count(second);
    const int at_first = count(first);
    EXPECT_GE(at_second, 10);
    EXPECT_LE(at_second, 11);
    EXPECT_GE(at_first, 9);
    EXPECT_LE(at_first, 11);

    peer client = open_peer();
    for (running_server* server : {&first, &second}) {
        SCOPED_TRACE(server->port);
        const std::size_t before = log_records(*server).size();
        send_to(client, "real", server->port);
        const auto answer = receive_from(client);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, "real");
        EXPECT_EQ(answer->port, server->port);
        ASSERT_TRUE(wait_for_records(*server, before + 1));
        EXPECT_EQ(texts_and_addresses(log_records(*server, before)),
                  (std::vector<text_and_address>{{"real", "127.0.0.1"}}));
    }
}

// More forged sources in the servers' range than the budgets' table holds (budget_sources, 1024):
// the full table fails open, so each new source still has its one datagram answered and logged,
// and ordinary clients, on an ephemeral port or in the range, are answered all along. Which place
// a new source takes cannot be seen from here; Budget.GivesTheLeastRecentlySeenPlaceUp pins it.
// The forged sources lie where no route leads, so the answers to them fail at once and nothing
// else sees them.
TEST(ServerRules, FailsOpenAndServesClientsWhenRangeSourcesOutnumberItsTable)
{
    SKIP_UNLESS_ROOT("forging a source address needs a raw socket, which needs root");
    // A network of this test's own, with loopback only, whatever the harness gave it.
    private_network network;
    {
        // connect looks the route up and sends nothing.
        peer probe = open_peer();
        sockaddr_in away{};
        away.sin_family = AF_INET;
        away.sin_port = htons(lowest_server_port);
        away.sin_addr.s_addr = inet_addr("198.51.100.1");
        const int routed = connect(probe.fd, reinterpret_cast<sockaddr*>(&away), sizeof away);
        const int error = errno;
        close_peer(probe);
        ASSERT_EQ(routed, -1) << "the forged sources must have no route";
        ASSERT_EQ(error, ENETUNREACH) << strerror(error);
    }
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    peer range_client =
        open_peer("127.0.0.1",
                  server.port == lowest_server_port ? lowest_server_port + 1 : lowest_server_port);
    constexpr int sources = 3000;
    constexpr int range_ports = highest_server_port - lowest_server_port + 1;
    std::vector<text_and_address> expected;
    const auto expect_answered_and_logged = [&](const peer& from, const std::string& text) {
        send_to(from, text, server.port);
        const auto answer = receive_from(from);
        ASSERT_TRUE(answer.has_value()) << text;
        EXPECT_EQ(answer->payload, text);
        expected.emplace_back(text, "127.0.0.1");
        // Read as it goes: a log pipe left full would hold the server up.
        ASSERT_TRUE(wait_for_records(server, expected.size()));
    };
    for (int n = 0; n < sources; ++n) {
        const std::string address = "198.51.100." + std::to_string(1 + n / range_ports);
        const std::string text = "forged " + std::to_string(n);
        send_forged(lowest_server_port + n % range_ports, server.port, text, address.c_str());
        expected.emplace_back(text, address);
        // Now and then, so that no burst outgrows the server's receive buffer.
        if (n % 100 == 99)
            expect_answered_and_logged(client, "ordinary " + std::to_string(n));
        // Ten in all, the range client's budget.
        if (n % 300 == 299)
            expect_answered_and_logged(range_client, "in the range " + std::to_string(n));
        // A round that failed leaves nothing to go on with.
        if (HasFatalFailure())
            return;
    }
    expect_answered_and_logged(client, "last");
    EXPECT_EQ(texts_and_addresses(log_records(server)), expected);
}

// Beside the server's bind on every address no socket can hold its port on a loopback address,
// so a datagram from one there on that port is the server's own, or forged: answered, one
// forged from 127.0.0.1 to 127.0.0.2 would bounce between the two until the budgets end it,
// logged each time. Held stopped, the server takes the forged datagram before the real one.
TEST(ServerRules, NeverAnswersItsOwnPortAtALoopbackAddress)
{
    SKIP_UNLESS_ROOT("forging a source address needs a raw socket, which needs root");
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    peer client = open_peer();
    while_stopped(server.process, [&] {
        send_forged(server.port, server.port, "between its own addresses", "127.0.0.1",
                    "127.0.0.2");
        long queued = 0;
        ASSERT_TRUE(comes_true([&] {
            const auto queue = queue_of(server.port);
            queued = queue ? queue->waiting : 0;
            return queued > 0;
        }));
        send_to(client, "after", server.port);
        ASSERT_TRUE(comes_true([&] {
            const auto queue = queue_of(server.port);
            return queue && queue->waiting > queued;
        }));
    });
    const auto answer = receive_from(client);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, "after");
    ASSERT_TRUE(wait_for_record(server, "after"));
    EXPECT_EQ(texts_and_addresses(log_records(server)),
              (std::vector<text_and_address>{{"after", "127.0.0.1"}}));
    // Nothing bounced on behind the real one either.
    send_to(client, "last", server.port);
    ASSERT_TRUE(receive_from(client).has_value());
    ASSERT_TRUE(wait_for_record(server, "last"));
    EXPECT_EQ(texts_and_addresses(log_records(server)),
              (std::vector<text_and_address>{{"after", "127.0.0.1"}, {"last", "127.0.0.1"}}));
    EXPECT_FALSE(receive_from(client, milliseconds(200)).has_value());
}

} // namespace
