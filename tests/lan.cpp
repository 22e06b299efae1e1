/*
 * Builds a small network of Linux namespaces for a test and takes it down again. SetUp creates the
 * hosts and wires them by running the ip program; names go into created as namespaces come up, and
 * TearDown works from that list, so a setup that stops halfway is still undone. Tests place
 * programs on a host through on and server_on, which pair its namespace with its folder of files
 * under given, or run code there themselves through on_host. Files must be given before the
 * program that reads them starts.
 */
#include "lan.h"

#include <atomic>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>

#include "namespaces.h"
#include "skip.h"

namespace {

const std::string ip_path = IP_PATH;

// The pid keeps test programs running side by side apart, and the counter, shared by all roles,
// keeps names within one program apart: in process 4242 the first calls give echo-server-4242-0,
// then echo-first-4242-1.
std::string unique_name(const char* role)
{
    static std::atomic<int> made{0};
    return std::string("echo-") + role + "-" + std::to_string(getpid()) + "-" +
           std::to_string(made++);
}

} // namespace

void Lan::ip(const std::vector<std::string>& args)
{
    const outcome result = run(ip_path, args);
    if (result.status != 0) {
        std::string command = "ip";
        for (const auto& arg : args)
            command += " " + arg;
        throw std::runtime_error(command + ": " + result.err);
    }
}

void Lan::SetUp()
{
    SKIP_UNLESS_ROOT("network namespaces need root");
    if (!own_namespaces_entered())
        SKIP_OR_FAIL_IN_CI("no namespaces of the test's own here: "
                           << (own_namespaces_refusal().empty()
                                   ? "its program does not ask for them (NAMESPACES)"
                                   : own_namespaces_refusal()));
    given.emplace("udp-echo-hosts-files");
    server_host = unique_name("server");
    first_host = unique_name("first");
    second_host = unique_name("second");
    for (const auto* host : {&server_host, &first_host, &second_host}) {
        try {
            add_network_namespace(*host);
        } catch (const std::exception& error) {
            SKIP_OR_FAIL_IN_CI(
                "this machine does not let a test create network namespaces: " << error.what());
        }
        // Recorded only once the namespace exists, so TearDown never tries to remove one that was
        // not made.
        created.push_back(*host);
    }
    // ip -n, through which every step below goes, first makes / a slave mount in a mount
    // namespace of its own and mounts a sysfs of the host's there.
    const outcome entered = run(ip_path, {"-n", server_host, "link", "set", "lo", "up"});
    // The message loses its trailing newlines here. If it is empty or only newlines,
    // find_last_not_of gives npos, and npos + 1 wraps to 0, so substr yields an empty string.
    if (entered.status != 0)
        SKIP_OR_FAIL_IN_CI("this machine does not let a test work in a network namespace: "
                           << entered.err.substr(0, entered.err.find_last_not_of('\n') + 1));
    try {
        // The bridge lives on the server host; each client host reaches it over a veth pair
        // made inside the namespaces, so the link has no end outside them.
        ip({"-n", server_host, "link", "add", "lan", "type", "bridge"});
        ip({"-n", server_host, "link", "add", "to-first", "type", "veth", "peer", "name", "eth0",
            "netns", first_host});
        ip({"-n", server_host, "link", "add", "to-second", "type", "veth", "peer", "name", "eth0",
            "netns", second_host});
        for (const char* port : {"to-first", "to-second"}) {
            ip({"-n", server_host, "link", "set", port, "master", "lan"});
            ip({"-n", server_host, "link", "set", port, "up"});
        }
        // The order of these two matters: Linux makes the first address of a subnet the primary
        // one and picks it as the default source.
        ip({"-n", server_host, "addr", "add", std::string(server_address) + "/24", "dev", "lan"});
        ip({"-n", server_host, "addr", "add", std::string(server_other_address) + "/24", "dev",
            "lan"});
        ip({"-n", server_host, "link", "set", "lan", "up"});
        ip({"-n", first_host, "addr", "add", std::string(first_address) + "/24", "dev", "eth0"});
        ip({"-n", second_host, "addr", "add", std::string(second_address) + "/24", "dev", "eth0"});
        // The server host is left out because its loopback came up with the first ip command
        // above.
        for (const auto* host : {&first_host, &second_host}) {
            ip({"-n", *host, "link", "set", "lo", "up"});
            ip({"-n", *host, "link", "set", "eth0", "up"});
        }
    } catch (const std::exception& error) {
        FAIL() << "could not build the hosts' link: " << error.what();
    }
}

void Lan::TearDown()
{
    // A namespace lasts while a process is in it, so the programs go first.
    for (auto& server : servers)
        stop(server.process);
    servers.clear();
    for (const auto& host : created) {
        // Caught for each host on its own, so one failed removal is reported without keeping the
        // remaining hosts from being removed.
        try {
            remove_network_namespace(host);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "remove the host " << host << ": " << error.what();
        }
    }
    created.clear();
    given.reset();
}

std::string Lan::add_host(const char* role)
{
    const std::string host = unique_name(role);
    add_network_namespace(host);
    created.push_back(host);
    return host;
}

void Lan::give_file(const std::string& host, const std::string& name, const std::string& text)
{
    const std::string folder = (given->path / host).string();
    std::filesystem::create_directories(folder);
    std::ofstream file(folder + "/" + name, std::ios::trunc);
    file << text;
    // Closing flushes the buffered text, so the check after it also catches a write that fails
    // only then, such as on a full disk.
    file.close();
    if (!file)
        throw std::runtime_error("cannot write " + folder + "/" + name);
}

void Lan::resolve_offline(const std::string& host, const std::string& hosts_lines)
{
    give_file(host, "hosts", "127.0.0.1 localhost\n" + hosts_lines);
    // No search line, so a name is never tried under a domain of the machine's.
    give_file(host, "resolv.conf", "nameserver 127.0.0.1\n");
    // Only these two sources, whatever the machine's own configuration asks (mDNS, a resolver
    // daemon outside the namespace).
    give_file(host, "nsswitch.conf", "hosts: files dns\n");
}

spawn_options Lan::on(const std::string& host, spawn_options options) const
{
    // Replaces any host the caller had set in options; the other settings pass through. Without a
    // scratch folder the files' path is empty.
    options.host =
        host_entry{network_namespace_path(host), given ? (given->path / host).string() : ""};
    return options;
}

server_options Lan::server_on(const std::string& host, int port) const
{
    server_options options;
    options.port = port;
    options.start = on(host);
    return options;
}

running_server& Lan::keep(running_server server)
{
    // A deque keeps references to its elements valid when more are added at the end, so a server
    // returned earlier stays usable after later calls, until TearDown clears them.
    return servers.emplace_back(std::move(server));
}

void Lan::on_host(const std::string& host, const std::function<void()>& work)
{
    // An exception leaving a thread's function would end the whole program, so it is carried out
    // here and rethrown to the caller. The join comes before failure is read, so the two threads
    // never touch it at once.
    std::exception_ptr failure;
    std::thread inside([&] {
        try {
            const int ns = open(network_namespace_path(host).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns == -1)
                throw std::runtime_error("cannot open the namespace of " + host);
            // setns moves only the calling thread, which is why work gets a thread of its own: the
            // test's thread stays in its network. The descriptor is not needed after the call, so
            // it is closed before the result is checked.
            const int joined = setns(ns, CLONE_NEWNET);
            close(ns);
            if (joined != 0)
                throw std::runtime_error("cannot enter the namespace of " + host);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    inside.join();
    if (failure)
        std::rethrow_exception(failure);
}
