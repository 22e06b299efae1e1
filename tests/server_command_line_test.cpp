// The server's command line and start-up: the arguments it refuses, the port texts it reads, a
// port in use, the port it draws with none.
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "messages.h"
#include "peer.h"
#include "skip.h"

namespace {

const std::string server_path = SERVER_PATH;

// The errors after the socket's line, with both streams on one pipe as on a terminal: that line
// must come first, so it cannot still sit in a buffer when the error is written.
void expect_merged_order(const std::vector<std::string>& args, const std::string& expected)
{
    spawn_options merged;
    merged.merged = true;
    const outcome together = run_with(server_path, args, merged);
    EXPECT_EQ(together.out, expected);
    EXPECT_EQ(together.status, 1);
}

// Every command line that is not one port in range, byte for byte: the usage error, or the
// range error once the socket is made, and nothing else.
TEST(ServerCommandLine, RefusesBadArgumentsExactly)
{
    const std::string usage = "Usage: " + server_path + " <port>\n";
    const std::string range = port_range;
    const std::string long_name(100000, 'p');
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        bool no_sockets = false;          // socket() fails
        std::optional<std::string> name{}; // argv[0], when not the path
    } cases[] = {
        {{"10000", "10001"}, "", usage},
        {{"a", "b", "c"}, "", usage},
        {{"9999"}, socket_created, range},
        {{"12001"}, socket_created, range},
        {{"abc"}, socket_created, range},
        {{""}, socket_created, range},
        {{"0x2710"}, socket_created, range},
        {{"-10000"}, socket_created, range},
        {{"4294977296"}, socket_created, range}, // 2^32 + 10000 must not wrap into range
        {{"99999999999999999999"}, socket_created, range},
        {{"-99999999999999999999"}, socket_created, range},
        {{"10000"}, "", socket_refused, true},
        {{}, "", socket_refused, true},
        // Options that are not --help or --version, alone, are ports that cannot be read.
        {{"--port"}, socket_created, range},
        {{"-h"}, socket_created, range},
        {{"--HELP"}, socket_created, range},
        // Hostile ones.
        {{"1", "2"}, "", "Usage:  <port>\n", false, ""},
        {{"1", "2"}, "", "Usage: " + long_name + " <port>\n", false, long_name},
        {{"", ""}, "", "Usage: " + server_path + " <port>\n"},
        {{" "}, socket_created, range},
        {{"\t\n\v\f\r"}, socket_created, range},
        {{"+"}, socket_created, range},
        {{"-"}, socket_created, range},
        {{"-0"}, socket_created, range},
        {{"+-10000"}, socket_created, range},
        {{"--10000"}, socket_created, range},
        {{"1e4"}, socket_created, range},
        {{"1 0000"}, socket_created, range},
        {{"x10000"}, socket_created, range},
        {{"\xff\xfe" "10000"}, socket_created, range},
        {{"\xef\xbc\x91\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90"},
         socket_created, range}, // full-width digits are not digits
        {{"2147483647"}, socket_created, range},
        {{"2147483648"}, socket_created, range},
        {{"-2147483648"}, socket_created, range},
        {{"4294967296"}, socket_created, range},  // 2^32 must not wrap to 0
        {{"-4294957296"}, socket_created, range}, // nor -2^32 + 10000 to 10000
        {{"75536"}, socket_created, range}, // 10000 + 2^16: range before bits
        {{std::string(100000, '9')}, socket_created, range},
        {{std::string(100000, '0') + "9999"}, socket_created, range},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.name ? "name " + shown({*c.name}) + " " : "") + shown(c.args) +
                     (c.no_sockets ? ", no sockets" : ""));
        spawn_options options;
        options.no_sockets = c.no_sockets;
        options.argv0 = c.name;
        const outcome result = run_with(server_path, c.args, options);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 1);
        if (!c.out.empty())
            expect_merged_order(c.args, c.out + c.err);
    }
}

// These name fixed ports, so a server the user left running can hold one of them.
TEST(ServerCommandLine, AcceptsPortsAsAtoiReadsThem)
{
    const struct {
        std::string arg;
        int port;
    } cases[] = {{"10000", 10000}, {"12000", 12000}, {"10000xyz", 10000},
                 {"+12000", 12000}, {"  12000", 12000}, {"010000", 10000}};
    const ports_turn turn;
    std::string held;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        if (!port_is_free(c.port)) {
            held += " " + c.arg;
            continue;
        }
        child server = spawn(server_path, {c.arg});
        const stop_at_exit server_guard{server};
        std::string out;
        const std::string expected = server_opening(c.port);
        read_until_contains(server.out, out, expected);
        EXPECT_EQ(out, expected);
    }
    if (!held.empty())
        SKIP_OR_FAIL_IN_CI("another program holds the port of these cases:" << held);
}

TEST(ServerCommandLine, RefusesAPortInUse)
{
    running_server first = start_server(server_path);
    const stop_at_exit server_guard{first.process};
    const outcome second = run(server_path, {std::to_string(first.port)});
    EXPECT_EQ(second.out, socket_created);
    EXPECT_EQ(second.err, bind_refused);
    EXPECT_EQ(second.status, 1);
    expect_merged_order({std::to_string(first.port)},
                        socket_created + bind_refused);
}

// The draw is the C library's own, seeded with the time in seconds: the port follows from the
// second the server started in, give or take one for the clock's tick between the reads.
TEST(ServerCommandLine, DrawsARandomPortThatAnswers)
{
    server_options drawn;
    drawn.random = true;
    const ports_turn turn;
    const time_t before = time(nullptr);
    running_server server = start_server(server_path, drawn);
    const time_t after = time(nullptr);
    const stop_at_exit server_guard{server.process};
    std::set<int> possible;
    for (time_t second = before - 1; second <= after + 1; ++second) {
        srand(static_cast<unsigned>(second));
        possible.insert(10000 + rand() % 1999);
    }
    EXPECT_EQ(possible.count(server.port), 1u) << "port " << server.port;
    EXPECT_GE(server.port, 10000);
    EXPECT_LE(server.port, 11998);
    EXPECT_EQ(server.out, server_opening(server.port));
    peer client = open_peer();
    send_to(client, "ping", server.port);
    const auto answer = receive_from(client);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, "ping");
}

TEST(ServerCommandLine, ReadsOddPortTextsAsTheirLeadingNumber)
{
    const struct {
        const char* name;
        std::string (*form)(const std::string& port);
    } cases[] = {
        {"white space around", [](const std::string& p) { return "\v\f\r\t\n " + p + " \n"; }},
        {"decimal point", [](const std::string& p) { return p + ".9"; }},
        {"binary after", [](const std::string& p) { return p + "\xff\x01"; }},
        {"sign and junk", [](const std::string& p) { return "+" + p + "-5"; }},
        {"100000 leading zeros", [](const std::string& p) { return std::string(100000, '0') + p; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        server_options written;
        written.argument = [&](int port) {
            asked = port;
            return c.form(std::to_string(port));
        };
        running_server server = start_server(server_path, written);
        const stop_at_exit server_guard{server.process};
        EXPECT_EQ(server.port, asked);
        EXPECT_EQ(server.out, server_opening(asked));
    }
}

} // namespace
