// The manual pages as the build writes and installs them: the .TH line carries the version that
// --version gives and the project's date for it; the rest is the source page byte for byte.

#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "spawn.h"

namespace {

struct manual {
    std::string program;
    std::string title; // the page's name on its .TH line
    std::string source;
    std::string built;
};

const manual manuals[] = {
    {SERVER_PATH, "SERVER", SERVER_MANUAL_SOURCE, SERVER_MANUAL_BUILT},
    {CLIENT_PATH, "CLIENT", CLIENT_MANUAL_SOURCE, CLIENT_MANUAL_BUILT},
};

// The .TH line, and the page without it.
std::pair<std::string, std::string> split_title(const std::string& page)
{
    std::istringstream in(page);
    std::string rest, title;
    for (std::string line; std::getline(in, line);) {
        if (title.empty() && line.rfind(".TH ", 0) == 0)
            title = line;
        else
            rest += line + "\n";
    }
    return {title, rest};
}

TEST(ManualPages, CarryTheVersionThatVersionGivesAndTheProjectsDate)
{
    // A real date, written as the project writes it.
    const std::string date = ECHO_VERSION_DATE;
    int year = 0;
    unsigned month = 0, day = 0;
    char dash[2] = {};
    std::istringstream in(date);
    in >> year >> dash[0] >> month >> dash[1] >> day;
    const std::chrono::year_month_day parsed{std::chrono::year{year}, std::chrono::month{month},
                                             std::chrono::day{day}};
    EXPECT_TRUE(in && in.peek() == EOF && dash[0] == '-' && dash[1] == '-' && parsed.ok() &&
                date.size() == 10)
        << date;
    for (const manual& page : manuals) {
        SCOPED_TRACE(page.built);
        const outcome version = run(page.program, {"--version"});
        ASSERT_EQ(version.status, 0);
        const auto space = version.out.find(' ');
        ASSERT_NE(space, std::string::npos) << version.out;
        const std::string number = version.out.substr(space + 1, version.out.size() - space - 2);
        EXPECT_EQ(number, ECHO_VERSION);
        EXPECT_EQ(split_title(read_file(page.built)).first,
                  ".TH " + page.title + " 1 " + date + " \"udp-echo " + number +
                      "\" \"User Commands\"");
    }
}

// The source pages leave the version and date to the build, so that no hand-written one can
// fall behind; everything else is copied as it is.
TEST(ManualPages, AreTheSourcePagesWithTheirTitleFilledIn)
{
    for (const manual& page : manuals) {
        SCOPED_TRACE(page.source);
        const auto [source_title, source_rest] = split_title(read_file(page.source));
        EXPECT_EQ(source_title, ".TH " + page.title +
                                    " 1 @ECHO_VERSION_DATE@ \"udp-echo @PROJECT_VERSION@\" "
                                    "\"User Commands\"");
        EXPECT_EQ(split_title(read_file(page.built)).second, source_rest);
        EXPECT_EQ(read_file(page.built).back(), read_file(page.source).back());
    }
}

// groff exits 0 after a warning, so its standard error is what tells: the sources and the pages
// as built, their version and date filled in.
TEST(ManualPages, RenderWithoutWarnings)
{
    for (const manual& page : manuals) {
        for (const std::string& path : {page.source, page.built}) {
            SCOPED_TRACE(path);
            const outcome result = run(GROFF_PATH, {"-man", "-ww", "-z", path});
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
        }
    }
}

} // namespace
