#include "endpoint.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "payloads.h"
#include "peer.h"
#include "port_text.h"
#include "port_texts.h"
#include "text_datagram.h"

namespace {

// A bound receiving endpoint on loopback and an ordinary socket to send to it from.
struct loopback_pair {
    int receiver = -1;
    sockaddr_in receiver_address{};
    peer sender;

    loopback_pair()
    {
        receiver = socket(AF_INET, SOCK_DGRAM, 0);
        receiver_address = make_address(inet_addr("127.0.0.1"), 0);
        bind(receiver, reinterpret_cast<sockaddr*>(&receiver_address), sizeof receiver_address);
        socklen_t len = sizeof receiver_address;
        getsockname(receiver, reinterpret_cast<sockaddr*>(&receiver_address), &len);
        sender = open_peer();
    }
    ~loopback_pair()
    {
        close(receiver);
        close_peer(sender);
    }
    int port() const
    {
        return ntohs(receiver_address.sin_port);
    }
};

TEST(AddressRecord, IsClearedAndInNetworkOrder)
{
    const sockaddr_in record = make_address(inet_addr("192.0.2.7"), 10000);
    EXPECT_EQ(record.sin_family, AF_INET);
    EXPECT_EQ(record.sin_addr.s_addr, inet_addr("192.0.2.7"));
    // Read byte by byte, the check holds on a host of either byte order: 10000 is 0x2710, so 0x27
    // must come first, then 0x10.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record.sin_port);
    EXPECT_EQ(bytes[0], 10000 >> 8);
    EXPECT_EQ(bytes[1], 10000 & 0xff);
    for (unsigned char zero : record.sin_zero)
        EXPECT_EQ(zero, 0);
}

TEST(AddressRecord, KeepsTheLowSixteenBitsOfThePort)
{
    const struct {
        int given;
        int expected;
    } cases[] = {{10000 + 65536, 10000}, {-1, 65535}, {65535, 65535}, {65536, 0},
                 {INT_MAX, 65535},       {INT_MIN, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(ntohs(make_address(INADDR_ANY, c.given).sin_port), c.expected);
    }
}

TEST(TextLength, StopsAtTheFirstZeroOrTheBufferEnd)
{
    text_buffer text{};
    EXPECT_EQ(text_length(text), 0u);
    memcpy(text, "ab\0cd", 5);
    EXPECT_EQ(text_length(text), 2u);
    // With no zero byte left in the buffer, the size is all that ends the count.
    memset(text, 'x', text_size);
    EXPECT_EQ(text_length(text), text_size);
}

TEST(Datagram, PayloadsComeThroughAsTheirText)
{
    loopback_pair pair;
    for (const payload_case& c : payload_cases) {
        SCOPED_TRACE(c.name);
        text_buffer text;
        memset(text, '#', text_size); // must be cleared by the receive
        sockaddr_in sender{};
        send_to(pair.sender, c.sent, pair.port());
        const ssize_t received = receive_text(pair.receiver, text, sender);
        ASSERT_EQ(received, static_cast<ssize_t>(std::min(c.sent.size(), text_size)));
        EXPECT_EQ(std::string(text, text_length(text)), c.text);
        if (c.text.size() < text_size) {
            EXPECT_EQ(text[c.text.size()], '\0');
        }
        EXPECT_EQ(sender.sin_family, AF_INET);
        EXPECT_EQ(sender.sin_addr.s_addr, inet_addr("127.0.0.1"));
        EXPECT_EQ(ntohs(sender.sin_port), pair.sender.port);

        // Sent on, only the text goes: nothing after a zero byte, nothing past the buffer.
        EXPECT_EQ(send_text(pair.receiver, text, sender), static_cast<ssize_t>(c.text.size()));
        const auto back = receive_from(pair.sender);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->payload, c.text);
        EXPECT_EQ(back->address, "127.0.0.1");
    }
}

TEST(Datagram, FailedReceiveLeavesAnEmptyTextAndTheLastSender)
{
    loopback_pair pair;
    text_buffer text;
    sockaddr_in sender{};
    send_to(pair.sender, "first", pair.port());
    ASSERT_EQ(receive_text(pair.receiver, text, sender), 5);
    const sockaddr_in last = sender;

    EXPECT_EQ(receive_text(pair.receiver, text, sender, MSG_DONTWAIT), -1);
    EXPECT_EQ(text_length(text), 0u);
    EXPECT_EQ(memcmp(&sender, &last, sizeof last), 0);
}

// A caller that reports a refused send needs sendto's own result.
TEST(Datagram, RefusedSendReturnsMinusOne)
{
    loopback_pair pair;
    text_buffer text{};
    memcpy(text, "hi", 2);
    EXPECT_EQ(send_text(pair.receiver, text, make_address(inet_addr("127.0.0.1"), 0)), -1);
    EXPECT_EQ(send_text(pair.receiver, text, make_address(INADDR_BROADCAST, pair.port())), -1);
}

// Every port text of the programs' tables, with a port that each placeholder stands for.
TEST(PortText, ReadsLikeAtoiAndSaturates)
{
    constexpr int port = 10000;
    for (const auto& c : port_text_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_port(with_port(c.text, port).c_str()), value_at(c, port));
    }
}

} // namespace
