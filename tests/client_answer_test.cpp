#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "endpoint.h"
#include "fake_server.h"
#include "lan.h"
#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "skip.h"

namespace {

const std::string client_path = CLIENT_PATH;
const std::string server_path = SERVER_PATH;

std::string every_byte_but_white_space_and_zero()
{
    std::string bytes;
    for (int b = 1; b < 256; ++b)
        if (b != ' ' && (b < '\t' || b > '\r'))
            bytes += static_cast<char>(b);
    return bytes;
}

// The display form of every_byte_but_white_space_and_zero(), written out: in it no byte above
// 0x7f begins a valid UTF-8 sequence (0x80..0xbf only continue one, and each lead after them is
// followed by another lead or by none), so printable ASCII stands as it is, a backslash is
// doubled, and every other byte is \x and two hex digits.
std::string every_byte_shown()
{
    std::string shown;
    for (const char c : every_byte_but_white_space_and_zero()) {
        const auto b = static_cast<unsigned char>(c);
        char escape[5];
        snprintf(escape, sizeof escape, "\\x%02x", b);
        shown += b == '\\' ? "\\\\" : b > 0x20 && b < 0x7f ? std::string(1, c) : escape;
    }
    return shown;
}

// The word goes as it was typed; the answer is printed in display form, at most text_size bytes
// of it up to its first zero byte.
TEST(ClientAnswer, PrintsTheAnswerInDisplayForm)
{
    const std::string binary = every_byte_but_white_space_and_zero();
    expect_words(client_path,
                 {
                     {"bytes sent unchanged, shown in display form", "caf\xc3\xa9\x01\\\n",
                      "caf\xc3\xa9\x01\\", "caf\xc3\xa9\x01\\", "caf\xc3\xa9\\x01\\\\"},
                     {"answer that would retitle the terminal", "hi\n", "hi",
                      "\033]0;pwned\007\nok", "\\x1b]0;pwned\\x07\\x0aok"},
                     {"answer past the cut kept to it", "hi\n", "hi",
                      std::string(text_size + 44, 'r'), std::string(text_size, 'r')},
                     {"answer ends at its zero byte", "hi\n", "hi", std::string("ab\0cd", 5), "ab"},
                     {"answer is not a format", "hi\n", "hi", "%s%n%d", "%s%n%d"},
                     {"every byte but white space and zero", binary + "\n", binary, binary,
                      every_byte_shown()},
                 });
}

// Where a datagram that reaches the client comes from decides whether it is the answer. Each
// row's strays come first and are read off the client's socket before the answer goes; the
// client must print the answer, and only it. The rows are on three topologies: loopback alone,
// one host with more addresses, and hosts on a link.
enum class topology { loopback, one_host, link };

struct source {
    const char* host; // "server", "client" or "other" on a link; ignored elsewhere
    const char* address;
    bool server_port; // from the server's port, or from one of its own
};

struct stranger_case {
    topology where;
    const char* name;
    const char* server; // the address given to the client
    const char* listen; // where the fake server receives the request
    std::vector<source> strays;
    const char* answer_from; // the answer's address, from the server's port
};

const stranger_case stranger_cases[] = {
    {topology::loopback,
     "another port",
     "127.0.0.1",
     "127.0.0.1",
     {{"", "127.0.0.1", false}},
     "127.0.0.1"},
    {topology::one_host,
     "only the server's address",
     "192.0.2.1",
     "192.0.2.1",
     {{"", "192.0.2.2", true}, {"", "127.0.0.1", true}, {"", "192.0.2.1", false}},
     "192.0.2.1"},
    {topology::one_host,
     "any loopback address for loopback",
     "127.0.0.1",
     "127.0.0.1",
     {{"", "127.0.0.1", false}, {"", "192.0.2.1", true}},
     "127.0.0.2"},
    {topology::one_host,
     "any address for 0.0.0.0",
     "0.0.0.0",
     "127.0.0.1",
     {{"", "192.0.2.2", false}},
     "192.0.2.2"},
    {topology::link,
     "the server's host, another port",
     "10.200.0.1",
     "10.200.0.1",
     {{"server", "10.200.0.1", false}},
     "10.200.0.1"},
    {topology::link,
     "another host, the server's port",
     "10.200.0.1",
     "10.200.0.1",
     {{"other", "10.200.0.3", true}},
     "10.200.0.1"},
    {topology::link,
     "the client's own host, the server's port",
     "10.200.0.1",
     "10.200.0.1",
     {{"client", "127.0.0.1", true}},
     "10.200.0.1"},
};

// How a topology opens sockets and starts the client.
struct hosts_view {
    // A socket at address and port on the host of that role.
    std::function<peer(const char* host, const char* address, int port)> open;
    int server_port = 0;                       // 0: the system picks one
    spawn_options start;                       // how the client starts on its host
    std::function<bool(int port)> read_off;    // the client's socket on port holds nothing
    std::optional<std::string> client_address; // the request's source, when known
};

void expect_only_the_servers_answer(topology where, const hosts_view& hosts)
{
    for (const auto& c : stranger_cases) {
        if (c.where != where)
            continue;
        SCOPED_TRACE(c.name);
        fake_server server{hosts.open("server", c.listen, hosts.server_port)};
        std::vector<peer> strays;
        for (const source& from : c.strays)
            strays.push_back(
                hosts.open(from.host, from.address, from.server_port ? server.port() : 0));
        const bool from_listener = std::string(c.answer_from) == c.listen;
        const peer other =
            from_listener ? peer{} : hosts.open("server", c.answer_from, server.port());
        child& client = server.start(client_path, {c.server, "{port}"}, "ask\n", hosts.start);
        const auto& request = server.take_request();
        ASSERT_TRUE(request.has_value()) << read_all(client.err, milliseconds(1000));
        if (hosts.client_address) {
            EXPECT_EQ(request->address, *hosts.client_address);
        }
        for (const peer& stray : strays)
            send_to(stray, "ask", request->port, request->address.c_str());
        EXPECT_TRUE(hosts.read_off(request->port))
            << "it printed " << read_all(client.out, milliseconds(1000));
        server.answer_from(from_listener ? server.socket() : other, "answer");
        const outcome result = server.finish();
        EXPECT_EQ(result.out, client_opening + echo_line("answer"));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

TEST(ClientAnswer, TakesOnlyTheServersAnswerOnLoopback)
{
    hosts_view hosts;
    hosts.open = [](const char*, const char* address, int port) {
        return open_peer(address, port);
    };
    hosts.read_off = [](int port) { return drained(port); };
    expect_only_the_servers_answer(topology::loopback, hosts);
}

TEST(ClientAnswer, TakesOnlyTheServersAnswerOnAHostWithMoreAddresses)
{
    SKIP_UNLESS_ROOT("addresses other than loopback need a network namespace, which needs root");
    private_network network({"192.0.2.1/32", "192.0.2.2/32"});
    hosts_view hosts;
    hosts.open = [](const char*, const char* address, int port) {
        return open_peer(address, port);
    };
    hosts.read_off = [](int port) { return drained(port); };
    expect_only_the_servers_answer(topology::one_host, hosts);
}

// The client's answer on hosts of a link: a suite of its own only because it needs the Lan.
using ClientAnswerOnHosts = Lan;

// The client asks 10.200.0.1 from its own host, first_host.
TEST_F(ClientAnswerOnHosts, TakesOnlyTheServersAnswer)
{
    const std::map<std::string, std::string> host_of = {
        {"server", server_host}, {"client", first_host}, {"other", second_host}};
    hosts_view hosts;
    hosts.open = [&](const char* host, const char* address, int port) {
        peer socket;
        on_host(host_of.at(host), [&] { socket = open_peer(address, port); });
        return socket;
    };
    hosts.server_port = 10000;
    hosts.start = on(first_host);
    hosts.read_off = [&](int port) {
        bool read = false;
        on_host(first_host, [&] { read = drained(port, "/proc/thread-self/net/udp"); });
        return read;
    };
    hosts.client_address = first_address;
    expect_only_the_servers_answer(topology::link, hosts);
}

// About a thousand datagrams from 250 ports on five loopback addresses reach the client while it
// waits and are all read and dropped (the kernel drops none, and the client's queue empties each
// time); then the one from the server is printed, and only it.
TEST(ClientAnswer, FloodFromManyPortsLeavesWhatItPrintsAlone)
{
    fake_server server;
    child& client = server.start(client_path, {"127.0.0.1", "{port}"}, "hello\n");
    const auto& request = server.take_request();
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(request->payload, "hello");

    const char* addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<peer> flooders;
    for (int i = 0; i < 250; ++i) {
        peer flooder = open_peer(addresses[i % 5]);
        // The server's port on another loopback address counts as the server: see the client.
        if (flooder.port == server.port())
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
                ASSERT_TRUE(drained(request->port)) << "after " << sent << "; it printed "
                                                    << read_all(client.out, milliseconds(1000));
            }
        }
    }
    ASSERT_TRUE(drained(request->port));
    const auto queue = queue_of(request->port);
    ASSERT_TRUE(queue.has_value());
    EXPECT_EQ(queue->drops, 0);

    server.answer("the answer");
    const outcome result = server.finish();
    EXPECT_EQ(result.out, client_opening + echo_line("the answer"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST(ClientAnswer, GetsTheWordBackFromTheRealServer)
{
    running_server server = start_server(server_path);
    const stop_at_exit server_guard{server.process};
    const std::string port = std::to_string(server.port);
    const struct {
        std::string address;
        std::string input;
        std::string text;
    } cases[] = {
        {"127.0.0.1", "hello\n", "hello"},
        {"127.0.0.1", "hello world\n", "hello"},
        {"127.0.0.1", "", ""},
        // The server answers from the address asked; the system sends a request to 0.0.0.0 to
        // 127.0.0.1, and any request to loopback from 127.0.0.1, which the log shows.
        {"127.0.0.2", "other\n", "other"},
        {"0.0.0.0", "any\n", "any"},
        {"localhost", "named\n", "named"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " " + c.input);
        const std::size_t before = log_records(server).size();
        const outcome result = run(client_path, {c.address, port}, c.input);
        EXPECT_EQ(result.out, client_opening + echo_line(c.text));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        // The client's port is its system's choice: the record is compared by what it knows.
        ASSERT_TRUE(wait_for_records(server, before + 1));
        EXPECT_EQ(texts_and_addresses(log_records(server, before)),
                  (std::vector<text_and_address>{{c.text, "127.0.0.1"}}));
    }
}

} // namespace
