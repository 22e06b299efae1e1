// The server's command line and start-up: the arguments it refuses, the port texts it reads, a
// port in use, the port it draws with none.
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "messages.h"
#include "peer.h"
#include "port_texts.h"
#include "ports.h"
#include "skip.h"

namespace {

const std::string server_path = SERVER_PATH;

// The server's verdict on a port text: the number read must be a port of the range.
bool in_range(long long port)
{
    return port >= lowest_server_port && port <= highest_server_port;
}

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
    const std::string operands = help_operands(run(server_path, {"--help"}).out, server_path);
    ASSERT_NE(operands, "") << "the server's --help has no usage line";
    const std::string usage = usage_error(operands, server_path);
    const std::string range = port_range;
    const std::string long_name(100000, 'p');
    struct refusal {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        bool no_sockets = false;           // socket() fails
        std::optional<std::string> name{}; // argv[0], when not the path
    };
    std::vector<refusal> cases = {
        {{"10000", "10001"}, "", usage},
        {{"a", "b", "c"}, "", usage},
        {{"10000"}, "", socket_refused, true},
        {{}, "", socket_refused, true},
        // Hostile ones.
        {{"1", "2"}, "", usage_error(operands, ""), false, ""},
        {{"1", "2"}, "", usage_error(operands, long_name), false, long_name},
        {{"", ""}, "", usage},
    };
    // Each port text read as a number out of the range, options other than --help and
    // --version alone among them, and texts that would wrap into it.
    for (const auto& c : port_text_cases)
        if (!in_range(value_at(c, lowest_server_port)))
            cases.push_back({{with_port(c.text, lowest_server_port)}, socket_created, range});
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

// The port texts that name a port of the range by number: fixed ports, all of them among
// ports_bound_by_number, so a server the user left running can hold one of them.
TEST(ServerCommandLine, AcceptsPortsAsAtoiReadsThem)
{
    const ports_turn turn;
    std::string held;
    for (const auto& c : port_text_cases) {
        if (c.text.find('{') != std::string::npos || !in_range(c.value))
            continue;
        SCOPED_TRACE(c.name);
        const int port = static_cast<int>(c.value);
        if (!port_is_free(port)) {
            held += " " + c.text;
            continue;
        }
        child server = spawn(server_path, {c.text});
        const stop_at_exit server_guard{server};
        std::string out;
        const std::string expected = server_opening(port);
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
    expect_merged_order({std::to_string(first.port)}, socket_created + bind_refused);
}

// What a user has of a drawn port, as server(1) says: it lies in the drawn ports, the server
// answers on it, and it follows from the second the server starts in alone, so a second server
// started in that second draws it too and cannot bind it. Both start just after a second
// begins, and a pair that spans two seconds is tried again.
TEST(ServerCommandLine, DrawsARandomPortThatAnswers)
{
    server_options drawn;
    drawn.random = true;
    const ports_turn turn;
    bool paired = false;
    for (int attempt = 0; attempt < 5 && !paired; ++attempt) {
        SCOPED_TRACE(attempt);
        const time_t begun = time(nullptr);
        ASSERT_TRUE(comes_true([&] { return time(nullptr) != begun; }, milliseconds(2000)));
        const time_t before = time(nullptr);
        running_server server = start_server(server_path, drawn);
        const stop_at_exit server_guard{server.process};
        const outcome second = run(server_path, {}, "", milliseconds(3000));
        paired = time(nullptr) == before;
        if (attempt == 0 || paired) {
            EXPECT_GE(server.port, lowest_server_port);
            EXPECT_LE(server.port, highest_drawn_port);
            EXPECT_EQ(server.out, server_opening(server.port));
            peer client = open_peer();
            send_to(client, "ping", server.port);
            const auto answer = receive_from(client);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->payload, "ping");
        }
        if (paired) {
            EXPECT_EQ(second.out, socket_created);
            EXPECT_EQ(second.err, bind_refused);
            EXPECT_EQ(second.status, 1);
        }
    }
    EXPECT_TRUE(paired) << "no two servers could be started within one second";
}

// The port texts that name the port in an odd form, each with a port of the test's own.
TEST(ServerCommandLine, ReadsOddPortTextsAsTheirLeadingNumber)
{
    for (const auto& c : port_text_cases) {
        if (!c.of_port || !in_range(value_at(c, lowest_server_port)))
            continue;
        SCOPED_TRACE(c.name);
        int asked = 0;
        server_options written;
        written.argument = [&](int port) {
            asked = port;
            return with_port(c.text, port);
        };
        running_server server = start_server(server_path, written);
        const stop_at_exit server_guard{server.process};
        EXPECT_EQ(server.port, value_at(c, asked));
        EXPECT_EQ(server.out, server_opening(asked));
    }
}

} // namespace
