#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "messages.h"
#include "peer.h"
#include "scratch.h"
#include "skip.h"

namespace {

namespace fs = std::filesystem;

const std::string cmake_path = CMAKE_PATH;
const std::string build_dir = BUILD_DIR;
const std::string analyze_path = SYSTEMD_ANALYZE_PATH; // empty where there is none
const std::string setpriv_path = SETPRIV_PATH;         // empty where there is none
const std::string unit_name = "udp-echo-server@.service";

// cmake --install of this build, with env_words (such as "DESTDIR=...") in its environment.
void install(const std::vector<std::string>& env_words, const std::vector<std::string>& options)
{
    std::vector<std::string> args = env_words;
    args.insert(args.end(), {cmake_path, "--install", build_dir});
    args.insert(args.end(), options.begin(), options.end());
    const outcome result = run("/usr/bin/env", args);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
}

std::vector<std::string> split_words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The words after "ExecStart=" in the unit, as systemd reads them: the program's path in quotes,
// with %% for each %, then the arguments. Empty where the line is not so.
std::vector<std::string> exec_start(const fs::path& unit)
{
    std::istringstream in(read_file(unit));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ExecStart=\"", 0) != 0)
            continue;
        const auto end = line.find('"', 11);
        if (end == std::string::npos)
            return {};
        std::string path;
        for (std::size_t at = 11; at < end; ++at) {
            path += line[at];
            if (line[at] == '%' && line[at + 1] == '%')
                ++at;
        }
        std::vector<std::string> words = {path};
        for (const auto& word : split_words(line.substr(end + 1)))
            words.push_back(word);
        return words;
    }
    return {};
}

// The value of the unit's first line that starts with key (such as "Documentation=").
std::string unit_setting(const fs::path& unit, const std::string& key)
{
    std::istringstream in(read_file(unit));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return line.substr(key.size());
    return "";
}

// The path a file: URI in a unit names: %% is systemd's for %, then %XX stands for the byte XX.
std::string path_of_file_uri(const std::string& setting)
{
    if (setting.rfind("file://", 0) != 0)
        return "";
    std::string uri;
    for (std::size_t at = 7; at < setting.size(); ++at) {
        uri += setting[at];
        if (setting[at] == '%' && at + 1 < setting.size() && setting[at + 1] == '%')
            ++at;
    }
    std::string path;
    for (std::size_t at = 0; at < uri.size(); ++at) {
        if (uri[at] == '%' && at + 2 < uri.size()) {
            path += static_cast<char>(std::stoi(uri.substr(at + 1, 2), nullptr, 16));
            at += 2;
        } else {
            path += uri[at];
        }
    }
    return path;
}

// The .TH line of a manual page; empty where it has none.
std::string title_line(const std::string& page)
{
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(".TH ", 0) == 0)
            return line;
    return "";
}

// CMake's message as one line: it wraps a long one and indents the lines after the first.
std::string unwrapped(const std::string& text)
{
    std::string line;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank)
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    return line;
}

// The one exchange of the quick start, between the given server and client programs.
void expect_exchange(const std::string& server_path, const std::string& client_path)
{
    running_server server = start_server(server_path);
    stop_at_exit stop_server{server.process};
    const outcome client = run(client_path, {"127.0.0.1", std::to_string(server.port)}, "hello\n");
    EXPECT_EQ(client.out, client_opening + echo_line("hello"));
    EXPECT_EQ(client.err, "");
    EXPECT_EQ(client.status, 0);
    std::string out = server.out;
    read_until_contains(server.process.out, out, log_line("hello"));
    EXPECT_EQ(out, server_opening(server.port) + log_line("hello"));
}

TEST(Install, PutsEachFileInItsPlaceUnderDestdir)
{
    scratch root;
    install({"DESTDIR=" + root.path.string()}, {});
    const fs::path prefix = root.path / fs::path(INSTALL_PREFIX).relative_path();
    const std::set<fs::path> expected = {
        prefix / INSTALL_BINDIR / "client",
        prefix / INSTALL_BINDIR / "server",
        prefix / INSTALL_MANDIR / "man1" / "client.1",
        prefix / INSTALL_MANDIR / "man1" / "server.1",
        prefix / SYSTEMD_UNIT_DIR / unit_name,
    };
    std::set<fs::path> installed;
    for (const auto& entry : fs::recursive_directory_iterator(root.path))
        if (!entry.is_directory())
            installed.insert(entry.path());
    EXPECT_EQ(installed, expected);

    // The unit names the server where it runs, without the staging folder.
    const std::vector<std::string> command = exec_start(prefix / SYSTEMD_UNIT_DIR / unit_name);
    const std::vector<std::string> running = {
        (fs::path(INSTALL_PREFIX) / INSTALL_BINDIR / "server").string(), "%i"};
    EXPECT_EQ(command, running);

    expect_exchange(prefix / INSTALL_BINDIR / "server", prefix / INSTALL_BINDIR / "client");

    // The pages as built, not their sources: the title carries the installed program's version.
    for (const std::string name : {"server", "client"}) {
        SCOPED_TRACE(name);
        const outcome version = run((prefix / INSTALL_BINDIR / name).string(), {"--version"});
        ASSERT_EQ(version.out.rfind(name + " ", 0), 0u) << version.out;
        ASSERT_EQ(version.out.back(), '\n');
        const std::string number =
            version.out.substr(name.size() + 1, version.out.size() - name.size() - 2);
        std::string title = name;
        std::transform(title.begin(), title.end(), title.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        EXPECT_EQ(title_line(read_file(prefix / INSTALL_MANDIR / "man1" / (name + ".1"))),
                  ".TH " + title + " 1 " + ECHO_VERSION_DATE + " \"udp-echo " + number +
                      "\" \"User Commands\"");
    }
}

// Where man finds the page by itself the unit names it so; a unit for another prefix is tested
// below (Service), with a page that man would not find.
TEST(Install, NamesTheManualPageByNameUnderUsrAndUsrLocal)
{
    if (std::string(INSTALL_MANDIR) != "share/man")
        GTEST_SKIP() << "the manual pages go to " << INSTALL_MANDIR << ", outside man's path";
    for (const std::string prefix : {"/usr", "/usr/local"}) {
        SCOPED_TRACE(prefix);
        scratch root;
        install({"DESTDIR=" + root.path.string()}, {"--prefix", prefix});
        const fs::path unit = root.path / fs::path(prefix).relative_path() / SYSTEMD_UNIT_DIR /
                              unit_name;
        EXPECT_EQ(unit_setting(unit, "Documentation="), "man:server(1)");
    }
}

// The characters systemd refuses in a program's path are refused at install, before any file is
// put in place; those next to them, which systemd takes, install a unit that verifies silently.
TEST(Install, RefusesBeforeAnyFileAPrefixWhoseServerSystemdWouldNotRun)
{
    struct prefix_case {
        std::string name;
        std::string text; // in the prefix's last folder
        bool refused;
    };
    const prefix_case cases[] = {
        {"double quote", "\"", true},
        {"single quote", "'", true},
        {"backslash", "\\", true},
        {"tab", "\t", true},
        {"newline", "\n", true},
        {"control character", "\x01", true},
        {"delete", "\x7f", true},
        {"byte that is not UTF-8", "\xff", true},
        {"overlong encoding", "\xc0\xaf", true},
        {"surrogate", "\xed\xa0\x80", true},
        {"noncharacter U+FDD0", "\xef\xb7\x90", true},
        {"noncharacter U+FFFE", "\xef\xbf\xbe", true},
        {"noncharacter U+10FFFF", "\xf4\x8f\xbf\xbf", true},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", true},
        {"space and shell characters", " ;:#&|<>()[]{}`!~,=@*?", false},
        {"percent and dollar", "100% of $HOME and ${HOME}", false},
        {"letters beyond ASCII", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", false},
        {"next to the noncharacters",
         "\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd\xf4\x8f\xbf\xbd", false},
        {"C1 control and line separator", "\xc2\x85\xe2\x80\xa8", false},
    };
    const std::string manifest = (fs::path(build_dir) / "install_manifest.txt").string();
    for (const prefix_case& item : cases) {
        SCOPED_TRACE(item.name);
        scratch top;
        const fs::path prefix = top.path / ("a" + item.text + "b");
        const std::string before = read_file(manifest);
        const outcome result = run(cmake_path, {"--install", build_dir, "--prefix", prefix});
        if (item.refused) {
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(unwrapped(result.err)
                          .find(unwrapped("The service unit would run the server from " +
                                          (prefix / INSTALL_BINDIR).string() +
                                          ", and systemd runs no program from a path with a "
                                          "quote, a backslash, a control character or text "
                                          "that is not UTF-8 in it: install under another "
                                          "prefix")),
                      std::string::npos)
                << result.err;
            EXPECT_TRUE(fs::is_empty(top.path));
            EXPECT_EQ(read_file(manifest), before);
            continue;
        }
        ASSERT_EQ(result.status, 0) << result.err;
        const fs::path unit = prefix / SYSTEMD_UNIT_DIR / unit_name;
        EXPECT_EQ(exec_start(unit), (std::vector<std::string>{
                                        (prefix / INSTALL_BINDIR / "server").string(), "%i"}));
        if (analyze_path.empty())
            continue;
        // verify would read a colon in the unit's own path as its alias, so a copy is verified.
        const fs::path copy = top.path / unit_name;
        fs::copy_file(unit, copy);
        const outcome verify = run("/usr/bin/env", {"-u", "MANPATH", analyze_path, "verify",
                                                    copy.string()});
        EXPECT_EQ(verify.out, "");
        EXPECT_EQ(verify.err, "");
        EXPECT_EQ(verify.status, 0);
    }
}

// The unit as the install step writes it for a prefix of its own, where its server exists. The
// prefix has a space, a % and a $ in it: ExecStart must name the server all the same.
struct Service : testing::Test {
    scratch top;
    fs::path prefix = top.path / "prefix with 100% of $HOME";
    fs::path unit;
    void SetUp() override
    {
        if (analyze_path.empty() && setpriv_path.empty())
            SKIP_OR_FAIL_IN_CI("neither systemd-analyze nor setpriv is installed");
        // The unprivileged run below must reach the installed server.
        fs::permissions(top.path, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
        install({}, {"--prefix", prefix.string()});
        unit = prefix / SYSTEMD_UNIT_DIR / unit_name;
    }
};

TEST_F(Service, ExposesNoMoreThanOnePointFive)
{
    if (analyze_path.empty())
        SKIP_OR_FAIL_IN_CI("systemd-analyze is not installed");
    const outcome result = run(analyze_path, {"security", "--offline=yes", unit.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string lead = "Overall exposure level for udp-echo-server@i.service: ";
    const auto at = result.out.find(lead);
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::string verdict = result.out.substr(at, result.out.find('\n', at) - at);
    std::cout << verdict << "\n";
    const std::vector<std::string> words = split_words(verdict.substr(lead.size()));
    ASSERT_GE(words.size(), 2u) << verdict;
    EXPECT_LE(std::stod(words[0]), 1.5) << verdict;
    EXPECT_EQ(words[1], "OK") << verdict;
}

// The failing checks of systemd-analyze security, each for what the server is: every other
// directive must keep its check passed, so that losing one shows even under the bound above.
const std::set<std::string> failing_security_checks = {
    // It runs from this machine's root: there is no image of its own to run from.
    "RootDirectory=/RootImage=",
    // Serving IPv4 on the host's network is its whole job.
    "RestrictAddressFamilies=~AF_(INET|INET6)",
    "PrivateNetwork=",
    // It answers any address.
    "IPAddressDeny=",
    // ProtectClock= lets the real-time clock be read (char-rtc r), which this check counts.
    "DeviceAllow=",
};

// The names of the checks that --json=short reports with "set":false, which, unlike the table's
// marks, do not depend on the locale.
std::set<std::string> failing_checks(const std::string& json, std::size_t& checks)
{
    std::set<std::string> failing;
    checks = 0;
    const std::string set = "{\"set\":", name = "\"name\":\"";
    for (auto at = json.find(set); at != std::string::npos; at = json.find(set, at + 1)) {
        ++checks;
        const auto named = json.find(name, at);
        if (named == std::string::npos)
            break;
        const auto start = named + name.size();
        if (json.compare(at + set.size(), 5, "false") == 0)
            failing.insert(json.substr(start, json.find('"', start) - start));
    }
    return failing;
}

TEST_F(Service, FailsOnlyTheSecurityChecksItCannotPass)
{
    if (analyze_path.empty())
        SKIP_OR_FAIL_IN_CI("systemd-analyze is not installed");
    const outcome result =
        run(analyze_path, {"security", "--offline=yes", "--json=short", unit.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    std::size_t checks = 0;
    const std::set<std::string> failing = failing_checks(result.out, checks);
    EXPECT_EQ(failing, failing_security_checks) << result.out;
    std::cout << checks << " checks, " << failing.size() << " failed\n";
}

// verify also runs man for a man: page the unit names; this prefix's pages are not in man's path,
// so the unit names the installed page as a file.
TEST_F(Service, VerifiesWithoutAWord)
{
    if (analyze_path.empty())
        SKIP_OR_FAIL_IN_CI("systemd-analyze is not installed");
    const outcome result =
        run("/usr/bin/env", {"-u", "MANPATH", analyze_path, "verify", unit.string()});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const fs::path page = prefix / INSTALL_MANDIR / "man1" / "server.1";
    EXPECT_EQ(path_of_file_uri(unit_setting(unit, "Documentation=")), page.string());
    EXPECT_TRUE(fs::is_regular_file(page));
}

// No systemd runs here, so the unit's command line runs under what can be had without it: a user
// with no rights, no capabilities, no new privileges, an empty environment.
TEST_F(Service, CommandLineServesWithoutPrivileges)
{
    if (setpriv_path.empty())
        SKIP_OR_FAIL_IN_CI("setpriv is not installed");
    SKIP_UNLESS_ROOT("changing to a user with no rights needs root");
    const std::vector<std::string> command = exec_start(unit);
    ASSERT_EQ(command.size(), 2u);
    EXPECT_EQ(command[0], (prefix / INSTALL_BINDIR / "server").string());
    ASSERT_EQ(command[1], "%i");
    server_options restricted;
    // A user of the range systemd draws dynamic users from, with no entry in the user database.
    restricted.wrapper = {setpriv_path,      "--reuid=61184",  "--regid=61184",
                          "--clear-groups",  "--inh-caps=-all", "--bounding-set=-all",
                          "--no-new-privs",  "/usr/bin/env",    "-i"};
    running_server server = start_server(command[0], restricted);
    stop_at_exit stop_server{server.process};

    // The restrictions hold for the server itself, not just for its wrapper.
    const std::string status = read_file("/proc/" + std::to_string(server.process.pid) + "/status");
    for (const std::string line :
         {"Uid:\t61184\t61184\t61184\t61184\n", "Gid:\t61184\t61184\t61184\t61184\n",
          "Groups:\t \n", "CapEff:\t0000000000000000\n", "CapBnd:\t0000000000000000\n",
          "NoNewPrivs:\t1\n"})
        EXPECT_NE(status.find(line), std::string::npos) << line << status;

    peer client = open_peer();
    send_to(client, "hello", server.port);
    const auto answer = receive_from(client);
    close_peer(client);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, "hello");
    std::string out = server.out;
    read_until_contains(server.process.out, out, log_line("hello"));
    EXPECT_EQ(out, server_opening(server.port) + log_line("hello"));

    // systemd stops a service with SIGTERM; every line logged so far is already out.
    ASSERT_TRUE(send_signal(server, SIGTERM));
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
    out += read_all(server.process.out);
    EXPECT_EQ(out, server_opening(server.port) + log_line("hello"));
}

// A configure of this source, with GoogleTest hidden: none installed, no sources of it.
outcome configure_without_googletest(const scratch& build, std::vector<std::string> options)
{
    std::vector<std::string> args = {"-S", SOURCE_DIR, "-B", build.path.string(),
                                     "-G", GENERATOR, "-DCMAKE_MAKE_PROGRAM=" MAKE_PROGRAM,
                                     "-DCMAKE_CXX_COMPILER=" CXX_COMPILER,
                                     "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                                     "-DECHO_GOOGLETEST_SOURCE=" + (build.path / "none").string()};
    args.insert(args.end(), options.begin(), options.end());
    return run(cmake_path, args, "", milliseconds(120000));
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string left_out(const std::string& missing)
{
    return "-- Tests left out, for want of " + missing +
           ": only the programs are built (install the packages named to build the tests too)\n";
}

std::string googletest_missing(const scratch& build)
{
    return "GoogleTest (libgtest-dev, or googletest for its sources in " +
           (build.path / "none").string() + ")";
}

// A prefix whose server systemd would not run stops the configure, so nothing can be installed.
TEST(Configure, RefusesAPrefixWhoseServerSystemdWouldNotRun)
{
    scratch build;
    const fs::path prefix = build.path / "it's";
    const outcome result =
        configure_without_googletest(build, {"-DCMAKE_INSTALL_PREFIX=" + prefix.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(unwrapped(result.err).find(
                  "The service unit would run the server from " + (prefix / "bin").string() +
                  ", and systemd runs no program from a path with a quote, a backslash, a "
                  "control character or text that is not UTF-8 in it: configure with another "
                  "CMAKE_INSTALL_PREFIX (or CMAKE_INSTALL_BINDIR)"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(build.path / "cmake_install.cmake"));
    const outcome installed = run(cmake_path, {"--install", build.path.string()});
    EXPECT_NE(installed.status, 0);
    EXPECT_FALSE(fs::exists(prefix));
}

// A plain configure where GoogleTest is not to be had goes on without the tests, and says why in
// one message; the programs are then built as usual (.ci/run builds them so).
TEST(Configure, LeavesTheTestsOutWhereGoogleTestIsMissing)
{
    scratch build;
    const outcome result = configure_without_googletest(build, {});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(count_of(result.out, "Tests left out"), 1u) << result.out;
    EXPECT_NE(result.out.find(left_out(googletest_missing(build))), std::string::npos)
        << result.out;
    // No test directory, and nothing for CTest to run.
    EXPECT_FALSE(fs::exists(build.path / "tests"));
    EXPECT_FALSE(fs::exists(build.path / "CTestTestfile.cmake"));
    EXPECT_TRUE(fs::exists(build.path / "man" / "server.1"));
}

// Every missing thing is named in that one message: here groff and ip are hidden too.
TEST(Configure, NamesEverythingMissingInOneMessage)
{
    scratch build;
    const outcome result = configure_without_googletest(
        build, {"-DCMAKE_IGNORE_PATH=/usr/bin;/usr/sbin;/bin;/sbin;/usr/local/bin;/usr/local/sbin"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(count_of(result.out, "Tests left out"), 1u) << result.out;
    EXPECT_NE(result.out.find(left_out(googletest_missing(build) +
                                       "; groff (groff-base); ip (iproute2)")),
              std::string::npos)
        << result.out;
}

// Asked for the tests (as the debug and asan presets ask), configure stops and names the package.
TEST(Configure, StopsWhereTheTestsAreAskedForAndGoogleTestIsMissing)
{
    scratch build;
    const outcome result = configure_without_googletest(build, {"-DECHO_BUILD_TESTS=ON"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("The tests need GoogleTest (libgtest-dev, or googletest"),
              std::string::npos)
        << result.err;
}

} // namespace
