#ifndef ECHO_TESTS_PEER_H
#define ECHO_TESTS_PEER_H

#include <functional>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <vector>

#include "log_record.h"
#include "ports.h"
#include "spawn.h"

// A UDP socket of the test's own, bound to 127.0.0.1 on a port the system picks. It owns its
// descriptor: closed when it goes out of scope, so a failed assertion leaks nothing.
struct peer {
    int fd = -1;
    in_port_t port = 0; // host byte order

    peer() = default;
    peer(peer&& other) noexcept : fd(other.fd), port(other.port)
    {
        other.fd = -1;
    }
    peer& operator=(peer&& other) noexcept;
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;
    ~peer();
};

// port 0 lets the system pick one.
peer open_peer(const char* address = "127.0.0.1", int port = 0);
// Closes it before its scope ends, as a peer that has gone away.
void close_peer(peer& socket);
void send_to(const peer& from, const std::string& payload, int port,
             const char* address = "127.0.0.1");

struct datagram {
    std::string payload;
    std::string address;
    int port = 0;
};
// The next datagram, or nothing within the limit.
std::optional<datagram> receive_from(const peer& at, milliseconds limit = patience);

// The answers that reach the socket: at least at_least, each within patience, then any more until
// none has come for quiet, at most at_most in all. Call it when the caller knows how many must
// come (from the log, say), so that only answers beyond those rest on the quiet.
std::vector<datagram> collect(const peer& at, long at_least = 0,
                              milliseconds quiet = milliseconds(500), std::size_t at_most = 100000);

// Sends text until its answer comes, again after each second without it: on a loaded loopback a
// datagram or its answer can be lost. Answers that carry another text are passed over. False if
// none came within patience; sent counts the datagrams sent, each of which may have reached the
// server.
bool send_until_answered(const peer& client, const std::string& text, int port, long& sent);
bool send_until_answered(const peer& client, const std::string& text, int port);

// A running server and the port it announced. It is watched (see watch): its death before the
// test stops it, or a word on its standard error, fails the test at once.
struct running_server {
    child process;
    int port = 0;
    std::string out;      // everything read from its standard output so far
    std::string log_path; // its standard output's file, if not a pipe
    log_reader log;       // out read as records, as far as it has been read
};
// How start_server runs the server.
struct server_options {
    bool random = false;  // no argument: the server draws its port
    int port = 0;         // this port, where the test knows it free (a host of its own)
    std::string log_path; // standard output to this file instead of a pipe
    spawn_options start;  // what it runs through (a wrapper, a namespace), its signals, limits and
                          // descriptors
    std::function<std::string(int)> argument; // the argument made from the chosen port
};
// Starts the server on a free port inside the servers' range (its ends left out) other than
// ports_bound_by_number (retrying when one is taken meanwhile), on the port given, or with no
// argument when random is set, which needs a ports_turn held; waits for its bind line. With a
// log_path, out holds what the file held when the bind line was in it.
running_server start_server(const std::string& path, const server_options& options = {});

// Sends the server a signal that may end it: its ending is then no failure (see watch).
bool send_signal(running_server& server, int signal);

// The whole log, opening lines included, of a server that has ended or been asked to: out and its
// pipe read to the end (which lets a server blocked on it go on), or its file.
std::string log_at_end(running_server& server);

// The records the server has logged past its opening lines, from the from-th on, as far as its
// log has been read. A line past the opening that is no record fails the test, once, and ends
// every wait below at once, false.
std::vector<log_record> log_records(running_server& server, std::size_t from = 0);
// Reads what the server logs until it holds at least count records, or the limit passes;
// returns whether it came to.
bool wait_for_records(running_server& server, std::size_t count, milliseconds limit = patience);
// Reads what the server logs until a record from the from-th on holds text, or the limit passes;
// returns whether one came.
bool wait_for_record(running_server& server, const std::string& text, std::size_t from = 0,
                     milliseconds limit = patience);

// Whether a UDP port on every local address can be bound right now.
bool port_is_free(int port);

// A port inside the servers' range (its ends left out), free when drawn and none of
// ports_bound_by_number, for a server of the test's own. Another program may still take it
// first: the server then fails to bind.
int draw_server_port();

// The ports of the servers' range that tests bind by number: its ends and three within.
// start_server never draws them for its server.
constexpr int ports_bound_by_number[] = {lowest_server_port, lowest_server_port + 1,
                                         (lowest_server_port + highest_server_port) / 2,
                                         highest_server_port - 1, highest_server_port};

// Held while a test binds a port by number (ports_bound_by_number, or one outside the range) or
// runs a server that draws its own port, so that such tests take turns on a shared loopback.
// The lock is a file in /tmp, so test programs of other build trees on this machine take turns
// too. The constructor throws when the turn has not come within a generous bound.
struct ports_turn {
    ports_turn();
    ~ports_turn();
    ports_turn(const ports_turn&) = delete;
    ports_turn& operator=(const ports_turn&) = delete;
    int lock = -1;
};

// Moves the calling thread, and every process it starts from then on, into a network namespace
// of its own: loopback up, with the given addresses (such as "192.0.2.1/32") added to it, and
// nothing that reaches beyond the host. The destructor moves the thread back. Needs root.
struct private_network {
    explicit private_network(const std::vector<std::string>& addresses = {});
    ~private_network();
    private_network(const private_network&) = delete;
    private_network& operator=(const private_network&) = delete;
    int original = -1; // the namespace to go back to
};

#endif
