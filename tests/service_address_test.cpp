// One service address on three hosts, each with its own server, behind a router that spreads the
// datagrams among them by a hash of the addresses and ports (one multipath route). The hosts and
// the router are network namespaces of the test's own; the address is a TEST-NET one that exists
// only in them.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "lan.h"
#include "messages.h"
#include "peer.h"
#include "ports.h"
#include "skip.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string client_path = CLIENT_PATH;

constexpr const char* service_address = "192.0.2.100";
constexpr int port = lowest_server_port;
// Enough that every host gets some of them: the chance that the hash leaves one of three hosts
// none is below 1e-10, one of two below 1e-17.
constexpr int source_count = 60;

// A host behind the router with the service address on its loopback and a server on the port.
struct service_host {
    std::string name;
    std::string address; // its own, on its link to the router
    std::string router_side;
    running_server* server = nullptr;
    std::size_t taken = 0; // its server's records that records_until has gone past
};

// The Lan's link is the clients' side: its server host is the router here, its two other hosts
// are clients. Each service host has a link of its own to the router.
class ServiceAddress : public Lan {
protected:
    std::string& router = server_host;
    const char* router_address = server_address; // on the clients' link
    service_host hosts[3];

    void SetUp() override;

    // Writes value into the file under /proc/sys/net/ipv4/ on the host; false when it cannot.
    bool set_ipv4(const std::string& host, const std::string& name, const char* value)
    {
        bool written = false;
        on_host(host, [&] {
            std::ofstream file("/proc/sys/net/ipv4/" + name);
            file << value << "\n";
            file.close();
            written = static_cast<bool>(file);
        });
        return written;
    }

    // The router's route to the service address, through these hosts.
    void route_through(const std::vector<const service_host*>& through, const char* verb)
    {
        std::vector<std::string> args{"-n", router, "route", verb,
                                      std::string(service_address) + "/32"};
        for (const auto* host : through)
            args.insert(args.end(), {"nexthop", "via", host->address});
        ip(args);
    }

    // Waits until the host's server has logged the text, which reaches it after everything sent
    // before it was answered; returns the records logged before it since the last call.
    std::vector<log_record> records_until(service_host& host, const peer& from,
                                          const std::string& text);
};

void ServiceAddress::SetUp()
{
    Lan::SetUp();
    if (IsSkipped() || HasFatalFailure())
        return;
    if (!set_ipv4(router, "fib_multipath_hash_policy", "1"))
        SKIP_OR_FAIL_IN_CI("this kernel has no multipath routing by the ports' hash "
                           "(net.ipv4.fib_multipath_hash_policy)");
    ASSERT_TRUE(set_ipv4(router, "ip_forward", "1"));
    try {
        for (const auto* client : {&first_host, &second_host})
            ip({"-n", *client, "route", "add", "default", "via", router_address});
        for (int i = 0; i < 3; ++i) {
            service_host& host = hosts[i];
            const std::string net = "10.210." + std::to_string(i + 1) + ".";
            host.name = add_host(("service" + std::to_string(i + 1)).c_str());
            host.address = net + "2";
            host.router_side = "to-service" + std::to_string(i + 1);
            ip({"-n", router, "link", "add", host.router_side, "type", "veth", "peer", "name",
                "eth0", "netns", host.name});
            ip({"-n", router, "addr", "add", net + "1/24", "dev", host.router_side});
            ip({"-n", router, "link", "set", host.router_side, "up"});
            ip({"-n", host.name, "addr", "add", host.address + "/24", "dev", "eth0"});
            ip({"-n", host.name, "addr", "add", std::string(service_address) + "/32", "dev", "lo"});
            ip({"-n", host.name, "link", "set", "lo", "up"});
            ip({"-n", host.name, "link", "set", "eth0", "up"});
            // The answers leave by it, from the service address, to the router.
            ip({"-n", host.name, "route", "add", "default", "via", net + "1"});
        }
    } catch (const std::exception& error) {
        FAIL() << "could not build the hosts: " << error.what();
    }
    // Strict reverse-path filtering on every link, whatever this machine's defaults; what passes
    // it passes loose filtering too. The router takes an answer from the service address on each
    // host's link because its route to that address lists them all.
    const auto filter_strictly = [&](const std::string& host,
                                     const std::vector<std::string>& links) {
        for (const auto& link : links)
            ASSERT_TRUE(set_ipv4(host, "conf/" + link + "/rp_filter", "1")) << host << " " << link;
    };
    filter_strictly(
        router, {"all", "lan", hosts[0].router_side, hosts[1].router_side, hosts[2].router_side});
    for (const auto* host :
         {&first_host, &second_host, &hosts[0].name, &hosts[1].name, &hosts[2].name})
        filter_strictly(*host, {"all", "eth0"});
    if (HasFatalFailure())
        return;
    try {
        route_through({&hosts[0], &hosts[1], &hosts[2]}, "add");
    } catch (const std::exception& error) {
        SKIP_OR_FAIL_IN_CI("this kernel takes no multipath route: " << error.what());
    }
    for (auto& host : hosts)
        host.server = &keep(start_server(server_path, server_on(host.name, port)));
}

std::vector<log_record> ServiceAddress::records_until(service_host& host, const peer& from,
                                                      const std::string& text)
{
    send_to(from, text, port, host.address.c_str());
    if (!wait_for_record(*host.server, text, host.taken))
        throw std::runtime_error(host.name + "'s server has not logged '" + text + "'");
    std::vector<log_record> records = log_records(*host.server, host.taken);
    const auto marker = std::find_if(records.begin(), records.end(), [&](const log_record& r) {
        return r.text == text && r.address == first_address;
    });
    if (marker == records.end())
        throw std::runtime_error(host.name + "'s server logged '" + text + "' from elsewhere");
    host.taken += static_cast<std::size_t>(marker - records.begin()) + 1;
    records.erase(marker, records.end());
    return records;
}

} // namespace

TEST_F(ServiceAddress, EveryHostAnswersFromItAndTheRestCarryOnWhenOneStops)
{
    // The sockets of the load, each on a port of its own, the same in both rounds, so that those
    // the stopped host served are among them. The last one sends the markers.
    std::vector<peer> load;
    on_host(first_host, [&] {
        for (int i = 0; i <= source_count; ++i)
            load.push_back(open_peer(first_address));
    });
    const peer& marker_source = load.back();

    const auto round = [&](const std::string& name, const std::vector<service_host*>& serving) {
        SCOPED_TRACE(name);
        // Expected records, each with what it stands for.
        std::map<text_and_address, std::string> expected;
        const struct {
            const std::string& host;
            const char* address;
            std::string word;
        } clients[] = {
            {first_host, first_address, name + "-first"},
            {second_host, second_address, name + "-second"},
        };
        for (const auto& c : clients) {
            // Longer than the client's own wait, so that what it says then is seen.
            const outcome result = run_with(client_path, {service_address, std::to_string(port)},
                                            on(c.host), c.word + "\n", 2 * patience);
            EXPECT_EQ(result.out, client_opening + echo_line(c.word)) << c.host;
            EXPECT_EQ(result.err, "") << c.host;
            EXPECT_EQ(result.status, 0) << c.host;
            expected[{c.word, c.address}] = "the client on " + c.host;
        }
        for (int i = 0; i < source_count; ++i) {
            const std::string text = name + " " + std::to_string(i);
            send_to(load[static_cast<std::size_t>(i)], text, port, service_address);
            expected[{text, first_address}] = text;
        }
        // One bound for the round, so that a host that answers nothing costs it once.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        std::vector<std::string> faults;
        for (int i = 0; i < source_count; ++i) {
            const std::string text = name + " " + std::to_string(i);
            const auto left = std::chrono::duration_cast<milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto answer =
                receive_from(load[static_cast<std::size_t>(i)], std::max(left, milliseconds(1)));
            if (!answer)
                faults.push_back(text + ": no answer");
            else if (answer->payload != text || answer->address != service_address ||
                     answer->port != port)
                faults.push_back(text + ": '" + answer->payload + "' from " + answer->address +
                                 ":" + std::to_string(answer->port));
        }
        std::string listed;
        for (const auto& fault : faults)
            listed += "\n  " + fault;
        EXPECT_TRUE(faults.empty()) << faults.size() << " of " << source_count
                                    << " sources were answered wrongly:" << listed;
        // Which host logged each record.
        std::map<text_and_address, std::vector<std::string>> logged;
        for (service_host* host : serving) {
            const auto records = records_until(*host, marker_source, name + " marker");
            EXPECT_FALSE(records.empty()) << host->name << " served none of the round";
            for (const auto& record : records)
                logged[{record.text, record.address}].push_back(host->name);
        }
        for (const auto& [line, what] : expected) {
            const auto found = logged.find(line);
            EXPECT_TRUE(found != logged.end() && found->second.size() == 1)
                << what << " is logged by " << (found == logged.end() ? 0 : found->second.size())
                << " hosts";
        }
        for (const auto& [record, by] : logged)
            EXPECT_TRUE(expected.count(record) == 1)
                << by[0] << " logged '" << record.first << "' from " << record.second;
    };

    round("all-three", {&hosts[0], &hosts[1], &hosts[2]});

    // The first host's server stops, as when its unit is stopped, and its route is withdrawn.
    service_host& stopped = hosts[0];
    const std::size_t logged = log_records(*stopped.server).size();
    ASSERT_TRUE(send_signal(*stopped.server, SIGTERM));
    EXPECT_EQ(wait_exit(stopped.server->process), killed_by(SIGTERM));
    log_at_end(*stopped.server);
    EXPECT_EQ(log_records(*stopped.server).size(), logged) << "the stopped server logged more";
    route_through({&hosts[1], &hosts[2]}, "replace");

    round("two-left", {&hosts[1], &hosts[2]});
}
