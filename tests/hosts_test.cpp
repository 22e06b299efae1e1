#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>

#include "lan.h"
#include "messages.h"
#include "peer.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string client_path = CLIENT_PATH;

// The server host is a namespace of its own, so this port is free there whatever runs here.
constexpr int port = 10000;


// Waits for the server's bind line, then returns what it printed.
std::string start_up(child& server)
{
    std::string out;
    read_until_contains(server.out, out, "Bind Complete on " + std::to_string(port) + "!\n");
    return out;
}

TEST_F(Lan, ServerLogsEachHostAndAnswersFromTheAddressAsked)
{
    child& server = spawn_on(server_host, server_path, {std::to_string(port)});
    std::string out = start_up(server);
    ASSERT_EQ(out, "Socket created!\nBind Complete on 10000!\n");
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
        const std::string expected = out + log_line(c.text, c.address);
        read_until(server.out, out,
                   [&](const std::string& seen) { return seen.size() >= expected.size(); });
        EXPECT_EQ(out, expected);
    }
}

TEST_F(Lan, ClientOnEachHostGetsItsOwnAnswer)
{
    child& server = spawn_on(server_host, server_path, {std::to_string(port)});
    std::string out = start_up(server);
    // The client hears only an answer from the address it asked.
    const struct {
        const std::string& host;
        const char* address;
        const char* asked;
        const char* word;
    } cases[] = {{first_host, first_address, server_address, "hello"},
                 {second_host, second_address, server_address, "world"},
                 {first_host, first_address, server_other_address, "other"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const outcome result = run_on(c.host, client_path, {c.asked, std::to_string(port)},
                                      std::string(c.word) + " and more\n");
        EXPECT_EQ(result.out,
                  std::string("Socket created!\nInserisci un valore: Echo from server: ") +
                      c.word + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        const std::string expected = out + log_line(c.word, c.address);
        read_until(server.out, out,
                   [&](const std::string& seen) { return seen.size() >= expected.size(); });
        EXPECT_EQ(out, expected);
    }
}

// A broadcast or multicast datagram reaches every server on the link at once: answered, a forged
// source would have all of them answer one victim together. Each is sent ahead of a unicast one,
// so an answer to it would arrive first.
TEST_F(Lan, IgnoresBroadcastAndMulticast)
{
    child& server = spawn_on(server_host, server_path, {std::to_string(port)});
    std::string out = start_up(server);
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
        const std::string expected = out + log_line("unicast", first_address);
        read_until(server.out, out,
                   [&](const std::string& seen) { return seen.size() >= expected.size(); });
        EXPECT_EQ(out, expected);
    }
}

} // namespace
