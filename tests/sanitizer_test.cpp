#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "spawn.h"

namespace {

// What a build says of a sanitizer, and what its instrumented code leaves in a program: calls
// to the runtime's report functions, named in the program's symbols (dynamic ones under GCC,
// whose runtime is a shared library, so the runtime linked in alone does not put them there).
struct sanitizer {
    const char* option;      // in -fsanitize=
    const char* environment; // what the sanitized test run sets for it
    const char* mark;
};
constexpr sanitizer sanitizers[] = {
    {"address", "ASAN_OPTIONS", "__asan_report_"},
    {"undefined", "UBSAN_OPTIONS", "__ubsan_handle_"},
};

// Whether flags, compiler or linker ones, hold -fsanitize= with the option in its list.
bool names(const std::string& flags, const std::string& option)
{
    const std::string lead = "-fsanitize=";
    for (std::size_t at = flags.find(lead); at != std::string::npos;
         at = flags.find(lead, at + 1)) {
        const std::size_t start = at + lead.size();
        // Characters, not "," literals: g++ 12 at -O2 takes a literal before a temporary string
        // for an overlapping copy (-Wrestrict) and warns falsely.
        const std::string list = ',' + flags.substr(start, flags.find(' ', start) - start) + ',';
        if (list.find("," + option + ",") != std::string::npos)
            return true;
    }
    return false;
}

// A sanitizer is wanted when the build's flags name it, or when the run sets its options, as the
// asan test preset does: the flags alone could lose it, and the test with it.
TEST(SanitizedBuild, ProgramsCarryExactlyTheSanitizersWanted)
{
    const std::string compile_flags = CXX_FLAGS;
    const std::string link_flags = LINKER_FLAGS;
    for (const std::string path : {SERVER_PATH, CLIENT_PATH}) {
        const std::string program = read_file(path);
        ASSERT_FALSE(program.empty()) << path;
        for (const sanitizer& s : sanitizers) {
            SCOPED_TRACE(path + ", " + s.option);
            const bool in_flags = names(compile_flags, s.option) || names(link_flags, s.option);
            const bool in_run = getenv(s.environment) != nullptr;
            const bool carried = program.find(s.mark) != std::string::npos;
            EXPECT_EQ(carried, in_flags || in_run)
                << (carried ? "carries its code" : "lacks its code")
                << "; compiler flags: " << compile_flags << "; linker flags: " << link_flags << "; "
                << s.environment << (in_run ? " is set" : " is not set");
        }
    }
}

} // namespace
