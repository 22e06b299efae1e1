// The one reader of both programs' command lines, over tables shaped as theirs are: one optional
// operand, and two required ones.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

// The flag beside an operand's name says whether it may be left out. Here it is true, so a vector
// of just the program's name still reads as a run, with a null operand.
constexpr program_table optional_one = {"first", {{"port", true}}, "", ""};
// Neither operand may be left out, so a run needs exactly two after the program's name. The
// table's own name differs from the other's because a vector with no name falls back on it.
constexpr program_table required_two = {"second", {{"server", false}, {"port", false}}, "", ""};

struct reading {
    const char* what;
    // A reference to one of the two constants above, which outlive each row.
    const program_table& table;
    // Held without the closing null, so that its size is the argument count. The loop below adds
    // the null.
    std::vector<const char*> argv; // as the program gets it, its name first
    command_kind kind;
    // A null entry stands for an optional operand that was not given. An empty list means that the
    // row checks no operands.
    std::vector<const char*> operands; // with run, each read
    // The vector's first entry wherever there is one, even an empty one, and the table's own name
    // only when the vector has no entries.
    const char* name;
};

TEST(CommandLine, ReadsEachArgumentVectorByItsTable)
{
    // An option counts as one only when it stands alone after the name. With one optional operand,
    // "--help 1" is one argument too many and so a usage error; with two required ones, "--version
    // 7" is a full set of operands and runs.
    const reading cases[] = {
        {"no operand, where it is optional",
         optional_one,
         {"srv"},
         command_kind::run,
         {nullptr, nullptr},
         "srv"},
        {"the optional operand",
         optional_one,
         {"srv", "10000"},
         command_kind::run,
         {"10000", nullptr},
         "srv"},
        {"one too many", optional_one, {"srv", "1", "2"}, command_kind::usage_error, {}, "srv"},
        {"no name at all", optional_one, {}, command_kind::usage_error, {}, "first"},
        {"an empty name", optional_one, {"", "1", "2"}, command_kind::usage_error, {}, ""},
        {"--help alone", optional_one, {"srv", "--help"}, command_kind::help, {}, "srv"},
        {"--version alone", optional_one, {"srv", "--version"}, command_kind::version, {}, "srv"},
        {"--help with more",
         optional_one,
         {"srv", "--help", "1"},
         command_kind::usage_error,
         {},
         "srv"},
        {"an operand before --version",
         optional_one,
         {"srv", "1", "--version"},
         command_kind::usage_error,
         {},
         "srv"},
        {"--helpx is an operand",
         optional_one,
         {"srv", "--helpx"},
         command_kind::run,
         {"--helpx", nullptr},
         "srv"},
        {"both required",
         required_two,
         {"cli", "127.0.0.1", "7"},
         command_kind::run,
         {"127.0.0.1", "7"},
         "cli"},
        {"one short", required_two, {"cli", "127.0.0.1"}, command_kind::usage_error, {}, "cli"},
        {"none", required_two, {"cli"}, command_kind::usage_error, {}, "cli"},
        {"one too many",
         required_two,
         {"cli", "a", "b", "c"},
         command_kind::usage_error,
         {},
         "cli"},
        {"no name at all", required_two, {}, command_kind::usage_error, {}, "second"},
        {"--help alone", required_two, {"cli", "--help"}, command_kind::help, {}, "cli"},
        {"--version with more",
         required_two,
         {"cli", "--version", "7"},
         command_kind::run,
         {"--version", "7"},
         "cli"},
    };
    for (const reading& c : cases) {
        // Several descriptions, such as "no name at all", stand under both tables, so the table's
        // name is needed to tell which row failed.
        SCOPED_TRACE(std::string(c.table.name) + ": " + c.what);
        std::vector<const char*> argv = c.argv;
        // As in main, a null follows the last argument but is not counted. The row without a name
        // thus passes a count of 0 and an array whose first entry is null.
        argv.push_back(nullptr);
        const command line =
            read_command_line(static_cast<int>(c.argv.size()), argv.data(), c.table);
        EXPECT_EQ(line.kind, c.kind);
        EXPECT_STREQ(line.name, c.name);
        for (std::size_t i = 0; i < c.operands.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.operands[i] == nullptr)
                EXPECT_EQ(line.operands[i], nullptr);
            else
                EXPECT_STREQ(line.operands[i], c.operands[i]);
        }
    }
}

} // namespace
