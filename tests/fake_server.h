#ifndef ECHO_TESTS_FAKE_SERVER_H
#define ECHO_TESTS_FAKE_SERVER_H

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "port_texts.h"
#include "spawn.h"

// A fake server for the client: a socket of the test's own that the client is started against.
// Its steps are start, take_request, answer and finish. It owns the client: when it goes, the
// client is stopped by its pid and the thread writing its input joined, so a failed ASSERT
// leaks nothing. One fake server can run clients one after another.
class fake_server {
public:
    explicit fake_server(const char* address = "127.0.0.1", int port = 0);
    // On a socket opened elsewhere (on another host, or on a port by number).
    explicit fake_server(peer socket);
    ~fake_server();
    fake_server(fake_server&& other) noexcept;
    fake_server& operator=(fake_server&&) = delete;
    fake_server(const fake_server&) = delete;
    fake_server& operator=(const fake_server&) = delete;

    int port() const
    {
        return socket_.port;
    }
    const peer& socket() const
    {
        return socket_;
    }

    // Starts the client at path with args, in which "{port}" stands for this server's port (see
    // with_port), as options say (on a Lan's host, say). The input is written on a
    // thread of its own and then closed: the client reads only its word, so the rest of a long
    // input is cut short by its exit. Without input, client.in is the test's to write and close.
    child& start(const std::string& path, const std::vector<std::string>& args,
                 const std::optional<std::string>& input, const spawn_options& options = {});
    // The client's request, or nothing within the limit; answer replies to it.
    const std::optional<datagram>& take_request(milliseconds limit = patience);
    // Answers the request taken, from this server or from another socket (its address and
    // port are the answer's source).
    void answer(const std::string& reply);
    void answer_from(const peer& from, const std::string& reply);
    // Reads both of the client's streams to their end (err is empty when they are merged), and
    // its status.
    outcome finish(milliseconds limit = patience);

    child client;

private:
    void end_client();

    peer socket_;
    std::optional<datagram> request_;
    std::thread writer_;
};

// All four steps at once: the request the fake server took, and how the client ended after the
// answer (no answer when no request came).
struct fake_server_run {
    std::optional<datagram> request;
    outcome result;
};
fake_server_run run_against(fake_server& server, const std::string& client_path,
                            const std::vector<std::string>& args, const std::string& input,
                            const std::string& reply, const spawn_options& options = {});

// A word's way through the client: its input, what it sends, the fake server's reply, and the
// text its echo line shows.
struct word_case {
    const char* name;
    std::string input;
    std::string sent;
    std::string reply;
    std::string printed;
};
// Runs the client at 127.0.0.1 against a fake server once per row: the request holds sent, from
// 127.0.0.1, and the client prints its opening lines and the echo line of printed, nothing on
// standard error, and ends with status 0.
void expect_words(const std::string& client_path, const std::vector<word_case>& cases);

#endif
