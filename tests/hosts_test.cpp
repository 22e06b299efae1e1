#include <gtest/gtest.h>
#include <optional>
#include <string>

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
    const struct {
        const std::string& host;
        const char* address;
        const char* text;
    } cases[] = {
        {first_host, first_address, "from the first host"},
        {second_host, second_address, "from the second host"},
        {first_host, first_address, "first again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<datagram> answer;
        on_host(c.host, [&] {
            peer sender = open_peer(c.address);
            send_to(sender, c.text, port, server_address);
            answer = receive_from(sender);
            close_peer(sender);
        });
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->payload, c.text);
        EXPECT_EQ(answer->address, server_address);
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
    const struct {
        const std::string& host;
        const char* address;
        const char* word;
    } cases[] = {{first_host, first_address, "hello"}, {second_host, second_address, "world"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const outcome result = run_on(c.host, client_path, {server_address, std::to_string(port)},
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

} // namespace
