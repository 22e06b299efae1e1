#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "scratch.h"
#include "spawn.h"

namespace {

namespace fs = std::filesystem;

// A configure of this source into build, with only env_words (such as "CXXFLAGS=-O1") of the
// variables that choose the flags in its environment.
outcome configure(const fs::path& build, const std::vector<std::string>& env_words,
                  const std::vector<std::string>& options)
{
    std::vector<std::string> args = {"-u", "CMAKE_BUILD_TYPE", "-u", "CXXFLAGS", "-u", "CPPFLAGS"};
    args.insert(args.end(), env_words.begin(), env_words.end());
    args.insert(args.end(),
                {CMAKE_PATH, "-S", SOURCE_DIR, "-B", build.string(), "-G", GENERATOR,
                 "-DCMAKE_MAKE_PROGRAM=" MAKE_PROGRAM, "-DCMAKE_CXX_COMPILER=" CXX_COMPILER,
                 "-DECHO_BUILD_TESTS=OFF", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"});
    args.insert(args.end(), options.begin(), options.end());
    return run("/usr/bin/env", args, "", milliseconds(120000));
}

// The flags that decide optimisation and debugging on the compile line of the server's main, in
// their order: -O levels, -g and -DNDEBUG. "?" where the line is not found.
std::string optimisation_flags(const fs::path& build)
{
    std::istringstream in(read_file((build / "compile_commands.json").string()));
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"command\":") == std::string::npos ||
            line.find("/server/main.cpp") == std::string::npos)
            continue;
        std::istringstream words(line);
        std::string flags;
        for (std::string word; words >> word;) {
            if (word.rfind("-O", 0) == 0 || word.rfind("-g", 0) == 0 || word == "-DNDEBUG")
                flags += (flags.empty() ? "" : " ") + word;
        }
        return flags;
    }
    return "?";
}

// A plain configure, as a newcomer types it, builds optimised; a type chosen anywhere is kept,
// none chosen on purpose (a distribution's None with its own flags) included, and so is the
// first configure's type when the build is configured again with nothing said.
TEST(BuildType, PlainConfigureIsReleaseAndAnyTypeGivenIsKept)
{
    const struct {
        const char* name;
        std::vector<std::string> env_words;
        std::vector<std::string> options;
        const char* flags;
    } cases[] = {
        {"nothing given", {}, {}, "-O3 -DNDEBUG"},
        {"an empty type", {}, {"-DCMAKE_BUILD_TYPE="}, ""},
        {"None with the flags of its own", {"CXXFLAGS=-O1"}, {"-DCMAKE_BUILD_TYPE=None"}, "-O1"},
        {"Debug in the environment", {"CMAKE_BUILD_TYPE=Debug"}, {}, "-g"},
        {"RelWithDebInfo", {}, {"-DCMAKE_BUILD_TYPE=RelWithDebInfo"}, "-O2 -g -DNDEBUG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch build;
        const outcome first = configure(build.path, c.env_words, c.options);
        ASSERT_EQ(first.status, 0) << first.out << first.err;
        EXPECT_EQ(optimisation_flags(build.path), c.flags) << first.out;
        const outcome again = configure(build.path, {}, {});
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(optimisation_flags(build.path), c.flags) << again.out;
    }
}

} // namespace
