#ifndef ECHO_COMMAND_LINE_H
#define ECHO_COMMAND_LINE_H

#include <cstddef>

// A program's command line, read by one table: its operands in order, the optional ones last,
// and the standard options --help and --version, each understood only as the one argument.

// An operand, as the usage line names it.
struct operand {
    const char* name;
    bool optional; // --help writes it [name]; the usage error writes every operand <name>
};

constexpr std::size_t max_operands = 2;

// What a program says about itself, and the operands it reads.
struct program_table {
    const char* name;               // the usage error's name for a program invoked with none
    operand operands[max_operands]; // those past the last named one are left empty
    const char* description;        // the lines after --help's usage line, each with its break
    const char* version;            // the name and the version, such as "server 0.1.0"
};

enum class command_kind { run, help, version, usage_error };

// A command line as the table reads it. Pure: nothing is printed and nothing ends.
struct command {
    command_kind kind;
    const char* name;                   // argv[0], or the table's name when there is none
    const char* operands[max_operands]; // with run: each given, or nullptr when left out
};

command read_command_line(int argc, const char* const* argv, const program_table& table);

// Answers what the command asks of the program itself: with help, writes the usage line and the
// description, with version the version, and returns true; with usage_error, ends the program
// with the usage line as fail does; with run, returns false. Ends the program as fail does when
// the text cannot be written out.
bool answer_command_line(const command& line, const program_table& table);

#endif
