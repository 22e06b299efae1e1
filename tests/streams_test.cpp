#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "fake_server.h"
#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "skip.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string client_path = CLIENT_PATH;

child spawn_closed(int fd, const std::string& path, const std::vector<std::string>& args)
{
    spawn_options closing;
    closing.closed = {fd};
    return spawn_with(path, args, closing);
}

const char* const stream_names[] = {"standard input", "standard output", "standard error"};

// Without a stream of its own the socket would take that descriptor: the word would be read from
// the socket, which nobody writes to, and the prompt and answer written into it.
TEST(ClosedStream, ClientTakesItWithDevNull)
{
    const struct {
        int fd;
        std::string input; // written when standard input is open
        std::string sent;
        std::string out; // what the pipe on standard output gets, when that is open
        std::string err;
        int status;
    } cases[] = {
        // As for input that ends at once.
        {0, "", "", client_opening + echo_line(""), "", 0},
        // Nothing was printed, so the run failed.
        {1, "hello\n", "hello", "", print_failed, 1},
        {2, "hello\n", "hello", client_opening + echo_line("hello"), "", 0},
    };
    fake_server server;
    for (const auto& c : cases) {
        SCOPED_TRACE(stream_names[c.fd]);
        spawn_options closing;
        closing.closed = {c.fd};
        const child& client = server.start(client_path, {"127.0.0.1", "{port}"}, c.input, closing);
        const auto& request = server.take_request();
        // The other streams still get their turn.
        EXPECT_TRUE(request.has_value());
        if (!request)
            continue;
        EXPECT_EQ(request->payload, c.sent);
        // It is waiting for the answer now, with every descriptor it will use open.
        EXPECT_EQ(open_on(client.pid, c.fd), "/dev/null");
        server.answer(request->payload);
        const outcome result = server.finish();
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, c.status);
    }
}

// The server's socket on a standard descriptor would take its log lines as writes to a socket
// without an address, or its messages.
TEST(ClosedStream, ServerTakesItWithDevNull)
{
    peer client = open_peer();
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE(stream_names[fd]);
        // With its output closed the server cannot say when it is bound: it is watched until it
        // holds the port itself, so that no ping reaches a sibling's socket. A port another
        // program took first makes it end, and another is drawn.
        int port = 0;
        child server;
        for (int attempt = 0; attempt < 20 && server.pid == -1; ++attempt) {
            port = draw_server_port();
            server = spawn_closed(fd, server_path, {std::to_string(port)});
            if (!comes_true([&] { return holds_port(server.pid, port) || has_ended(server); }) ||
                !holds_port(server.pid, port))
                stop(server);
        }
        const stop_at_exit server_guard{server};
        ASSERT_NE(server.pid, -1) << "no server held a port of its own";
        send_to(client, "ping", port);
        const auto answer = receive_from(client);
        ASSERT_TRUE(answer.has_value()) << "no answer on port " << port;
        EXPECT_EQ(answer->payload, "ping");
        EXPECT_EQ(open_on(server.pid, fd), "/dev/null");
        if (fd != 1) {
            std::string out;
            log_reader log;
            read_until(server.out, out, [&](const std::string& seen) {
                log.feed(std::string_view(seen).substr(log.fed));
                return log.count > 0 || log.malformed > 0;
            });
            EXPECT_EQ(log.opening, (std::vector<std::string>{socket_created, bind_line(port)}));
            EXPECT_EQ(texts_and_addresses(log.records),
                      (std::vector<text_and_address>{{"ping", "127.0.0.1"}}));
            EXPECT_EQ(log.malformed_lines, std::vector<std::string>{});
        }
    }
}

// Where /dev/null cannot be opened, a closed stream cannot be taken, and the programs end before
// their socket would take it. An empty /dev, in a mount namespace of the run's own, hides it.
TEST(ClosedStream, EndsWhenDevNullCannotBeOpened)
{
    const std::string unshare_path = "/usr/bin/unshare";
    SKIP_UNLESS_ROOT("hiding /dev/null needs a mount namespace, which needs root");
    if (access(unshare_path.c_str(), X_OK) != 0)
        SKIP_OR_FAIL_IN_CI(unshare_path << " is missing");
    // Where / is no mount point (a chroot), unshare cannot make the new namespace private.
    const outcome probe = run(unshare_path, {"--mount", "true"});
    if (probe.status != 0)
        SKIP_OR_FAIL_IN_CI("no mount namespace of its own here: " << probe.err);
    const struct {
        const std::string& path;
        std::vector<std::string> args;
    } cases[] = {
        {client_path, {"127.0.0.1", "10000"}},
        {server_path, {"10000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> command{"--mount", "/bin/sh", "-c",
                                         "mount -t tmpfs none /dev && exec \"$0\" \"$@\" 0<&-",
                                         c.path};
        command.insert(command.end(), c.args.begin(), c.args.end());
        const outcome result = run(unshare_path, command);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, dev_null_refused);
        EXPECT_EQ(result.status, 1);
    }
}

} // namespace
