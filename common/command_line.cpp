/*
 * Reads argv against a program's operand table into a command, then acts on that command in a
 * separate step. The first step prints nothing; the second writes the help or version text, ends
 * the process on a usage error, or returns false so that the caller goes on.
 */
#include "command_line.h"

#include <cstdio>
#include <cstring>

#include "fail.h"

namespace {

// With required_only the count stops at the first optional entry, so a required operand placed
// after it would not be counted.
std::size_t operand_count(const program_table& table, bool required_only)
{
    std::size_t count = 0;
    while (count < max_operands && table.operands[count].name != nullptr &&
           !(required_only && table.operands[count].optional))
        ++count;
    return count;
}

// The usage line's operands, each after a space: as --help shows them, or with every one
// required, as the usage error has always shown them.
void write_operands(char (&out)[64], const program_table& table, bool as_help)
{
    std::size_t used = 0;
    out[0] = '\0';
    for (std::size_t i = 0; i < operand_count(table, false); ++i) {
        const bool bracketed = as_help && table.operands[i].optional;
        const int written = snprintf(out + used, sizeof out - used, bracketed ? " [%s]" : " <%s>",
                                     table.operands[i].name);
        // snprintf returns the length it wanted, so a result that reaches the space left means a
        // cut, still terminated text; stopping keeps used below 64.
        if (written < 0 || static_cast<std::size_t>(written) >= sizeof out - used)
            return;
        used += static_cast<std::size_t>(written);
    }
}

} // namespace

command read_command_line(int argc, const char* const* argv, const program_table& table)
{
    command line{command_kind::run, argc > 0 ? argv[0] : table.name, {}};
    // The options are tested before the count, or a lone --help would pass as an operand. With one
    // required and one optional operand, one or two arguments run; none or three are a usage
    // error.
    if (argc == 2 && strcmp(argv[1], "--help") == 0)
        line.kind = command_kind::help;
    else if (argc == 2 && strcmp(argv[1], "--version") == 0)
        line.kind = command_kind::version;
    else if (argc < 1 || static_cast<std::size_t>(argc - 1) < operand_count(table, true) ||
             static_cast<std::size_t>(argc - 1) > operand_count(table, false))
        line.kind = command_kind::usage_error;
    else
        for (int i = 1; i < argc; ++i)
            line.operands[i - 1] = argv[i];
    return line;
}

bool answer_command_line(const command& line, const program_table& table)
{
    char operands[64];
    switch (line.kind) {
    case command_kind::run:
        return false;
    case command_kind::help:
        write_operands(operands, table, true);
        (void)printf("Usage: %s%s\n%s", line.name, operands, table.description);
        flush_or_fail("Could not print the help\n");
        return true;
    case command_kind::version:
        (void)puts(table.version);
        flush_or_fail("Could not print the version\n");
        return true;
    case command_kind::usage_error:
        write_operands(operands, table, false);
        fail("Usage: %s%s\n", line.name, operands);
    }
    return false;
}
