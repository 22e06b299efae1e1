#include <chrono>
#include <cstdio>
#include <exception>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "messages.h"
#include "peer.h"
#include "scratch.h"
#include "skip.h"

namespace {

const std::string client_path = CLIENT_PATH;
const std::string server_path = SERVER_PATH;


// The client's run against a fake server, and the request that server saw.
struct fake_server_run {
    std::optional<datagram> request;
    outcome result;
};

// Starts the client, gives it input, and lets the fake server answer its request with reply. The
// input is written on a thread of its own: the client reads only its word, so a long input is
// cut short by its exit.
fake_server_run run_against(const peer& server, const std::vector<std::string>& args,
                            const std::string& input, const std::string& reply)
{
    child client = spawn(client_path, args);
    const stop_at_exit client_guard{client};
    std::thread writer([&] {
        write_all(client.in, input);
        close_fd(client.in);
    });
    fake_server_run seen;
    seen.request = receive_from(server);
    if (seen.request)
        send_to(server, reply, seen.request->port, seen.request->address.c_str());
    std::string err;
    std::thread err_reader([&] { err = read_all(client.err); });
    seen.result.out = read_all(client.out);
    err_reader.join();
    seen.result.err = err;
    seen.result.status = wait_exit(client);
    writer.join();
    return seen;
}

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

TEST(ClientCommandLine, RefusesAnyCountButTwoBeforeOpeningASocket)
{
    const std::string usage = "Usage: " + client_path + " <server> <port>\n";
    const std::vector<std::string> cases[] = {
        {}, {"127.0.0.1"}, {"127.0.0.1", "10000", "extra"}, {"a", "b", "c", "d"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        const outcome result = run(client_path, args, "hello\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, usage);
        EXPECT_EQ(result.status, 1);
    }
}

TEST(ClientWithFakeServer, SendsTheFirstWordAndPrintsTheAnswer)
{
    peer server = open_peer();
    const std::string port = std::to_string(server.port);
    const std::string mebibyte_word(1 << 20, 'm');
    std::string mebibyte_of_white_space;
    for (std::size_t i = 0; i < (1 << 20); ++i)
        mebibyte_of_white_space += " \t\n\v\f\r"[i % 6];
    const std::string binary = every_byte_but_white_space_and_zero();
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string sent;
        std::string reply;
        std::string printed;
    } cases[] = {
        {"second word unread", {"127.0.0.1", port}, "hello world\n", "hello", "hello", "hello"},
        {"input ends at once", {"127.0.0.1", port}, "", "", "", ""},
        {"white space only", {"127.0.0.1", port}, " \t\n \n", "", "", ""},
        {"leading white space", {"127.0.0.1", port}, "\n\t  word\tnext", "word", "word", "word"},
        {"no line break", {"127.0.0.1", port}, "last", "last", "last", "last"},
        {"bytes sent unchanged, shown in display form", {"127.0.0.1", port},
         "caf\xc3\xa9\x01\\\n", "caf\xc3\xa9\x01\\", "caf\xc3\xa9\x01\\", "caf\xc3\xa9\\x01\\\\"},
        {"answer that would retitle the terminal", {"127.0.0.1", port}, "hi\n", "hi",
         "\033]0;pwned\007\nok", "\\x1b]0;pwned\\x07\\x0aok"},
        {"255-byte word", {"127.0.0.1", port}, std::string(255, 'w'), std::string(255, 'w'),
         "ok", "ok"},
        {"300-byte word cut to 255", {"127.0.0.1", port}, std::string(300, 'w') + "\n",
         std::string(255, 'w'), "ok", "ok"},
        {"answer of 300 bytes kept to 256", {"127.0.0.1", port}, "hi\n", "hi",
         std::string(300, 'r'), std::string(256, 'r')},
        {"answer ends at its zero byte", {"127.0.0.1", port}, "hi\n", "hi",
         std::string("ab\0cd", 5), "ab"},
        {"answer is not a format", {"127.0.0.1", port}, "hi\n", "hi", "%s%n%d", "%s%n%d"},
        {"port plus 2^16", {"127.0.0.1", std::to_string(server.port + 65536)}, "hi\n", "hi",
         "hi", "hi"},
        {"port as atoi reads it", {"127.0.0.1", " +" + port + "xyz"}, "hi\n", "hi", "hi", "hi"},
        {"two-part address", {"127.1", port}, "hi\n", "hi", "hi", "hi"},
        {"one hexadecimal part", {"0x7f000001", port}, "hi\n", "hi", "hi", "hi"},
        {"one decimal part", {"2130706433", port}, "hi\n", "hi", "hi", "hi"},
        {"octal parts", {"0177.0.0.01", port}, "hi\n", "hi", "hi", "hi"},
        // Hostile input: only the first word goes, cut at 255 bytes or at a zero byte.
        {"1 MiB without white space", {"127.0.0.1", port}, mebibyte_word, std::string(255, 'm'),
         std::string(255, 'm'), std::string(255, 'm')},
        {"a word after 1 MiB of white space", {"127.0.0.1", port},
         mebibyte_of_white_space + "word\n", "word", "word", "word"},
        {"1 MiB of white space only", {"127.0.0.1", port}, mebibyte_of_white_space, "", "", ""},
        {"every byte but white space and zero", {"127.0.0.1", port}, binary + "\n", binary,
         binary, every_byte_shown()},
        {"CR LF and other separators", {"127.0.0.1", port}, "\r\n\v\fword\r\nnext", "word",
         "word", "word"},
        {"zero byte inside the word", {"127.0.0.1", port}, std::string("ab\0cd ef\n", 9), "ab",
         "ab", "ab"},
        {"zero byte first", {"127.0.0.1", port}, std::string("\0hello\n", 7), "", "", ""},
        {"zero bytes only", {"127.0.0.1", port}, std::string(1000, '\0'), "", "", ""},
        {"zero byte after 255 bytes", {"127.0.0.1", port},
         std::string(255, 'z') + std::string(1, '\0') + "tail", std::string(255, 'z'),
         std::string(255, 'z'), std::string(255, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fake_server_run seen = run_against(server, c.args, c.input, c.reply);
        ASSERT_TRUE(seen.request.has_value());
        EXPECT_EQ(seen.request->payload, c.sent);
        EXPECT_EQ(seen.request->address, "127.0.0.1");
        EXPECT_EQ(seen.result.out, client_opening + echo_line(c.printed));
        EXPECT_EQ(seen.result.err, "");
        EXPECT_EQ(seen.result.status, 0);
    }
}

TEST(ClientWithFakeServer, TakesTheLowSixteenBitsOfAnyPortValue)
{
    const ports_turn turn;
    peer server;
    try {
        server = open_peer("127.0.0.1", 65535);
    } catch (const std::exception& error) {
        SKIP_OR_FAIL_IN_CI("port 65535 is taken on 127.0.0.1 by another program: "
                           << error.what());
    }
    for (const char* port : {"-1", "65535", "2147483647", "99999999999999999999"}) {
        SCOPED_TRACE(port);
        const fake_server_run seen = run_against(server, {"127.0.0.1", port}, "high\n", "high");
        ASSERT_TRUE(seen.request.has_value());
        EXPECT_EQ(seen.request->payload, "high");
        EXPECT_EQ(seen.result.out, client_opening + echo_line("high"));
        EXPECT_EQ(seen.result.status, 0);
    }
}

TEST(ClientWithFakeServer, ShowsThePromptBeforeReadingInput)
{
    peer server = open_peer();
    child client = spawn(client_path, {"127.0.0.1", std::to_string(server.port)});
    const stop_at_exit client_guard{client};
    std::string out;
    EXPECT_TRUE(read_until_contains(client.out, out, client_opening));
    EXPECT_EQ(out, client_opening);
    write_all(client.in, "later\n");
    close_fd(client.in);
    const auto request = receive_from(server);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->payload, "later");
    send_to(server, "later", request->port);
    out += read_all(client.out);
    EXPECT_EQ(out, client_opening + echo_line("later"));
    EXPECT_EQ(wait_exit(client), 0);
    stop(client);
}

TEST(ClientWithFakeServer, IgnoresADatagramFromAnotherPort)
{
    peer server = open_peer();
    peer stranger = open_peer();
    child client = spawn(client_path, {"127.0.0.1", std::to_string(server.port)});
    const stop_at_exit client_guard{client};
    write_all(client.in, "mine\n");
    close_fd(client.in);
    const auto request = receive_from(server);
    ASSERT_TRUE(request.has_value());
    // Both are queued before the client reads either, so it must pass over the first.
    send_to(stranger, "stray", request->port);
    send_to(server, "mine", request->port);
    EXPECT_EQ(read_all(client.out), client_opening + echo_line("mine"));
    EXPECT_EQ(read_all(client.err), "");
    EXPECT_EQ(wait_exit(client), 0);
    stop(client);
}

// Where a datagram that reaches the client comes from decides whether it is the answer.
TEST(ClientWithFakeServer, TakesOnlyTheServersAnswer)
{
    SKIP_UNLESS_ROOT("addresses other than loopback need a network namespace, which needs root");
    private_network network({"192.0.2.1/32", "192.0.2.2/32"});
    struct source {
        const char* address;
        bool server_port; // from the server's port, or from one of its own
    };
    const struct {
        const char* name;
        const char* server;      // the address given to the client
        const char* listen;      // where the fake server receives the request
        std::vector<source> dropped;
        const char* answer_from; // the address of the answer, which comes from the server's port
    } cases[] = {
        {"only the server's address", "192.0.2.1", "192.0.2.1",
         {{"192.0.2.2", true}, {"127.0.0.1", true}, {"192.0.2.1", false}}, "192.0.2.1"},
        {"any loopback address for loopback", "127.0.0.1", "127.0.0.1",
         {{"127.0.0.1", false}, {"192.0.2.1", true}}, "127.0.0.2"},
        {"any address for 0.0.0.0", "0.0.0.0", "127.0.0.1", {{"192.0.2.2", false}}, "192.0.2.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer server = open_peer(c.listen);
        std::vector<peer> strays;
        for (const source& from : c.dropped)
            strays.push_back(open_peer(from.address, from.server_port ? server.port : 0));
        const bool from_listener = std::string(c.answer_from) == c.listen;
        const peer other = from_listener ? peer{} : open_peer(c.answer_from, server.port);
        const peer& answerer = from_listener ? server : other;
        child client = spawn(client_path, {c.server, std::to_string(server.port)});
        write_all(client.in, "ask\n");
        close_fd(client.in);
        const auto request = receive_from(server);
        if (request) {
            for (const peer& stray : strays)
                send_to(stray, "stray", request->port, request->address.c_str());
            send_to(answerer, "answer", request->port, request->address.c_str());
        }
        EXPECT_TRUE(request.has_value());
        EXPECT_EQ(read_all(client.out), client_opening + echo_line("answer"));
        EXPECT_EQ(wait_exit(client), 0);
        stop(client);
    }
}

// The clients run side by side, so the whole test takes one wait of ten seconds. Each gives up
// ten seconds after its send, strays or not, and with both streams on one pipe its message
// follows the prompt.
TEST(ClientWithFakeServer, GivesUpTenSecondsAfterItsSendWhenNoAnswerComes)
{
    using clock_type = std::chrono::steady_clock;
    constexpr std::chrono::seconds stray_every{3};
    struct waiting_client {
        const char* name;
        int strays = 0; // datagrams from another port: the first at once, then one every 3 s
        peer server{};
        peer other{};
        child process{};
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
        c.server = open_peer();
        c.other = open_peer();
        c.process = spawn_with(client_path, {"127.0.0.1", std::to_string(c.server.port)}, merged);
        write_all(c.process.in, "hello\n");
        close_fd(c.process.in);
        readers.emplace_back([&c, limit] {
            read_until_contains(c.process.out, c.out, client_opening, limit);
            c.prompted = clock_type::now();
            read_until(c.process.out, c.out, [](const std::string&) { return false; }, limit);
            c.ended = clock_type::now();
        });
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = receive_from(c.server);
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
        EXPECT_EQ(wait_exit(c.process, limit), 1);
        const auto waited = std::chrono::duration_cast<milliseconds>(c.ended - c.prompted);
        EXPECT_GE(waited.count(), 9500);
        EXPECT_LE(waited.count(), 11000);
        stop(c.process);
        close_peer(c.server);
        close_peer(c.other);
    }
}

// The system answers a datagram to a closed loopback port with ICMP port unreachable at once,
// and a send to port 0 it refuses outright: neither is waited out.
TEST(ClientWithFakeServer, EndsAtOnceWhenTheSystemKnowsNoAnswerWillCome)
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

// Gives the client its word and the fake server's answer, which it must fail to print.
void expect_answer_unprinted(child& client, const peer& server)
{
    write_all(client.in, "hello\n");
    close_fd(client.in);
    const auto request = receive_from(server);
    ASSERT_TRUE(request.has_value());
    send_to(server, "hello", request->port);
    EXPECT_EQ(read_all(client.err), print_failed);
    EXPECT_EQ(wait_exit(client), 1);
}

// Status 0 says the answer was printed; a full disk must not pass for that.
TEST(ClientWithFakeServer, FailsWhenTheAnswerCannotBePrinted)
{
    peer server = open_peer();
    child client = spawn(client_path, {"127.0.0.1", std::to_string(server.port)}, "/dev/full");
    const stop_at_exit client_guard{client};
    expect_answer_unprinted(client, server);
    stop(client);
}

// On /dev/full the prompt's flush fails already; here the opening lines are written and read,
// and only then does standard output refuse, so only the echo line's own write can tell.
TEST(ClientWithFakeServer, FailsWhenOnlyTheEchoLineCannotBeWritten)
{
    peer server = open_peer();
    // SIGPIPE ignored, as a shell's trap leaves it across exec: the write fails with EPIPE.
    spawn_options trapped;
    trapped.ignored = {SIGPIPE};
    child client = spawn_with(client_path, {"127.0.0.1", std::to_string(server.port)}, trapped);
    const stop_at_exit client_guard{client};
    std::string out;
    EXPECT_TRUE(read_until_contains(client.out, out, client_opening));
    EXPECT_EQ(out, client_opening);
    close_fd(client.out);
    expect_answer_unprinted(client, server);
    stop(client);
}

// A file at its size limit refuses the write (EFBIG) and raises SIGXFSZ, whose default would end
// the client unheard. The limit lets the opening lines in, so only the echo line meets it.
TEST(ClientWithFakeServer, FailsWhenTheEchoLineMeetsTheFileSizeLimit)
{
    const scratch_file out{"client.out"};
    const std::string& out_path = out.path;
    peer server = open_peer();
    spawn_options limited;
    limited.file_size_limit = client_opening.size();
    limited.out_file = out_path;
    child client = spawn_with(client_path, {"127.0.0.1", std::to_string(server.port)}, limited);
    const stop_at_exit client_guard{client};
    expect_answer_unprinted(client, server);
    EXPECT_EQ(read_file(out_path), client_opening);
    stop(client);
}

TEST(ClientWithServer, GetsTheWordBackEndToEnd)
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
    std::string log = server.out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " " + c.input);
        const outcome result = run(client_path, {c.address, port}, c.input);
        EXPECT_EQ(result.out, client_opening + echo_line(c.text));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        const std::size_t before = log.size();
        const std::string logged = log_line(c.text);
        read_until(server.process.out, log,
                   [&](const std::string& seen) { return seen.size() >= before + logged.size(); });
        EXPECT_EQ(log.substr(before), logged);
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

} // namespace
