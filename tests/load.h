#ifndef ECHO_TESTS_LOAD_H
#define ECHO_TESTS_LOAD_H

#include <optional>
#include <string>
#include <vector>

#include "spawn.h"

// A run of the load tool (bench/echo_load) against a server: each field is one of its options,
// left off its command line when unset, so the tool's own defaults hold.
struct load_options {
    int port = 0;
    std::optional<std::string> address;
    std::optional<int> senders;
    std::optional<int> window;
    std::optional<long long> count; // per sender
    std::optional<int> seconds;
    std::optional<int> timeout_ms;
    std::optional<int> seed;
    bool printable = false;
};

// The command line the options make.
std::vector<std::string> load_arguments(const load_options& options);

// Runs it to the end; its line of figures is in out.
outcome run_load(const std::string& path, const load_options& options,
                 milliseconds limit = patience);

// Starts it, for a test that does something to the server meanwhile; finish_load then waits for
// its figures, which it prints as it ends, and its status.
child start_load(const std::string& path, const load_options& options);
outcome finish_load(child& load, milliseconds limit = patience);

#endif
