// The manual pages as the build writes and installs them: the .TH line carries the version that
// --version gives and the project's date for it; the rest is the source page byte for byte.

#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "messages.h"
#include "spawn.h"

namespace {

struct manual {
    std::string program; // whose --version the page carries; none for the units' page
    std::string title;   // the page's name on its .TH line
    std::string section; // its section and that section's name, as the .TH line ends
    std::string source;
    std::string built;
    std::string name; // as the page names itself, server(1)
};

const std::string commands = "1";
const std::string units = "8";
// The spread's page where its command was built (libnftables).
std::vector<manual> pages()
{
    std::vector<manual> all = {
        {SERVER_PATH, "SERVER", commands, SERVER_MANUAL_SOURCE, SERVER_MANUAL_BUILT, "server(1)"},
        {CLIENT_PATH, "CLIENT", commands, CLIENT_MANUAL_SOURCE, CLIENT_MANUAL_BUILT, "client(1)"},
        {"", "UDP-ECHO-SERVER@.SERVICE", units, UNITS_MANUAL_SOURCE, UNITS_MANUAL_BUILT,
         "udp-echo-server@.service(8)"},
    };
    if (std::string(SPREAD_PATH) != "")
        all.push_back({SPREAD_PATH, "UDP-ECHO-SPREAD", commands, SPREAD_MANUAL_SOURCE,
                       SPREAD_MANUAL_BUILT, "udp-echo-spread(1)"});
    return all;
}
const std::vector<manual> manuals = pages();

std::string section_ending(const manual& page)
{
    return page.section + (page.section == commands
                               ? " %s \"udp-echo %s\" \"User Commands\""
                               : " %s \"udp-echo %s\" \"System Administration\"");
}

// The .TH line the page must have, its date and version filled in.
std::string title_for(const manual& page, const std::string& date, const std::string& version)
{
    std::string ending = section_ending(page);
    ending.replace(ending.find("%s"), 2, date);
    ending.replace(ending.find("%s"), 2, version);
    return ".TH " + page.title + " " + ending;
}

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
        std::string number = ECHO_VERSION;
        if (!page.program.empty()) {
            const outcome version = run(page.program, {"--version"});
            ASSERT_EQ(version.status, 0);
            const auto space = version.out.find(' ');
            ASSERT_NE(space, std::string::npos) << version.out;
            number = version.out.substr(space + 1, version.out.size() - space - 2);
            EXPECT_EQ(number, ECHO_VERSION);
        }
        EXPECT_EQ(split_title(read_file(page.built)).first, title_for(page, date, number));
    }
}

// The source pages leave the version and date to the build, so that no hand-written one can
// fall behind; everything else is copied as it is.
TEST(ManualPages, AreTheSourcePagesWithTheirTitleFilledIn)
{
    for (const manual& page : manuals) {
        SCOPED_TRACE(page.source);
        const auto [source_title, source_rest] = split_title(read_file(page.source));
        EXPECT_EQ(source_title, title_for(page, "@ECHO_VERSION_DATE@", "@PROJECT_VERSION@"));
        EXPECT_EQ(split_title(read_file(page.built)).second, source_rest);
        EXPECT_EQ(read_file(page.built).back(), read_file(page.source).back());
    }
}

// The words of a request line after its macro, a quoted one whole, with \- read as -.
std::vector<std::string> roff_words(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool any = false;
    for (std::size_t i = line.find(' '); i != std::string::npos && i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any)
                words.push_back(word);
            word.clear();
            any = false;
        } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
            word += '-';
            any = true;
            ++i;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        words.push_back(word);
    return words;
}

// A page's SYNOPSIS, each of its forms (the lines between .br) with its source line and as a
// usage line writes its operands, the program's name left out: ".I port" is " <port>" and
// ".RI [ port ]" is " [port]"; a line of other words is those words joined.
struct synopsis_form {
    int line;
    std::string operands;
};
std::vector<synopsis_form> synopsis_forms(const std::string& page)
{
    std::vector<synopsis_form> forms;
    std::istringstream in(page);
    bool inside = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.rfind(".SH ", 0) == 0) {
            inside = line == ".SH SYNOPSIS";
            continue;
        }
        if (!inside)
            continue;
        if (line == ".br" || forms.empty()) {
            forms.push_back({number + (line == ".br" ? 1 : 0), ""});
            if (line == ".br")
                continue;
        }
        if (line.rfind(".B ", 0) == 0 && forms.back().operands.empty())
            continue; // the program's name
        const std::vector<std::string> words = roff_words(line);
        if (line.rfind(".I ", 0) == 0 && words.size() == 1)
            forms.back().operands += " <" + words[0] + ">";
        else if (line.rfind(".RI ", 0) == 0 && words.size() == 3 && words[0] == "[" &&
                 words[2] == "]")
            forms.back().operands += " [" + words[1] + "]";
        else {
            std::string joined;
            for (const std::string& word : words)
                joined += word;
            forms.back().operands += " " + joined;
        }
    }
    return forms;
}

// A page's SYNOPSIS is the program's own: its first form the usage line of --help, which the
// program's one table of its command line writes, and its second the two standard options.
TEST(ManualPages, SynopsisIsTheProgramsUsageLine)
{
    for (const manual& page : manuals) {
        // The units have no command line, and the spread's verbs are held to its page by its own
        // test.
        if (page.program.empty() || page.program == SPREAD_PATH)
            continue;
        SCOPED_TRACE(page.source);
        const std::string operands = help_operands(run(page.program, {"--help"}).out, page.program);
        ASSERT_NE(operands, "") << page.program << " --help has no usage line";
        const std::vector<synopsis_form> forms = synopsis_forms(read_file(page.source));
        ASSERT_EQ(forms.size(), 2u) << page.name << ": its SYNOPSIS has not two forms";
        EXPECT_EQ(forms[0].operands, operands)
            << page.name << " (" << page.source << ":" << forms[0].line
            << "): its SYNOPSIS is not the usage line of --help";
        EXPECT_EQ(forms[1].operands, " --help | --version")
            << page.name << " (" << page.source << ":" << forms[1].line << ")";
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
