/*
 * Turns a load_options into a command line and runs it, either to its end in one call or as a
 * start and a finish with the caller's own work between them. Both ways build their arguments in
 * load_arguments, so equal options give equal command lines.
 */
#include "load.h"

#include <type_traits>

std::vector<std::string> load_arguments(const load_options& options)
{
    std::vector<std::string> args{"--port", std::to_string(options.port)};
    const auto add = [&](const char* name, const auto& value) {
        // Tests whether the option is set, not its number: a count of 0 still gives "--count 0".
        if (value) {
            args.push_back(name);
            if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>)
                args.push_back(*value);
            else
                args.push_back(std::to_string(*value));
        }
    };
    add("--address", options.address);
    add("--senders", options.senders);
    add("--window", options.window);
    add("--count", options.count);
    add("--seconds", options.seconds);
    add("--timeout-ms", options.timeout_ms);
    add("--seed", options.seed);
    if (options.printable)
        args.push_back("--printable");
    return args;
}

outcome run_load(const std::string& path, const load_options& options, milliseconds limit)
{
    return run(path, load_arguments(options), "", limit);
}

child start_load(const std::string& path, const load_options& options)
{
    return spawn(path, load_arguments(options));
}

outcome finish_load(child& load, milliseconds limit)
{
    // The limit is passed whole to the first read and again to the wait, not shared between them.
    outcome result;
    (void)read_until_contains(load.out, result.out, "\n", limit);
    result.err = read_all(load.err, milliseconds(2000));
    result.status = wait_exit(load, limit);
    return result;
}
