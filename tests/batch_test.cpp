#include "batch.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "payloads.h"
#include "peer.h"
#include "proc.h"

namespace {

// A bound endpoint with the given IPPROTO_IP options on, and its port.
struct endpoint_of_test {
    int fd = -1;
    int port = 0;
    in_addr_t bound;
    explicit endpoint_of_test(const std::vector<int>& options = {IP_PKTINFO},
                              in_addr_t address = inet_addr("127.0.0.1"))
        : bound(address)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        for (const int option : options)
            EXPECT_EQ(setsockopt(fd, IPPROTO_IP, option, &on, sizeof on), 0);
        sockaddr_in self = make_address(address, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
        socklen_t len = sizeof self;
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
        port = ntohs(self.sin_port);
    }
    ~endpoint_of_test()
    {
        close(fd);
    }
};

// Sends payload to the endpoint and waits until its queue holds it: on a loaded host, loopback
// delivery is left to ksoftirqd and can end after sendto returns. One datagram at a time, so
// that the queue's growth says this one is in.
void send_queued(const peer& from, const std::string& payload, const endpoint_of_test& to,
                 const char* address = "127.0.0.1")
{
    const auto before = queue_of(to.port, "/proc/net/udp", to.bound);
    ASSERT_TRUE(before.has_value()) << "the endpoint's socket is not in /proc/net/udp";
    send_to(from, payload, to.port, address);
    std::optional<socket_queue> now;
    const bool changed = comes_true([&] {
        now = queue_of(to.port, "/proc/net/udp", to.bound);
        return now && (now->waiting > before->waiting || now->drops > before->drops);
    });
    ASSERT_TRUE(changed) << "the datagram never reached the endpoint's queue";
    ASSERT_EQ(now->drops, before->drops) << "the endpoint's queue had no room for it";
}

std::string text_of(const datagram_batch& batch, unsigned i)
{
    return std::string(batch.texts[i], text_length_of(batch, i));
}

// Queues an answer to every datagram of the batch from the address it was sent to.
void answer_all(datagram_batch& batch)
{
    for (unsigned i = 0; i < batch.taken; ++i) {
        in_pktinfo destination{};
        ASSERT_TRUE(destination_of(batch, i, destination));
        queue_answer(batch, i, text_length_of(batch, i), destination.ipi_spec_dst);
    }
}

// The payloads of the answers that reach the peer: as many as expected, then any more that come
// within a short while.
std::vector<std::string> answers_at(const peer& at, std::size_t expected)
{
    std::vector<std::string> payloads;
    const auto answers = collect(at, static_cast<long>(expected), milliseconds(300), expected + 10);
    for (const datagram& answer : answers)
        payloads.push_back(answer.payload);
    return payloads;
}

// Pins an optimisation, the batch of 32 (its size is the cost of a burst's first answer against
// the calls saved): no user relies on the number, only on every datagram being answered, in turn.
TEST(BatchedReceive, TakesThirtyTwoAtMostAndLeavesTheRestQueued)
{
    endpoint_of_test endpoint;
    peer sender = open_peer();
    std::vector<std::string> sent;
    for (unsigned i = 0; i < batch_size + 1; ++i) {
        sent.push_back("datagram " + std::to_string(i));
        send_queued(sender, sent.back(), endpoint);
    }
    datagram_batch batch{};
    ASSERT_EQ(receive_batch(endpoint.fd, batch, MSG_DONTWAIT), static_cast<int>(batch_size));
    for (unsigned i = 0; i < batch_size; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text_of(batch, i), sent[i]);
        EXPECT_EQ(batch.messages[i].msg_hdr.msg_namelen, sizeof(sockaddr_in));
        EXPECT_EQ(ntohs(batch.senders[i].sin_port), sender.port);
        EXPECT_EQ(batch.senders[i].sin_addr.s_addr, inet_addr("127.0.0.1"));
    }
    ASSERT_EQ(receive_batch(endpoint.fd, batch, MSG_WAITFORONE), 1);
    EXPECT_EQ(text_of(batch, 0), sent[batch_size]);
    EXPECT_EQ(receive_batch(endpoint.fd, batch, MSG_DONTWAIT), -1);
    EXPECT_EQ(batch.taken, 0u);
}

TEST(BatchedReceive, KeepsTheTextOfEachDatagram)
{
    std::vector<payload_case> cases = payload_cases;
    cases.push_back({"short after long", "xy", "xy"}); // must not show what a longer one left
    endpoint_of_test endpoint;
    peer sender = open_peer();
    datagram_batch batch{};
    // The second round, in the other order, takes its datagrams into slots the first round's
    // answers were written in, each with another length.
    for (const bool reversed : {false, true}) {
        std::vector<std::size_t> order;
        for (std::size_t k = 0; k < cases.size(); ++k)
            order.push_back(reversed ? cases.size() - 1 - k : k);
        for (const std::size_t k : order)
            send_queued(sender, cases[k].sent, endpoint);
        ASSERT_EQ(receive_batch(endpoint.fd, batch, MSG_DONTWAIT), static_cast<int>(cases.size()));
        std::vector<std::string> expected;
        for (unsigned i = 0; i < batch.taken; ++i) {
            const auto& c = cases[order[i]];
            SCOPED_TRACE(std::string(c.name) + (reversed ? ", reversed" : ""));
            EXPECT_EQ(text_of(batch, i), c.text);
            EXPECT_EQ(ntohs(batch.senders[i].sin_port), sender.port);
            expected.push_back(c.text);
        }
        answer_all(batch);
        EXPECT_EQ(send_answers(endpoint.fd, batch), 0u);
        EXPECT_EQ(answers_at(sender, expected.size()), expected);
    }
}

// A datagram whose destination cannot be read in full must be dropped: with the destination all
// zero, the broadcast rule would take any datagram for one sent to the host.
TEST(BatchedReceive, GivesNoDestinationWithoutPktinfoOrWhenItsControlDataIsCut)
{
    const struct {
        const char* name;
        std::vector<int> options;
        bool destination;
        bool cut;
    } cases[] = {
        {"IP_PKTINFO", {IP_PKTINFO}, true, false},
        {"no option", {}, false, false},
        // The time to live comes after the destination and finds no room.
        {"IP_PKTINFO and IP_RECVTTL", {IP_PKTINFO, IP_RECVTTL}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint_of_test endpoint(c.options);
        peer sender = open_peer();
        send_to(sender, "where to", endpoint.port);
        datagram_batch batch{};
        ASSERT_EQ(receive_batch(endpoint.fd, batch, MSG_WAITFORONE), 1);
        EXPECT_EQ(text_of(batch, 0), "where to");
        EXPECT_EQ((batch.messages[0].msg_hdr.msg_flags & MSG_CTRUNC) != 0, c.cut);
        in_pktinfo destination;
        memset(&destination, 0, sizeof destination);
        EXPECT_EQ(destination_of(batch, 0, destination), c.destination);
        if (c.destination) {
            EXPECT_EQ(destination.ipi_addr.s_addr, inet_addr("127.0.0.1"));
            EXPECT_EQ(destination.ipi_spec_dst.s_addr, inet_addr("127.0.0.1"));
        }
        close_peer(sender);
    }
}

// An endpoint on every address: on loopback every address of 127/8 is the host's own, so each is
// its own answering address too, and each answer of one batch must come from its own.
TEST(BatchedAnswers, EachComesFromTheAddressItsDatagramWasSentTo)
{
    endpoint_of_test endpoint({IP_PKTINFO}, htonl(INADDR_ANY));
    peer client = open_peer();
    const char* asked[] = {"127.0.0.1", "127.0.0.5", "127.1.2.3", "127.0.0.5"};
    for (const char* address : asked)
        send_queued(client, address, endpoint, address);
    datagram_batch batch{};
    ASSERT_EQ(receive_batch(endpoint.fd, batch, MSG_DONTWAIT), static_cast<int>(std::size(asked)));
    for (unsigned i = 0; i < batch.taken; ++i) {
        SCOPED_TRACE(asked[i]);
        in_pktinfo destination{};
        ASSERT_TRUE(destination_of(batch, i, destination));
        EXPECT_EQ(destination.ipi_addr.s_addr, inet_addr(asked[i]));
        EXPECT_EQ(destination.ipi_spec_dst.s_addr, inet_addr(asked[i]));
        queue_answer(batch, i, text_length_of(batch, i), destination.ipi_spec_dst);
    }
    EXPECT_EQ(send_answers(endpoint.fd, batch), 0u);
    for (const char* address : asked) {
        SCOPED_TRACE(address);
        const auto back = receive_from(client);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->payload, address);
        EXPECT_EQ(back->address, address);
        EXPECT_EQ(back->port, endpoint.port);
    }
}

// sendmmsg stops at the first answer the system refuses; the rest must still go, in order. An
// answer to port 0, or to the broadcast address without SO_BROADCAST, is refused at once.
TEST(BatchedAnswers, SkipOnlyThoseTheSystemRefuses)
{
    const struct {
        const char* name;
        std::set<unsigned> to_port_zero;
        std::set<unsigned> to_broadcast;
    } cases[] = {
        {"none", {}, {}},      {"the first", {0}, {}},     {"two in the middle", {1}, {3}},
        {"the last", {}, {4}}, {"two in a row", {2}, {3}}, {"all", {0, 2, 4}, {1, 3}},
    };
    endpoint_of_test endpoint;
    peer sender = open_peer();
    datagram_batch batch{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        for (unsigned i = 0; i < 5; ++i)
            send_queued(sender, "answer " + std::to_string(i), endpoint);
        ASSERT_EQ(receive_batch(endpoint.fd, batch, MSG_DONTWAIT), 5);
        for (unsigned i = 0; i < 5; ++i) {
            if (c.to_port_zero.count(i) != 0)
                batch.senders[i].sin_port = 0;
            else if (c.to_broadcast.count(i) != 0)
                batch.senders[i].sin_addr.s_addr = htonl(INADDR_BROADCAST);
            else
                expected.push_back("answer " + std::to_string(i));
        }
        answer_all(batch);
        EXPECT_EQ(send_answers(endpoint.fd, batch), 5 - expected.size());
        EXPECT_EQ(answers_at(sender, expected.size()), expected);
    }
}

// The loop answers only the datagrams its rules let through: the answers then share the slots of
// datagrams already handled, and a receive after them must find every slot as it was.
TEST(BatchedAnswers, GoOnlyToTheDatagramsChosenAndLeaveTheNextReceiveWhole)
{
    endpoint_of_test endpoint;
    peer first = open_peer();
    peer second = open_peer();
    for (int i = 0; i < 6; ++i)
        send_queued(first, "first " + std::to_string(i), endpoint);
    datagram_batch batch{};
    ASSERT_EQ(receive_batch(endpoint.fd, batch, MSG_DONTWAIT), 6);
    for (const unsigned i : {1u, 2u, 5u})
        queue_answer(batch, i, text_length_of(batch, i), in_addr{inet_addr("127.0.0.1")});
    EXPECT_EQ(send_answers(endpoint.fd, batch), 0u);
    EXPECT_EQ(answers_at(first, 3), (std::vector<std::string>{"first 1", "first 2", "first 5"}));

    for (int i = 0; i < 3; ++i)
        send_queued(second, std::to_string(i), endpoint);
    ASSERT_EQ(receive_batch(endpoint.fd, batch, MSG_DONTWAIT), 3);
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text_of(batch, i), std::to_string(i));
        EXPECT_EQ(ntohs(batch.senders[i].sin_port), second.port);
        in_pktinfo destination{};
        EXPECT_TRUE(destination_of(batch, i, destination));
    }
}

// Answers are put in the first slots, below the datagrams the loop skipped: each must still go to
// its own datagram's sender, from the address that datagram was sent to. The receive waits for
// all 32 (a limit on each wait bounds it), so the batch holds every one and the skips are known.
TEST(BatchedAnswers, GoToTheirOwnSendersPastTheDatagramsSkipped)
{
    endpoint_of_test endpoint({IP_PKTINFO}, htonl(INADDR_ANY));
    const timeval limit{10, 0};
    ASSERT_EQ(setsockopt(endpoint.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    peer clients[] = {open_peer("127.0.0.1"), open_peer("127.0.0.2"), open_peer("127.0.0.3")};
    const char* asked[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"};
    // Datagram k from client k % 3 to address k % 4; those with k % 4 == 0 are skipped.
    std::vector<std::string> expected[std::size(clients)];
    for (unsigned k = 0; k < batch_size; ++k) {
        const std::string text = "datagram " + std::to_string(k);
        send_to(clients[k % 3], text, endpoint.port, asked[k % 4]);
        if (k % 4 != 0)
            expected[k % 3].push_back(text + " to " + asked[k % 4]);
    }
    datagram_batch batch{};
    ASSERT_EQ(receive_batch(endpoint.fd, batch, 0), static_cast<int>(batch_size));
    for (unsigned i = 0; i < batch.taken; ++i) {
        in_pktinfo destination{};
        ASSERT_TRUE(destination_of(batch, i, destination));
        if (i % 4 != 0)
            queue_answer(batch, i, text_length_of(batch, i), destination.ipi_spec_dst);
    }
    EXPECT_EQ(send_answers(endpoint.fd, batch), 0u);
    for (std::size_t c = 0; c < std::size(clients); ++c) {
        SCOPED_TRACE(c);
        std::vector<std::string> answers;
        while (answers.size() < batch_size) {
            const auto answer = receive_from(clients[c], milliseconds(300));
            if (!answer)
                break;
            EXPECT_EQ(answer->port, endpoint.port);
            answers.push_back(answer->payload + " to " + answer->address);
        }
        EXPECT_EQ(answers, expected[c]);
        close_peer(clients[c]);
    }
}

} // namespace
