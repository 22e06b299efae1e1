#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
const std::string systemctl_path = SYSTEMCTL_PATH;     // empty where there is none
const std::string unit_name = "udp-echo-server@.service";
const std::string spread_unit_name = "udp-echo-spread.service";
const std::string units_page = "udp-echo-server@.service.8"; // the page of both units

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

const std::string list_name = "installed-files";

// The files (and links) under top, directories left out.
std::set<fs::path> files_under(const fs::path& top)
{
    std::set<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(top))
        if (!entry.is_directory() || entry.is_symlink())
            files.insert(entry.path());
    return files;
}

// The list an install left, each line a path as installed, with stage put in front.
std::set<fs::path> listed(const fs::path& list, const fs::path& stage = "")
{
    std::set<fs::path> files;
    std::istringstream in(read_file(list));
    for (std::string line; std::getline(in, line);)
        files.insert(stage.empty() ? fs::path(line) : stage / fs::path(line).relative_path());
    return files;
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
    ASSERT_TRUE(wait_for_records(server, 1));
    EXPECT_EQ(texts(log_records(server)), std::vector<std::string>({"hello"}));
    EXPECT_EQ(opening_of(server.log), server_opening(server.port));
}

// Every file an install puts under its prefix: the list the tests of the install compare with.
std::set<fs::path> installed_files(const fs::path& prefix)
{
    std::set<fs::path> files = {
        prefix / INSTALL_BINDIR / "client",
        prefix / INSTALL_BINDIR / "server",
        prefix / INSTALL_MANDIR / "man1" / "client.1",
        prefix / INSTALL_MANDIR / "man1" / "server.1",
        prefix / INSTALL_MANDIR / "man8" / units_page,
        prefix / SYSTEMD_UNIT_DIR / unit_name,
        prefix / INSTALL_DATADIR / "udp-echo" / "installed-files",
    };
    // The spread's command, its page and its unit, where it was built (libnftables).
    if (SPREAD_BUILT) {
        files.insert(prefix / INSTALL_BINDIR / "udp-echo-spread");
        files.insert(prefix / INSTALL_MANDIR / "man1" / "udp-echo-spread.1");
        files.insert(prefix / SYSTEMD_UNIT_DIR / spread_unit_name);
        files.insert(prefix / SYSTEMD_UNIT_DIR / "nftables.service.d" / "udp-echo-spread.conf");
    }
    return files;
}

TEST(Install, PutsEachFileInItsPlaceUnderDestdir)
{
    scratch root;
    install({"DESTDIR=" + root.path.string()}, {});
    const fs::path prefix = root.path / fs::path(INSTALL_PREFIX).relative_path();
    const std::set<fs::path> expected = installed_files(prefix);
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
        const fs::path units = root.path / fs::path(prefix).relative_path() / SYSTEMD_UNIT_DIR;
        EXPECT_EQ(unit_setting(units / unit_name, "Documentation="),
                  "man:udp-echo-server@.service(8) man:server(1)");
        if (SPREAD_BUILT) {
            EXPECT_EQ(unit_setting(units / spread_unit_name, "Documentation="),
                      "man:udp-echo-server@.service(8)");
        }
    }
}

// The characters systemd refuses in a program's path are refused at install, before any file is
// put in place; those next to them, which systemd takes, install a unit that verifies silently and
// a list of exactly the files installed.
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
        {"percent before a specifier letter", "p%in", false},
        {"letters beyond ASCII", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", false},
        {"next to the noncharacters", "\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd\xf4\x8f\xbf\xbd",
         false},
        {"C1 control and line separator", "\xc2\x85\xe2\x80\xa8", false},
        {"private-use U+E000, U+F8FF and U+F0000", "\xee\x80\x80\xef\xa3\xbf\xf3\xb0\x80\x80",
         false},
        {"a bracket that opens and none that closes", "[x;y", false},
        {"a bracket that closes alone and two ;", "]x;;y", false},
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
        EXPECT_EQ(exec_start(unit),
                  (std::vector<std::string>{(prefix / INSTALL_BINDIR / "server").string(), "%i"}));
        EXPECT_EQ(listed(prefix / INSTALL_DATADIR / "udp-echo" / list_name), files_under(prefix));
        if (analyze_path.empty())
            continue;
        // verify would read a colon in the unit's own path as its alias, so a copy is verified.
        const fs::path copy = top.path / unit_name;
        fs::copy_file(unit, copy);
        const outcome verify =
            run("/usr/bin/env", {"-u", "MANPATH", analyze_path, "verify", copy.string()});
        EXPECT_EQ(verify.out, "");
        EXPECT_EQ(verify.err, "");
        EXPECT_EQ(verify.status, 0);
    }
}

// The unit as the install step writes it for a prefix of its own, where its server exists. The
// prefix has a space, a % and a $ in it: ExecStart must name the server all the same.
struct installed_unit {
    scratch top;
    fs::path prefix = top.path / "prefix with 100% of $HOME";
    fs::path unit;
    installed_unit()
    {
        // The unprivileged run below must reach the installed server.
        fs::permissions(top.path, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
        install({}, {"--prefix", prefix.string()});
        unit = prefix / SYSTEMD_UNIT_DIR / unit_name;
    }
    installed_unit(const installed_unit&) = delete;
    installed_unit& operator=(const installed_unit&) = delete;
};

TEST(Install, UnitExposesNoMoreThanOnePointFive)
{
    if (analyze_path.empty())
        SKIP_OR_FAIL_IN_CI("systemd-analyze is not installed");
    const installed_unit installed;
    const fs::path& unit = installed.unit;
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
    // One local datagram says to systemd that it is ready.
    "RestrictAddressFamilies=~AF_UNIX",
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

TEST(Install, UnitFailsOnlyTheSecurityChecksItCannotPass)
{
    if (analyze_path.empty())
        SKIP_OR_FAIL_IN_CI("systemd-analyze is not installed");
    const installed_unit installed;
    const fs::path& unit = installed.unit;
    const outcome result =
        run(analyze_path, {"security", "--offline=yes", "--json=short", unit.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    std::size_t checks = 0;
    const std::set<std::string> failing = failing_checks(result.out, checks);
    EXPECT_EQ(failing, failing_security_checks) << result.out;
    std::cout << checks << " checks, " << failing.size() << " failed\n";
}

// verify also runs man for each man: page a unit names; this prefix's pages are not in man's
// path, so each unit names the installed pages as files. The spread's unit is bound to the host's
// firewall service, which verify needs to find.
TEST(Install, UnitVerifiesWithoutAWord)
{
    if (analyze_path.empty())
        SKIP_OR_FAIL_IN_CI("systemd-analyze is not installed");
    const installed_unit installed;
    const fs::path units = installed.unit.parent_path();
    const fs::path server_page = installed.prefix / INSTALL_MANDIR / "man1" / "server.1";
    const fs::path unit_page = installed.prefix / INSTALL_MANDIR / "man8" / units_page;
    struct unit_case {
        std::string name;
        std::vector<std::string> pages;
    };
    std::vector<unit_case> cases = {{unit_name, {unit_page.string(), server_page.string()}}};
    if (SPREAD_BUILT)
        cases.push_back({spread_unit_name, {unit_page.string()}});
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const fs::path unit = units / each.name;
        const outcome result =
            run("/usr/bin/env", {"-u", "MANPATH", analyze_path, "verify", unit.string()});
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        std::vector<std::string> named;
        for (const std::string& uri : split_words(unit_setting(unit, "Documentation=")))
            named.push_back(path_of_file_uri(uri));
        EXPECT_EQ(named, each.pages);
        for (const std::string& page : each.pages)
            EXPECT_TRUE(fs::is_regular_file(page)) << page;
    }
}

// No systemd runs here, so the unit's command line runs under what can be had without it: a user
// with no rights, no capabilities, no new privileges, an empty environment.
TEST(Install, UnitCommandLineServesWithoutPrivileges)
{
    if (setpriv_path.empty())
        SKIP_OR_FAIL_IN_CI("setpriv is not installed");
    SKIP_UNLESS_ROOT("changing to a user with no rights needs root");
    const installed_unit installed;
    const fs::path& unit = installed.unit;
    const fs::path& prefix = installed.prefix;
    const std::vector<std::string> command = exec_start(unit);
    ASSERT_EQ(command.size(), 2u);
    EXPECT_EQ(command[0], (prefix / INSTALL_BINDIR / "server").string());
    ASSERT_EQ(command[1], "%i");
    server_options restricted;
    // A user of the range systemd draws dynamic users from, with no entry in the user database.
    restricted.start.through = {setpriv_path,     "--reuid=61184",   "--regid=61184",
                                "--clear-groups", "--inh-caps=-all", "--bounding-set=-all",
                                "--no-new-privs", "/usr/bin/env",    "-i"};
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
    ASSERT_TRUE(wait_for_records(server, 1));
    EXPECT_EQ(opening_of(server.log), server_opening(server.port));

    // systemd stops a service with SIGTERM; every line logged so far is already out.
    ASSERT_TRUE(send_signal(server, SIGTERM));
    EXPECT_EQ(wait_exit(server.process), killed_by(SIGTERM));
    log_at_end(server);
    const std::vector<text_and_address> logged = {{"hello", "127.0.0.1"}};
    EXPECT_EQ(texts_and_addresses(log_records(server)), logged);
    EXPECT_EQ(server.log.rest, "");
}

// A configure of this source (or a copy), with GoogleTest hidden: none installed, no sources of it.
outcome configure_without_googletest(const fs::path& build, std::vector<std::string> options,
                                     const fs::path& source = SOURCE_DIR)
{
    std::vector<std::string> args = {"-S",
                                     source.string(),
                                     "-B",
                                     build.string(),
                                     "-G",
                                     GENERATOR,
                                     "-DCMAKE_MAKE_PROGRAM=" MAKE_PROGRAM,
                                     "-DCMAKE_CXX_COMPILER=" CXX_COMPILER,
                                     "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                                     "-DECHO_GOOGLETEST_SOURCE=" + (build / "none").string()};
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
TEST(Install, ConfigureRefusesAPrefixWhoseServerSystemdWouldNotRun)
{
    scratch build;
    const fs::path prefix = build.path / "it's";
    const outcome result =
        configure_without_googletest(build.path, {"-DCMAKE_INSTALL_PREFIX=" + prefix.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(unwrapped(result.err)
                  .find("The service unit would run the server from " + (prefix / "bin").string() +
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
TEST(Install, ConfigureLeavesTheTestsOutWhereGoogleTestIsMissing)
{
    scratch build;
    const outcome result = configure_without_googletest(build.path, {});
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

// Every missing thing is named in that one message: here groff, ip and getent are hidden too.
TEST(Install, ConfigureNamesEverythingMissingInOneMessage)
{
    scratch build;
    const outcome result = configure_without_googletest(
        build.path,
        {"-DCMAKE_IGNORE_PATH=/usr/bin;/usr/sbin;/bin;/sbin;/usr/local/bin;/usr/local/sbin"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(count_of(result.out, "Tests left out"), 1u) << result.out;
    const std::string missing =
        googletest_missing(build) + "; groff (groff-base); ip (iproute2); getent (libc-bin)";
    EXPECT_NE(result.out.find(left_out(missing)), std::string::npos) << result.out;
}

// Asked for the tests (as the debug and asan presets ask), configure stops and names the package.
TEST(Install, ConfigureStopsWhereTheTestsAreAskedForAndGoogleTestIsMissing)
{
    scratch build;
    const outcome result = configure_without_googletest(build.path, {"-DECHO_BUILD_TESTS=ON"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("The tests need GoogleTest (libgtest-dev, or googletest"),
              std::string::npos)
        << result.err;
}

// What an install leaves for its removal, the prefixes it refuses late, and a packager's build.

const std::string manifest_path = (fs::path(build_dir) / "install_manifest.txt").string();

// A shell command line with its words after it ("$1", "$2", ...): no path is quoted by hand.
outcome shell(const std::string& script, const std::vector<std::string>& words,
              milliseconds limit = patience)
{
    std::vector<std::string> args = {"-c", script, "sh"};
    args.insert(args.end(), words.begin(), words.end());
    return run("/bin/sh", args, "", limit);
}

// A relative prefix would put the files under the current folder and name the server in ExecStart
// by a path systemd refuses.
TEST(Install, RefusesBeforeAnyFileARelativePrefix)
{
    for (const std::string prefix : {"usr", "./opt/udp-echo"}) {
        SCOPED_TRACE(prefix);
        scratch top;
        const std::string before = read_file(manifest_path);
        const outcome result =
            shell("cd \"$1\" && DESTDIR=stage \"$2\" --install \"$3\" --prefix \"$4\"",
                  {top.path.string(), cmake_path, build_dir, prefix});
        const std::string bindir = (fs::path(prefix) / INSTALL_BINDIR).lexically_normal();
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(unwrapped(result.err)
                      .find(unwrapped("The service unit would run the server from " + bindir +
                                      ", and systemd runs a program only from an absolute path: "
                                      "install under another prefix")),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(fs::is_empty(top.path));
        EXPECT_EQ(read_file(manifest_path), before);
    }
}

// The list of installed files has a line a file, and each ; before a / in the files CMake hands
// its script ends a path: a folder with a newline in it, or a name ending in ;, is refused before
// any file is in place, at configure for the folders given there and at install for a --prefix.
// Another install's prefix is there, as a ; once had its files listed as this install's.
TEST(Install, RefusesBeforeAnyFileAFolderTheListCannotName)
{
    struct folder_case {
        std::string name;
        std::string option; // at configure; empty where this build is installed with --prefix
        std::string prefix; // {top} stands for the scratch folder
        std::string folder; // the one the message names
        std::string advice;
    };
    const std::string late = "install under another prefix";
    const folder_case cases[] = {
        {"another install's server, then its prefix", "", "{top}/other/bin/server;{top}/other",
         "{top}/other/bin/server;{top}/other/bin", late},
        {"a prefix ending in ;", "", "{top}/a;", "{top}/a;/bin", late},
        {"a ; before a / in the prefix", "", "{top}/a;/b", "{top}/a;/b/bin", late},
        {"a newline in the manual folder", "-DCMAKE_INSTALL_MANDIR=share/man\nx", "{top}/p",
         "{top}/p/share/man\nx",
         "configure with another CMAKE_INSTALL_PREFIX (or CMAKE_INSTALL_MANDIR)"},
        {"a data folder ending in ;", "-DCMAKE_INSTALL_DATADIR=share;", "{top}/p", "{top}/p/share;",
         "configure with another CMAKE_INSTALL_PREFIX (or CMAKE_INSTALL_DATADIR)"},
        {"a ; before a / in the unit's folder", "-DECHO_SYSTEMD_UNIT_DIR=lib;/system", "{top}/p",
         "{top}/p/lib;/system",
         "configure with another CMAKE_INSTALL_PREFIX (or ECHO_SYSTEMD_UNIT_DIR)"},
    };
    const auto filled = [](std::string text, const fs::path& top) {
        for (auto at = text.find("{top}"); at != std::string::npos; at = text.find("{top}"))
            text.replace(at, 5, top.string());
        return text;
    };
    for (const folder_case& item : cases) {
        SCOPED_TRACE(item.name);
        scratch top;
        const fs::path other = top.path / "other";
        install({}, {"--prefix", other.string()});
        const fs::path other_list = other / INSTALL_DATADIR / "udp-echo" / list_name;
        const std::string other_listed = read_file(other_list);
        const std::set<fs::path> before = files_under(top.path);
        const std::string manifest = read_file(manifest_path);
        const std::string prefix = filled(item.prefix, top.path);
        outcome result;
        if (item.option.empty()) {
            result = run(cmake_path, {"--install", build_dir, "--prefix", prefix});
        } else {
            scratch build;
            result = configure_without_googletest(
                build.path, {"-DCMAKE_INSTALL_PREFIX=" + prefix, item.option});
            EXPECT_FALSE(fs::exists(build.path / "cmake_install.cmake"));
            EXPECT_NE(run(cmake_path, {"--install", build.path.string()}).status, 0);
        }
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_NE(unwrapped(result.err)
                      .find(unwrapped("The list of installed files cannot name the files in " +
                                      filled(item.folder, top.path) +
                                      ": a path with a newline, or a folder whose name ends in ;, "
                                      "would end a line of it early: " +
                                      item.advice)),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(files_under(top.path), before);
        EXPECT_EQ(read_file(other_list), other_listed);
        EXPECT_EQ(read_file(manifest_path), manifest);
    }
}

// Each install lists what it put in place under its own prefix, and the removal the README gives
// reads that list: it takes exactly that install's files, even after a later install elsewhere
// (here a staged one for /usr, which the build's manifest then names), and BUILDING's removal of
// a staged install takes exactly the stage's.
TEST(Install, RemovalAsDocumentedTakesExactlyThatInstallsFiles)
{
    scratch top;
    const fs::path prefix = top.path / "udp-echo";
    install({}, {"--prefix", prefix.string()});
    const fs::path stage = top.path / "stage";
    install({"DESTDIR=" + stage.string()}, {"--prefix", "/usr"});

    const fs::path list = prefix / INSTALL_DATADIR / "udp-echo" / list_name;
    const std::set<fs::path> installed = files_under(prefix);
    EXPECT_EQ(listed(list), installed);
    EXPECT_EQ(installed, installed_files(prefix));
    const fs::path staged_list = stage / "usr" / INSTALL_DATADIR / "udp-echo" / list_name;
    const std::set<fs::path> staged = files_under(stage);
    EXPECT_EQ(listed(staged_list, stage), staged);

    // The README's removal under a prefix of its own, its empty folders too.
    const outcome removal = shell("xargs -d '\\n' rm -f -- < \"$1\" && "
                                  "find \"$2\" -depth -type d -empty -delete",
                                  {list.string(), prefix.string()});
    EXPECT_EQ(removal.status, 0) << removal.err;
    if (fs::exists(prefix))
        ADD_FAILURE() << "left after the removal: " << testing::PrintToString(files_under(prefix));
    EXPECT_EQ(files_under(stage), staged);

    const outcome staged_removal =
        shell("cd \"$1\" && sed \"s|^|$PWD/stage|\" \"$2\" | xargs -d '\\n' rm -f --",
              {top.path.string(), staged_list.string()});
    EXPECT_EQ(staged_removal.status, 0) << staged_removal.err;
    EXPECT_EQ(files_under(stage), std::set<fs::path>{});
}

// A copy of this source, its build trees and history left out.
void copy_source(const fs::path& to)
{
    for (const auto& entry : fs::directory_iterator(SOURCE_DIR)) {
        const std::string name = entry.path().filename().string();
        if (name == "build" || name == ".git" || fs::equivalent(entry.path(), build_dir))
            continue;
        fs::copy(entry.path(), to / name, fs::copy_options::recursive);
    }
}

// A package is built for /usr, where Debian's library folder is lib/<multiarch>, and staged
// (BUILDING's command); the README's systemctl enable must then link the unit where systemd reads
// it, from multi-user.target.
TEST(Install, UnitOfAStagedInstallForUsrIsEnabledAtBoot)
{
    if (systemctl_path.empty())
        SKIP_OR_FAIL_IN_CI("systemctl is not installed");
    scratch build, top;
    const outcome configured = configure_without_googletest(
        build.path, {"-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_BUILD_TYPE=Debug"});
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    std::cout << "library folder: "
              << unit_setting(build.path / "CMakeCache.txt", "CMAKE_INSTALL_LIBDIR:PATH=") << "\n";
    std::vector<std::string> targets = {"--build", build.path.string(), "--target", "server",
                                        "client",  "--parallel",        "4"};
    if (SPREAD_BUILT)
        targets.insert(targets.begin() + 5, "udp-echo-spread");
    const outcome built = run(cmake_path, targets, "", milliseconds(240000));
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    const fs::path stage = top.path / "stage";
    const outcome installed =
        shell("cd \"$1\" && DESTDIR=$PWD/stage \"$2\" --install \"$3\" --prefix /usr",
              {top.path.string(), cmake_path, build.path.string()});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    const outcome enabled =
        run(systemctl_path, {"--root=" + stage.string(), "enable", "udp-echo-server@10000"});
    EXPECT_EQ(enabled.status, 0) << enabled.err;
    const fs::path link =
        stage / "etc/systemd/system/multi-user.target.wants/udp-echo-server@10000.service";
    ASSERT_TRUE(fs::is_symlink(link)) << enabled.out << enabled.err;
    EXPECT_EQ(fs::read_symlink(link), "/usr/lib/systemd/system/" + unit_name);
    EXPECT_TRUE(fs::is_regular_file(stage / "usr/lib/systemd/system" / unit_name));

    // The spread's unit is started with the host's firewall service, and at boot without it.
    if (!SPREAD_BUILT)
        return;
    const outcome spread =
        run(systemctl_path, {"--root=" + stage.string(), "enable", spread_unit_name});
    EXPECT_EQ(spread.status, 0) << spread.err;
    for (const std::string wants : {"nftables.service.wants", "multi-user.target.wants"}) {
        const fs::path wanted = stage / "etc/systemd/system" / wants / spread_unit_name;
        ASSERT_TRUE(fs::is_symlink(wanted)) << wants << ": " << spread.out << spread.err;
        EXPECT_EQ(fs::read_symlink(wanted), "/usr/lib/systemd/system/" + spread_unit_name);
    }
}

// The install scripts are handed the build folder and the install's folders: any name must do,
// with the brackets that close CMake's bracket arguments too.
TEST(Install, InstallsWithBracketsInTheNamesOfTheBuildAndBinFolders)
{
    scratch top;
    const fs::path build = top.path / "build ]] ]=]";
    const std::string bindir = "bin ]] ]=]";
    const outcome configured = configure_without_googletest(
        build, {"-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_INSTALL_BINDIR=" + bindir});
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    std::vector<std::string> build_args = {"--build",  build.string(), "--parallel", "4",
                                           "--target", "server",       "client"};
    // CMake finds no multiarch library folder from a build folder with brackets in its name,
    // and so no libnftables there: the spread is then left out, as its configure line says.
    const bool spread_built = configured.out.find("udp-echo-spread) left out") == std::string::npos;
    if (spread_built)
        build_args.push_back("udp-echo-spread");
    const outcome built = run(cmake_path, build_args, "", milliseconds(240000));
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    const fs::path prefix = top.path / "prefix";
    const outcome installed = run(cmake_path, {"--install", build.string(), "--prefix", prefix});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_EQ(listed(prefix / INSTALL_DATADIR / "udp-echo" / list_name), files_under(prefix));
    EXPECT_EQ(exec_start(prefix / SYSTEMD_UNIT_DIR / unit_name),
              (std::vector<std::string>{(prefix / bindir / "server").string(), "%i"}));
    EXPECT_EQ(fs::is_regular_file(prefix / bindir / "udp-echo-spread"), spread_built);
}

// The manual pages are written at configure, so an edited source page must run the configure
// again at the next build.
TEST(Install, ConfigureWritesAnEditedManualPageAgainAtTheNextBuild)
{
    scratch source, build;
    copy_source(source.path);
    const outcome configured = configure_without_googletest(build.path, {}, source.path);
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    const std::string line = ".\\\" A line added after the configure.\n";
    const fs::path page = source.path / "server" / "server.1";
    ASSERT_FALSE(read_file(page).empty());
    {
        std::ofstream out(page, std::ios::app | std::ios::binary);
        out << line;
    }
    // Later than anything the configure wrote, whatever the clock's grain.
    fs::last_write_time(page, fs::last_write_time(build.path / "man" / "server.1") +
                                  std::chrono::seconds(2));
    const outcome built = run(cmake_path, {"--build", build.path.string(), "--target", "common"},
                              "", milliseconds(120000));
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    const std::string written = read_file(build.path / "man" / "server.1");
    ASSERT_GE(written.size(), line.size());
    EXPECT_EQ(written.substr(written.size() - line.size()), line) << built.out;
}

// An install leaves no unit of its own in the build: one left by an install with sudo would be
// root's, and configure_file in the owner's next install could not set its mode.
TEST(Install, LeavesNoUnitInTheBuild)
{
    scratch root;
    install({"DESTDIR=" + root.path.string()}, {});
    EXPECT_TRUE(fs::exists(root.path / fs::path(INSTALL_PREFIX).relative_path() / SYSTEMD_UNIT_DIR /
                           unit_name));
    EXPECT_FALSE(fs::exists(fs::path(build_dir) / unit_name));
}

// With what every test needs found and every tool some tests skip without hidden, configure goes
// on with the tests and names those tools, their packages and the tests in one line.
TEST(Install, ConfigureNamesTheToolsSomeTestsSkipWithoutInOneLine)
{
    scratch build;
    const fs::path tools = build.path / "tools";
    fs::create_directory(tools);
    for (const std::string tool : {GROFF_PATH, IP_PATH, GETENT_PATH})
        fs::create_symlink(tool, tools / fs::path(tool).filename());
    const outcome result =
        run(cmake_path,
            {"-S", SOURCE_DIR, "-B", (build.path / "build").string(), "-G", GENERATOR,
             "-DCMAKE_MAKE_PROGRAM=" MAKE_PROGRAM, "-DCMAKE_CXX_COMPILER=" CXX_COMPILER,
             "-DCMAKE_IGNORE_PATH=/usr/bin;/usr/sbin;/bin;/sbin;/usr/local/bin;/usr/local/sbin",
             "-DCMAKE_PROGRAM_PATH=" + tools.string()},
            "", milliseconds(120000));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(count_of(result.out, "Tests left out"), 0u) << result.out;
    EXPECT_EQ(count_of(result.out, "Tests that will skip"), 1u) << result.out;
    EXPECT_NE(
        result.out.find(
            "-- Tests that will skip, for want of systemd-nspawn (systemd-container): the "
            "service tests; nsenter (util-linux): the service tests; systemd-analyze "
            "(systemd): the unit's checks in the install tests; systemctl (systemd): the staged "
            "install enabled at boot in the install tests; setpriv (util-linux): the "
            "unprivileged start in the install tests; nft (nftables): the spread tests; "
            "valgrind (valgrind): the memcheck tests; socat (socat): the README's socat "
            "example in the docs tests\n"),
        std::string::npos)
        << result.out;
}

} // namespace
