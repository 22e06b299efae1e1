/*
 * Plays the server's side of an exchange with a client process. A start hands the input to a
 * writer thread, a taken request is kept so that the answer knows where to go, and finish collects
 * output and status before ending the client. The last two functions chain these steps, one for a
 * single exchange and one for a table of them on one server.
 */
#include "fake_server.h"

#include <gtest/gtest.h>
#include <utility>

#include "messages.h"

fake_server::fake_server(const char* address, int port) : socket_(open_peer(address, port)) {}

fake_server::fake_server(peer socket) : socket_(std::move(socket)) {}

// Leaves other an empty child, so its destructor does not stop the client that moved here.
fake_server::fake_server(fake_server&& other) noexcept
    : client(std::exchange(other.client, child{})), socket_(std::move(other.socket_)),
      request_(std::move(other.request_)), writer_(std::move(other.writer_))
{
}

fake_server::~fake_server()
{
    end_client();
}

void fake_server::end_client()
{
    // Stopped first: a writer blocked on a full pipe then fails and returns.
    stop(client);
    if (writer_.joinable())
        writer_.join();
}

child& fake_server::start(const std::string& path, const std::vector<std::string>& args,
                          const std::optional<std::string>& input, const spawn_options& options)
{
    // Joins the last client's writer too: assigning to a thread that is still joinable would end
    // the program.
    end_client();
    // An answer given before the new client's request must not go to the previous client.
    request_.reset();
    std::vector<std::string> command;
    // On port 10001, "--{port}" becomes "--10001".
    for (const auto& arg : args)
        command.push_back(with_port(arg, socket_.port));
    client = spawn_with(path, command, options);
    if (input) {
        // The writer owns the pipe's end from here, so that stopping the client cannot close it
        // under the writer.
        writer_ = std::thread([in = std::exchange(client.in, -1), text = *input]() mutable {
            write_all(in, text);
            close_fd(in);
        });
    }
    return client;
}

const std::optional<datagram>& fake_server::take_request(milliseconds limit)
{
    // A timeout also replaces the earlier request, so a later answer sends nothing.
    request_ = receive_from(socket_, limit);
    return request_;
}

void fake_server::answer(const std::string& reply)
{
    answer_from(socket_, reply);
}

void fake_server::answer_from(const peer& from, const std::string& reply)
{
    if (request_)
        send_to(from, reply, request_->port, request_->address.c_str());
}

outcome fake_server::finish(milliseconds limit)
{
    outcome result;
    std::thread err_reader;
    // Read alongside out: a client blocked on a full err pipe would never finish out.
    if (client.err != -1)
        err_reader = std::thread([&] { result.err = read_all(client.err, limit); });
    result.out = read_all(client.out, limit);
    if (err_reader.joinable())
        err_reader.join();
    result.status = wait_exit(client, limit);
    end_client();
    return result;
}

fake_server_run run_against(fake_server& server, const std::string& client_path,
                            const std::vector<std::string>& args, const std::string& input,
                            const std::string& reply, const spawn_options& options)
{
    server.start(client_path, args, input, options);
    fake_server_run seen;
    seen.request = server.take_request();
    if (seen.request)
        server.answer(reply);
    seen.result = server.finish();
    return seen;
}

void expect_words(const std::string& client_path, const std::vector<word_case>& cases)
{
    fake_server server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fake_server_run seen =
            run_against(server, client_path, {"127.0.0.1", "{port}"}, c.input, c.reply);
        // A missing request ends the whole table, and the client's own output says why.
        ASSERT_TRUE(seen.request.has_value()) << seen.result.out << seen.result.err;
        EXPECT_EQ(seen.request->payload, c.sent);
        EXPECT_EQ(seen.request->address, "127.0.0.1");
        EXPECT_EQ(seen.result.out, client_opening + echo_line(c.printed));
        EXPECT_EQ(seen.result.err, "");
        EXPECT_EQ(seen.result.status, 0);
    }
}
