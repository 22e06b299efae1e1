#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <utility>

#include "address_texts.h"
#include "fake_server.h"
#include "lan.h"
#include "messages.h"
#include "peer.h"
#include "ports.h"
#include "skip.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string client_path = CLIENT_PATH;
const std::string getent_path = GETENT_PATH;

// Both programs on hosts of a link, each case named for the program it is about.
using Hosts = Lan;

// The server host is a namespace of its own, so this port is free there whatever runs here.
constexpr int port = lowest_server_port;

TEST_F(Hosts, ServerLogsEachHostAndAnswersFromTheAddressAsked)
{
    running_server& server = keep(start_server(server_path, server_on(server_host, port)));
    ASSERT_EQ(server.out, server_opening(port));
    // The second address is not the one the system would pick to send from on its own.
    const struct {
        const std::string& host;
        const char* address;
        const char* asked;
        const char* text;
    } cases[] = {
        {first_host, first_address, server_address, "from the first host"},
        {second_host, second_address, server_address, "from the second host"},
        {first_host, first_address, server_other_address, "first, at the second address"},
        {second_host, second_address, server_other_address, "second, at the second address"},
        {first_host, first_address, server_address, "first again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<datagram> answer;
        on_host(c.host, [&] {
            peer sender = open_peer(c.address);
            send_to(sender, c.text, port, c.asked);
            answer = receive_from(sender);
            close_peer(sender);
        });
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, c.text);
        EXPECT_EQ(answer->address, c.asked);
        EXPECT_EQ(answer->port, port);
        const std::size_t before = log_records(server).size();
        ASSERT_TRUE(wait_for_records(server, before + 1));
        EXPECT_EQ(texts_and_addresses(log_records(server, before)),
                  (std::vector<text_and_address>{{c.text, c.address}}));
    }
}

// Each client host knows the server by a name of its own, from its own hosts file.
TEST_F(Hosts, ClientGetsItsOwnAnswerOnEachHost)
{
    resolve_offline(first_host, std::string(server_address) + " echo.first.test\n");
    resolve_offline(second_host, std::string(server_address) + " echo.second.test\n");
    running_server& server = keep(start_server(server_path, server_on(server_host, port)));
    const struct {
        const std::string& host;
        const char* address;
        const char* server;
        const char* word;
    } cases[] = {
        {first_host, first_address, server_address, "hello"},
        {second_host, second_address, server_address, "world"},
        {first_host, first_address, "echo.first.test", "named"},
        {second_host, second_address, "echo.second.test", "known"},
        // The client hears only an answer from the address it asked.
        {first_host, first_address, server_other_address, "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.word);
        const outcome result = run_with(client_path, {c.server, std::to_string(port)}, on(c.host),
                                        std::string(c.word) + " and more\n");
        EXPECT_EQ(result.out, client_opening + echo_line(c.word));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        const std::size_t before = log_records(server).size();
        ASSERT_TRUE(wait_for_records(server, before + 1));
        EXPECT_EQ(texts_and_addresses(log_records(server, before)),
                  (std::vector<text_and_address>{{c.word, c.address}}));
    }
    // A name is known only where its hosts file says so.
    const outcome elsewhere =
        run_with(client_path, {"echo.second.test", std::to_string(port)}, on(first_host), "hi\n");
    EXPECT_EQ(elsewhere.out, socket_created);
    EXPECT_EQ(elsewhere.err, unknown_address);
    EXPECT_EQ(elsewhere.status, 1);
}

// A name with two addresses, and a server only at the first: the client uses the first the lookup
// gives, which is the first the hosts file lists (getaddrinfo's sorting would keep it first, as
// it shares more leading bits with the client's address). At the second it hears port unreachable.
TEST_F(Hosts, ClientUsesTheFirstAddressOfAName)
{
    resolve_offline(first_host, std::string(server_address) + " echo.two.test\n" +
                                    server_other_address + " echo.two.test\n");
    peer socket;
    on_host(server_host, [&] { socket = open_peer(server_address, port); });
    fake_server server{std::move(socket)};
    child& client =
        server.start(client_path, {"echo.two.test", "{port}"}, "first\n", on(first_host));
    const auto& request = server.take_request();
    ASSERT_TRUE(request.has_value()) << read_all(client.err, milliseconds(1000));
    EXPECT_EQ(request->payload, "first");
    EXPECT_EQ(request->address, first_address);
    server.answer("first");
    const outcome result = server.finish();
    EXPECT_EQ(result.out, client_opening + echo_line("first"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// A name whose hosts file lists an IPv6 address first and an IPv4 one after, as many list
// localhost: the client asks for IPv4 addresses only, and reaches the server at the second. The
// first host has an IPv6 address on the link, so that a lookup of every family gives the IPv6
// one first (the C library turns ::1 into 127.0.0.1 for an IPv4 lookup, so it would not do); the
// test checks that order, without which it could not tell.
TEST_F(Hosts, ClientTakesTheIPv4AddressOfANameWhoseFirstIsIPv6)
{
    try {
        ip({"-n", first_host, "addr", "add", "2001:db8:200::2/64", "dev", "eth0", "nodad"});
    } catch (const std::exception& error) {
        SKIP_OR_FAIL_IN_CI("no IPv6 address on the first host: " << error.what());
    }
    resolve_offline(first_host, std::string("2001:db8:200::1 echo.dual.test\n") + server_address +
                                    " echo.dual.test\n");
    // The C library's own order of families, whatever this machine's gai.conf prefers (ip can
    // bind a file only over one that is there; without it that order holds anyway).
    if (std::filesystem::exists("/etc/gai.conf"))
        give_file(first_host, "gai.conf", "");
    const outcome every_family =
        run_with(getent_path, {"ahosts", "echo.dual.test"}, on(first_host));
    ASSERT_EQ(every_family.status, 0) << every_family.err;
    ASSERT_EQ(every_family.out.rfind("2001:db8:200::1 ", 0), 0u)
        << "a lookup of every family must give the IPv6 address first:\n"
        << every_family.out;
    running_server& server = keep(start_server(server_path, server_on(server_host, port)));
    const outcome result =
        run_with(client_path, {"echo.dual.test", std::to_string(port)}, on(first_host), "dual\n");
    EXPECT_EQ(result.out, client_opening + echo_line("dual"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(wait_for_records(server, 1));
    EXPECT_EQ(texts_and_addresses(log_records(server)),
              (std::vector<text_and_address>{{"dual", first_address}}));
}

// The server host routes for the first host: one network it cannot reach (ICMP host
// unreachable) and one it refuses (ICMP communication prohibited). The first host itself has no
// route to a third, so the send is refused there.
TEST_F(Hosts, ClientEndsAtOnceWhenTheNetworkSaysNoServerIsThere)
{
    try {
        ip({"-n", server_host, "route", "add", "unreachable", "10.201.0.0/24"});
        ip({"-n", server_host, "route", "add", "prohibit", "10.201.1.0/24"});
        ip({"-n", first_host, "route", "add", "10.201.0.0/16", "via", server_address});
        ip({"-n", first_host, "route", "add", "unreachable", "10.202.0.0/24"});
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }
    // Without forwarding on its link, a host drops what it cannot route without a word. The
    // link exists only on that host, so this cannot reach the machine's own settings.
    on_host(server_host, [] {
        std::ofstream forwarding("/proc/sys/net/ipv4/conf/lan/forwarding");
        forwarding << "1\n";
        forwarding.close();
        if (!forwarding)
            throw std::runtime_error("cannot turn on forwarding on the server host's link");
    });
    const struct {
        const char* server;
        const char* err;
    } cases[] = {
        {server_address, no_server_on_port.c_str()},
        {"10.201.0.7", server_unreachable.c_str()},
        {"10.201.1.7", server_unreachable.c_str()},
        {"10.202.0.7", send_refused.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        const outcome result = run_with(client_path, {c.server, "10001"}, on(first_host), "hi\n");
        EXPECT_EQ(result.out, client_opening);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 1);
    }
}

// A broadcast or multicast datagram reaches every server on the link at once: answered, a forged
// source would have all of them answer one victim together. Each is sent ahead of a unicast one,
// so an answer to it would arrive first.
TEST_F(Hosts, ServerIgnoresBroadcastAndMulticast)
{
    running_server& server = keep(start_server(server_path, server_on(server_host, port)));
    const struct {
        const char* name;
        const char* to;
    } cases[] = {
        {"the link's broadcast", link_broadcast},
        {"the limited broadcast", "255.255.255.255"},
        {"the all-hosts group", "224.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<datagram> answer;
        on_host(first_host, [&] {
            peer sender = open_peer(first_address);
            const int on = 1;
            ASSERT_EQ(setsockopt(sender.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
            send_to(sender, c.name, port, c.to);
            send_to(sender, "unicast", port, server_address);
            answer = receive_from(sender);
            close_peer(sender);
        });
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, "unicast");
        EXPECT_EQ(answer->address, server_address);
        const std::size_t before = log_records(server).size();
        ASSERT_TRUE(wait_for_records(server, before + 1));
        EXPECT_EQ(texts_and_addresses(log_records(server, before)),
                  (std::vector<text_and_address>{{"unicast", first_address}}));
    }
}

// The server host may not route to the first host (a prohibit route), so the system refuses every
// answer to it; in a batch that holds datagrams of both hosts, the second host's answers must all
// still go, in order.
TEST_F(Hosts, ServerAnswersTheRestOfABatchWhenTheSystemRefusesSomeOfItsAnswers)
{
    try {
        ip({"-n", server_host, "route", "add", "prohibit", std::string(first_address) + "/32"});
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }
    // A strict reverse-path filter would drop the first host's datagrams on the way in.
    on_host(server_host, [] {
        for (const char* link : {"all", "lan"}) {
            std::ofstream filter(std::string("/proc/sys/net/ipv4/conf/") + link + "/rp_filter");
            filter << "0\n";
            filter.close();
            if (!filter)
                throw std::runtime_error("cannot turn off the reverse-path filter");
        }
    });
    running_server& server = keep(start_server(server_path, server_on(server_host, port)));
    peer first;
    peer second;
    on_host(first_host, [&] { first = open_peer(first_address); });
    on_host(second_host, [&] { second = open_peer(second_address); });
    const struct {
        const peer& from;
        const char* address;
        const char* text;
    } rows[] = {
        {second, second_address, "one"},        {first, first_address, "refused"},
        {second, second_address, "two"},        {first, first_address, "refused again"},
        {first, first_address, "and again"},    {second, second_address, "three"},
        {first, first_address, "refused last"},
    };
    // Each datagram is logged before its answer goes, refused or not.
    std::vector<text_and_address> expected;
    while_stopped(server.process, [&] {
        for (const auto& row : rows) {
            send_to(row.from, row.text, port, server_address);
            expected.emplace_back(row.text, row.address);
        }
    });
    for (const char* text : {"one", "two", "three"}) {
        SCOPED_TRACE(text);
        const auto answer = receive_from(second);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, text);
        EXPECT_EQ(answer->address, server_address);
    }
    EXPECT_FALSE(receive_from(second, milliseconds(300)).has_value());
    EXPECT_FALSE(receive_from(first, milliseconds(100)).has_value());
    ASSERT_TRUE(wait_for_records(server, expected.size()));
    EXPECT_EQ(texts_and_addresses(log_records(server)), expected);
}

// Texts that name no address are looked up as host names, on a host whose resolver asks only
// 127.0.0.1, where nothing listens.
TEST_F(Hosts, ClientEndsAtOnceOfflineWhenNoServerCanBeReached)
{
    resolve_offline(first_host);
    const std::string opened = socket_created;
    struct offline_case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    std::vector<offline_case> cases = {
        {"two empty strings", {"", ""}, opened, unknown_address},
    };
    // The address texts that come to no address, and the all-ones one, which the system refuses
    // to send to; those that come to 127.0.0.1 are answered in ClientCommandLine.
    for (const auto& c : address_text_cases) {
        if (c.reaches.empty())
            cases.push_back({c.name, {c.text, std::to_string(port)}, opened, unknown_address});
        else if (c.reaches == "255.255.255.255")
            cases.push_back({c.name, {c.text, std::to_string(port)}, client_opening, send_refused});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome result = run_with(client_path, c.args, on(first_host), "hello\n");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 1);
        // On one pipe for both streams, as on a terminal, the message follows what came before.
        const outcome merged =
            run_with(client_path, c.args, on(first_host, streams_merged()), "hello\n");
        EXPECT_EQ(merged.out, c.out + c.err);
    }
}

} // namespace
