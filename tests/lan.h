#ifndef ECHO_TESTS_LAN_H
#define ECHO_TESTS_LAN_H

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "peer.h"
#include "scratch.h"
#include "spawn.h"

// Three hosts on one bridged link, each in a network namespace that the fixture creates for the
// test and removes after it: the server host, with two addresses, and two client hosts. The link
// exists only inside those namespaces, so nothing sent on it can leave them. Needs root, or an
// ordinary user's namespaces of the test program's own (namespaces.h, which its program must
// enter: add_echo_test's NAMESPACES); skips otherwise, with the kernel's words.
class Lan : public testing::Test {
protected:
    static constexpr const char* server_address = "10.200.0.1";
    // The server host's second address on the link; the system sends from the first by default.
    static constexpr const char* server_other_address = "10.200.0.9";
    static constexpr const char* link_broadcast = "10.200.0.255";
    static constexpr const char* first_address = "10.200.0.2";
    static constexpr const char* second_address = "10.200.0.3";

    // Namespace names (in the program's own /run/netns, see namespaces.h), unique to this run.
    std::string server_host;
    std::string first_host;
    std::string second_host;

    void SetUp() override;
    void TearDown() override;

    // How a program runs on the host, beyond what options say: in its network, with the files
    // given it over /etc's (spawn_options::host), the pid the program's own. For spawn_with,
    // run_with, fake_server's start, and a server's start (see server_on).
    spawn_options on(const std::string& host, spawn_options options = {}) const;
    // A server on the host on port, for start_server.
    server_options server_on(const std::string& host, int port) const;
    // Keeps the server until the test ends and stops it then, before its host goes: for a
    // server the fixture's steps share.
    running_server& keep(running_server server);
    // Runs work on a thread of its own inside the host's namespace; the sockets it opens stay
    // on that host for their whole life.
    void on_host(const std::string& host, const std::function<void()>& work);
    // Gives the host its own /etc/NAME, bound over the machine's for every program started on
    // the host from then on (the machine's must be there); removed after the test.
    void give_file(const std::string& host, const std::string& name, const std::string& text);
    // Gives the host a hosts file with localhost and these lines, and a resolver that asks only
    // 127.0.0.1, where nothing listens, so any other name fails at once without leaving the host.
    void resolve_offline(const std::string& host, const std::string& hosts_lines = "");
    // Runs ip with these arguments, or throws with its message.
    void ip(const std::vector<std::string>& args);
    // One more host for the test, with nothing in it but a loopback that is down, removed with
    // the others after the test; throws when it cannot be made.
    std::string add_host(const char* role);

private:
    std::vector<std::string> created;
    std::optional<scratch> given; // a folder for each host given a file
    std::deque<running_server> servers;
};

#endif
