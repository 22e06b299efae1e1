#ifndef ECHO_TESTS_MESSAGES_H
#define ECHO_TESTS_MESSAGES_H

#include <string>

#include "ports.h"

// What the programs print, written out here once so that every test compares the same bytes.

inline const std::string socket_created = "Socket created!\n";
inline const std::string port_range = "Port must be in range [" +
                                      std::to_string(lowest_server_port) + ", " +
                                      std::to_string(highest_server_port) + "]\n";
inline const std::string bind_refused = "Error, Impossible to Bind Socket\n";
inline const std::string socket_refused = "Could not create a socket!\n";
inline const std::string option_refused = "Could not set a socket option!\n";
inline const std::string receive_refused = "Could not receive a datagram!\n";
inline const std::string dev_null_refused = "Could not open /dev/null\n";
inline const std::string help_unprinted = "Could not print the help\n";
inline const std::string version_unprinted = "Could not print the version\n";
inline const std::string client_opening = socket_created + "Inserisci un valore: ";

inline const std::string no_answer = "No answer from server\n";
inline const std::string unknown_address = "Unknown server address\n";
inline const std::string send_refused = "Could not send to server\n";
inline const std::string no_server_on_port = "No server on that port\n";
inline const std::string server_unreachable = "Server unreachable\n";
inline const std::string print_failed = "Could not print the answer\n";

// The usage line's operands as a program's --help writes them for its path: " [port]", or
// " <server> <port>"; empty when the help does not start with its usage line.
inline std::string help_operands(const std::string& help, const std::string& path)
{
    const std::string start = "Usage: " + path;
    if (help.rfind(start, 0) != 0)
        return "";
    return help.substr(start.size(), help.find('\n') - start.size());
}

// The usage error of a program invoked as name, from its --help's operands: each written <name>,
// an optional one too.
inline std::string usage_error(const std::string& operands, const std::string& name)
{
    std::string required = operands;
    for (char& c : required)
        c = c == '[' ? '<' : c == ']' ? '>' : c;
    return "Usage: " + name + required + "\n";
}

inline std::string echo_line(const std::string& text)
{
    return "Echo from server: " + text + "\n";
}

// start_server in peer.cpp finds the port by this same wording, up to the exclamation mark and
// newline, so a change here has to be made there too.
inline std::string bind_line(int port)
{
    return "Bind Complete on " + std::to_string(port) + "!\n";
}

// The server's first two lines, bound to the port.
inline std::string server_opening(int port)
{
    return socket_created + bind_line(port);
}

#endif
