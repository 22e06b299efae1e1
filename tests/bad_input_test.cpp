#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <unistd.h>
#include <vector>

#include "display.h"
#include "lan.h"
#include "messages.h"
#include "peer.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string client_path = CLIENT_PATH;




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

// A client's command line, where "{port}" stands for the port of a fake server of its own, and
// "{2^32-port}" and "{2^32+port}" for numbers that a reader wrapping at 32 bits reads as it.
struct client_case {
    const char* name;
    std::optional<std::string> program_name; // argv[0], when not the path
    std::vector<std::string> args;
    bool answered; // the fake server gets "hello" and answers it; otherwise it gets nothing
    std::string out;
    std::string err;
    int status;
    bool no_sockets = false; // socket() fails
};

std::string with_port(std::string text, int port)
{
    constexpr long long two_to_32 = 1LL << 32;
    const std::pair<std::string, long long> names[] = {
        {"{port}", port}, {"{2^32-port}", two_to_32 - port}, {"{2^32+port}", two_to_32 + port}};
    for (const auto& [name, value] : names)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
            text.replace(at, name.size(), std::to_string(value));
    return text;
}

// Unanswered clients wait out their time limit, so all of them run side by side.
void run_side_by_side(const std::vector<client_case>& cases)
{
    struct running {
        peer server;
        child process;
    };
    std::vector<running> started;
    for (const auto& c : cases) {
        running r{open_peer(), {}};
        std::vector<std::string> args;
        for (const auto& arg : c.args)
            args.push_back(with_port(arg, r.server.port));
        spawn_options options;
        options.argv0 = c.program_name;
        options.no_sockets = c.no_sockets;
        r.process = spawn_with(client_path, args, options);
        write_all(r.process.in, "hello\n");
        close_fd(r.process.in);
        started.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].answered)
            continue;
        SCOPED_TRACE(cases[i].name);
        const auto request = receive_from(started[i].server);
        // No early return: every client started here must still be waited for below.
        EXPECT_TRUE(request.has_value());
        if (!request)
            continue;
        EXPECT_EQ(request->payload, "hello");
        send_to(started[i].server, request->payload, request->port);
    }
    const milliseconds limit{30000};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto& r = started[i];
        SCOPED_TRACE(c.name);
        // Both streams at once: a message bigger than a pipe holds would stall the other.
        std::string err;
        std::thread err_reader([&] { err = read_all(r.process.err, limit); });
        EXPECT_EQ(read_all(r.process.out, limit), c.out);
        err_reader.join();
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(wait_exit(r.process, limit), c.status);
        stop(r.process);
        if (!c.answered) {
            // The client has ended, so anything it sent here has long arrived.
            EXPECT_FALSE(receive_from(r.server, milliseconds(0)).has_value());
        }
        close_peer(r.server);
    }
}

TEST(ClientCommandLine, AnswersHostileCommandLinesExactly)
{
    const std::string long_name(100000, 'c');
    const auto answered = [](const char* name, std::vector<std::string> args) {
        return client_case{name, std::nullopt, std::move(args), true,
                           client_opening + echo_line("hello"), "", 0};
    };
    const auto refused = [](const char* name, std::vector<std::string> args) {
        return client_case{name, std::nullopt, std::move(args), false, client_opening,
                           send_refused, 1};
    };
    run_side_by_side({
        {"empty program name", "", {"127.0.0.1"}, false, "", "Usage:  <server> <port>\n", 1},
        {"huge program name", long_name, {}, false, "",
         "Usage: " + long_name + " <server> <port>\n", 1},
        {"no socket to be had", std::nullopt, {"127.0.0.1", "{port}"}, false, "",
         socket_refused, 1, true},
        // Port 0: the system refuses the send.
        refused("empty port", {"127.0.0.1", ""}),
        refused("white space port", {"127.0.0.1", " \t"}),
        refused("two signs", {"127.0.0.1", "--{port}"}),
        refused("hexadecimal", {"127.0.0.1", "0x{port}"}),
        refused("huge negative saturates to 0 low bits", {"127.0.0.1", "-99999999999999999999"}),
        // A reader that wrapped at 32 bits would land this on the fake server's port.
        refused("minus 2^32 plus the port", {"127.0.0.1", "-{2^32-port}"}),
        answered("decimal point", {"127.0.0.1", "{port}.9"}),
        answered("binary after the port", {"127.0.0.1", "{port}\xff\xfe"}),
        answered("100000 leading zeros", {"127.0.0.1", std::string(100000, '0') + "{port}"}),
        // glibc's inet_aton stops at white space and ignores what follows; musl's refuses the
        // text, so there the client would look it up as a host name: a row for glibc only.
        answered("junk after white space in the address", {"127.0.0.1 junk", "{port}"}),
        answered("host name from the hosts file", {"localhost", "{port}"}),
    });
}

std::string every_byte_but_white_space_and_zero()
{
    std::string bytes;
    for (int b = 1; b < 256; ++b)
        if (b != ' ' && (b < '\t' || b > '\r'))
            bytes += static_cast<char>(b);
    return bytes;
}

TEST(ClientInput, SendsTheFirstWordOfHostileInput)
{
    const std::string mebibyte_word(1 << 20, 'm');
    std::string mebibyte_of_white_space;
    for (std::size_t i = 0; i < (1 << 20); ++i)
        mebibyte_of_white_space += " \t\n\v\f\r"[i % 6];
    const std::string binary = every_byte_but_white_space_and_zero();
    const struct {
        const char* name;
        std::string input;
        std::string sent;
    } cases[] = {
        {"1 MiB without white space", mebibyte_word, std::string(255, 'm')},
        {"a word after 1 MiB of white space", mebibyte_of_white_space + "word\n", "word"},
        {"1 MiB of white space only", mebibyte_of_white_space, ""},
        {"every byte but white space and zero", binary + "\n", binary},
        {"CR LF and other separators", "\r\n\v\fword\r\nnext", "word"},
        {"zero byte inside the word", std::string("ab\0cd ef\n", 9), "ab"},
        {"zero byte first", std::string("\0hello\n", 7), ""},
        {"zero bytes only", std::string(1000, '\0'), ""},
        {"zero byte after 255 bytes", std::string(255, 'z') + std::string(1, '\0') + "tail",
         std::string(255, 'z')},
    };
    peer server = open_peer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        child client = spawn(client_path, {"127.0.0.1", std::to_string(server.port)});
        // The client reads only its word, so a long input is cut short by its exit.
        std::thread writer([&] {
            write_all(client.in, c.input);
            close_fd(client.in);
        });
        const auto request = receive_from(server);
        EXPECT_TRUE(request.has_value());
        if (request) {
            EXPECT_EQ(request->payload, c.sent);
            send_to(server, request->payload, request->port);
        }
        std::string err;
        std::thread err_reader([&] { err = read_all(client.err); });
        // The display form has its own table; here the client must print the answer through it.
        std::string shown(display_growth * c.sent.size(), '\0');
        shown.resize(format_display(shown.data(), c.sent.data(), c.sent.size()));
        EXPECT_EQ(read_all(client.out), client_opening + echo_line(shown));
        err_reader.join();
        EXPECT_EQ(err, "");
        EXPECT_EQ(wait_exit(client), 0);
        writer.join();
        stop(client);
    }
    close_peer(server);
}

// Texts that name no address are looked up as host names, on a host whose resolver asks only
// 127.0.0.1, where nothing listens; nothing listens on the host at all, so a datagram that does
// go out finds no server.
class ClientOffline : public Lan {};

TEST_F(ClientOffline, EndsAtOnceWhenNoServerCanBeReached)
{
    resolve_offline(first_host);
    const std::string opened = socket_created;
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {"two empty strings", {"", ""}, opened, unknown_address},
        {"empty address", {"", "10000"}, opened, unknown_address},
        {"leading white space", {" 127.0.0.1", "10000"}, opened, unknown_address},
        {"a number above 255", {"127.0.0.256", "10000"}, opened, unknown_address},
        {"five parts", {"127.0.0.1.1", "10000"}, opened, unknown_address},
        {"binary", {"\x7f\x01", "10000"}, opened, unknown_address},
        {"a name no hosts file holds", {"nowhere.invalid", "10000"}, opened, unknown_address},
        {"huge name", {std::string(100000, 'n') + ".test", "10000"}, opened, unknown_address},
        // The all-ones address reads as itself, and the system refuses a broadcast.
        {"all-ones address", {"255.255.255.255", "10000"}, client_opening, send_refused},
        {"all-ones in one part", {"0xffffffff", "10000"}, client_opening, send_refused},
        {"localhost, nobody on the port", {"localhost", "10000"}, client_opening,
         no_server_on_port},
        // Saturates to 65535; wrapped, it would be port 10000.
        {"2^32 plus a port", {"127.0.0.1", "4294977296"}, client_opening, no_server_on_port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome result = run_on(first_host, client_path, c.args, "hello\n");
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 1);
        // On one pipe for both streams, as on a terminal, the message follows what came before.
        const outcome merged = run_on(first_host, client_path, c.args, "hello\n", true);
        EXPECT_EQ(merged.out, c.out + c.err);
    }
}

} // namespace
