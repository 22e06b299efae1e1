#include <exception>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "address_texts.h"
#include "fake_server.h"
#include "messages.h"
#include "port_texts.h"
#include "skip.h"

namespace {

const std::string client_path = CLIENT_PATH;

// A client's command line, where "{port}" and its kin (see with_port) stand for the port of a
// fake server of its own, and what comes of it with "hello" as input.
struct client_case {
    const char* name;
    std::optional<std::string> program_name; // argv[0], when not the path
    std::vector<std::string> args;
    bool answered; // the fake server gets "hello" from 127.0.0.1 and answers it; otherwise it
                   // gets nothing
    std::string out;
    std::string err;
    int status;
    bool no_sockets = false; // socket() fails
};

// Unanswered clients may wait out their time limit, so all of them run side by side.
void run_side_by_side(const std::vector<client_case>& cases)
{
    std::vector<fake_server> servers;
    servers.reserve(cases.size());
    for (const auto& c : cases) {
        spawn_options options;
        options.argv0 = c.program_name;
        options.no_sockets = c.no_sockets;
        servers.emplace_back().start(client_path, c.args, "hello\n", options);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].answered)
            continue;
        SCOPED_TRACE(cases[i].name);
        const auto& request = servers[i].take_request();
        // No early return: every client started here must still be waited for below.
        EXPECT_TRUE(request.has_value());
        if (!request)
            continue;
        EXPECT_EQ(request->payload, "hello");
        EXPECT_EQ(request->address, "127.0.0.1");
        servers[i].answer(request->payload);
    }
    const milliseconds limit{30000};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const outcome result = servers[i].finish(limit);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, c.status);
        if (!c.answered) {
            // The client has ended, so anything it sent here has long arrived.
            EXPECT_FALSE(servers[i].take_request(milliseconds(0)).has_value());
        }
    }
}

// Every command line, byte for byte: the usage error before any socket, the version, a port
// the system refuses, or the word sent and its answer printed.
TEST(ClientCommandLine, AnswersEachCommandLineExactly)
{
    const std::string operands = help_operands(run(client_path, {"--help"}).out, client_path);
    ASSERT_NE(operands, "") << "the client's --help has no usage line";
    const std::string usage = usage_error(operands, client_path);
    const std::string long_name(100000, 'c');
    const auto answered = [](const char* name, std::vector<std::string> args) {
        return client_case{
            name, std::nullopt, std::move(args), true, client_opening + echo_line("hello"), "", 0};
    };
    const auto refused = [](const char* name, std::vector<std::string> args) {
        return client_case{name, std::nullopt, std::move(args), false, client_opening, send_refused,
                           1};
    };
    const auto refused_by_usage = [&](const char* name, std::vector<std::string> args) {
        return client_case{name, std::nullopt, std::move(args), false, "", usage, 1};
    };
    std::vector<client_case> cases = {
        // Any count but two.
        refused_by_usage("no arguments", {}),
        refused_by_usage("one argument", {"127.0.0.1"}),
        refused_by_usage("three arguments", {"127.0.0.1", "{port}", "extra"}),
        refused_by_usage("four arguments", {"a", "b", "c", "d"}),
        // --help and --version count alone; anything else is read as before.
        {"--version", std::nullopt, {"--version"}, false, "client " ECHO_VERSION "\n", "", 0},
        refused_by_usage("--helpx", {"--helpx"}),
        refused_by_usage("--help with two more", {"--help", "127.0.0.1", "{port}"}),
        {"empty program name", "", {"127.0.0.1"}, false, "", usage_error(operands, ""), 1},
        {"huge program name", long_name, {}, false, "", usage_error(operands, long_name), 1},
        {"no socket to be had",
         std::nullopt,
         {"127.0.0.1", "{port}"},
         false,
         "",
         socket_refused,
         1,
         true},
    };
    // The address texts that come to the fake server's address; those that come to none are
    // looked up, which only a host of the test's own may do (Hosts in hosts_test).
    for (const auto& c : address_text_cases)
        if (c.reaches == "127.0.0.1")
            cases.push_back(answered(c.name, {c.text, "{port}"}));
    // The port texts whose number has the fake server's port in its low 16 bits are answered;
    // those whose low 16 bits are 0 ask for port 0, and the system refuses the send.
    for (const auto& c : port_text_cases) {
        if (c.of_port)
            cases.push_back(answered(c.name, {"127.0.0.1", c.text}));
        else if ((c.value & 0xffff) == 0)
            cases.push_back(refused(c.name, {"127.0.0.1", c.text}));
    }
    run_side_by_side(cases);
}

// These reach one fixed port, so they take turns with the other tests that bind by number.
TEST(ClientCommandLine, TakesTheLowSixteenBitsOfAnyPortValue)
{
    const ports_turn turn;
    std::optional<fake_server> server;
    try {
        server.emplace("127.0.0.1", 65535);
    } catch (const std::exception& error) {
        SKIP_OR_FAIL_IN_CI("port 65535 is taken on 127.0.0.1 by another program: " << error.what());
    }
    for (const auto& c : port_text_cases) {
        if (c.of_port || (c.value & 0xffff) != 65535)
            continue;
        SCOPED_TRACE(c.name);
        const fake_server_run seen =
            run_against(*server, client_path, {"127.0.0.1", c.text}, "high\n", "high");
        ASSERT_TRUE(seen.request.has_value());
        EXPECT_EQ(seen.request->payload, "high");
        EXPECT_EQ(seen.result.out, client_opening + echo_line("high"));
        EXPECT_EQ(seen.result.status, 0);
    }
}

} // namespace
