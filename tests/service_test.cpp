// The installed unit under a real systemd. This machine's own root is booted as a volatile
// container (systemd-nspawn: only /usr is this machine's, read-only; /etc and /var start empty),
// with the staged install bound in at the prefix it was installed for, a prefix with a space in
// it. Each test boots a container of its own inside a network namespace of its own, which the
// container shares, so the client and echo_load run out here and reach the service over
// loopback. systemctl, journalctl and /proc are read inside the container through nsenter.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <optional>
#include <sched.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "figures.h"
#include "messages.h"
#include "peer.h"
#include "scratch.h"
#include "skip.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using seconds = std::chrono::seconds;

const std::string nspawn_path = NSPAWN_PATH;   // empty where there is none
const std::string nsenter_path = NSENTER_PATH; // empty where there is none
const std::string stage_dir = STAGE_DIR;       // DESTDIR of the service_stage step
const std::string prefix = SERVICE_PREFIX;     // the prefix that step installed for
const std::string load_path = ECHO_LOAD_PATH;
const std::string unit_dir = SYSTEMD_UNIT_DIR; // relative to the prefix
const std::string scaling_doc = SCALING_DOC;
// The container's /usr is this machine's, so its tools are where they are here.
const std::string systemctl = "/usr/bin/systemctl";
const std::string journalctl = "/usr/bin/journalctl";

fs::path staged(const std::string& path_in_prefix)
{
    return fs::path(stage_dir) / fs::path(prefix).relative_path() / path_in_prefix;
}

// What systemd says is read by running a program: asked every 200 ms, not every millisecond.
constexpr milliseconds systemd_pace{200};

long count_lines_starting(const std::string& text, const std::string& lead)
{
    long count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(lead, 0) == 0)
            ++count;
    return count;
}

// The folders of a cgroup of the container's own, one in each hierarchy nspawn places it by (the
// unified one, and a hybrid's name=systemd), beside the test's own cgroup. Kept as its unit
// (--keep-unit), the cgroup nspawn starts in holds the container's payload cgroup: started in the
// test's, every container of every run on a machine that no systemd runs (every process in the
// root cgroup) would share one /payload, and two systemds would make and remove each other's
// units' cgroups (seen: a restart refused, 219/CGROUP, as another run's container ended).
std::vector<fs::path> cgroup_folders_of_own()
{
    static int made = 0;
    const std::string leaf =
        "udp-echo-container-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    std::map<std::string, std::string> own; // "" for the unified hierarchy, or a v1 one's name
    std::istringstream lines(read_file("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        own[line.substr(first + 1, second - first - 1)] = line.substr(second + 1);
    }
    std::vector<fs::path> folders;
    std::istringstream mounts(read_file("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS... - TYPE SOURCE SUPER-OPTIONS
        std::istringstream fields(line);
        std::string skip, point, word;
        fields >> skip >> skip >> skip >> skip >> point;
        while (fields >> word && word != "-") {
        }
        std::string type, source, options;
        fields >> type >> source >> options;
        std::string hierarchy;
        if (type == "cgroup2")
            hierarchy = "";
        else if (type == "cgroup" &&
                 ("," + options + ",").find(",name=systemd,") != std::string::npos)
            hierarchy = "name=systemd";
        else
            continue;
        const auto path = own.find(hierarchy);
        if (path != own.end())
            folders.push_back(fs::path(point) / fs::path(path->second).relative_path() / leaf);
    }
    return folders;
}

// Removes a cgroup folder once its processes have gone: its folders below it first (the files in
// it go with it).
bool remove_cgroup(const fs::path& folder)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.is_directory(error))
            remove_cgroup(entry.path());
    return rmdir(folder.c_str()) == 0 || errno == ENOENT;
}

// This machine's root booted as a container, ended through nspawn's PID however the test ends:
// by the destructor, and by SIGTERM from the kernel (PR_SET_PDEATHSIG) should the test die first.
// On SIGTERM nspawn halts the container: its systemd stops every unit and powers off.
class container {
public:
    // The words nspawn is started with, booting the root folder, with more of its options.
    static std::vector<std::string> arguments(const std::string& name, const fs::path& root,
                                              const std::vector<std::string>& more = {})
    {
        std::vector<std::string> words = {"--quiet",
                                          "-D",
                                          root.string(),
                                          "-M",
                                          name,
                                          "--volatile=yes",
                                          "--register=no",
                                          "--keep-unit",
                                          "-b",
                                          "--console=pipe",
                                          "--bind-ro=" + staged("").string() + ":" + prefix};
        words.insert(words.end(), more.begin(), more.end());
        return words;
    }

    container(const std::string& name, const fs::path& log,
              const std::vector<std::string>& more = {}, const fs::path& root = "/")
        : log_path(log)
    {
        std::vector<std::string> words = arguments(name, root, more);
        words.insert(words.begin(), nspawn_path);
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        // This machine's cgroups are a hybrid; the container's systemd gets a unified hierarchy.
        std::string unified = "SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1";
        std::vector<char*> envp;
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (strncmp(*variable, "SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=", 33) != 0)
                envp.push_back(*variable);
        envp.push_back(unified.data());
        envp.push_back(nullptr);
        const int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out == -1 || null == -1)
            throw std::runtime_error(std::string("open: ") + strerror(errno));
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        sigset_t none;
        sigemptyset(&none);
        const pid_t parent = getpid();
        // Only root may make one; nspawn refuses anyone else in its own words.
        if (geteuid() == 0)
            cgroups = cgroup_folders_of_own();
        std::vector<std::string> joins;
        for (const auto& folder : cgroups) {
            std::error_code error;
            fs::create_directory(folder, error);
            if (error)
                throw std::runtime_error("a cgroup of the container's own, " + folder.string() +
                                         ": " + error.message());
            joins.push_back((folder / "cgroup.procs").string());
        }

        nspawn = fork();
        if (nspawn == -1)
            throw std::runtime_error(std::string("fork: ") + strerror(errno));
        if (nspawn == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            for (const auto& join : joins) {
                const int procs = open(join.c_str(), O_WRONLY | O_CLOEXEC);
                if (procs == -1 || write(procs, "0", 1) != 1)
                    _exit(125);
                close(procs);
            }
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
            for (int number = 1; number < NSIG; ++number)
                (void)sigaction(number, &default_action, nullptr);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(nspawn_path.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(out);
        close(null);
    }
    ~container()
    {
        end();
    }
    container(const container&) = delete;
    container& operator=(const container&) = delete;

    // Waits for the container's systemd to be up (running, or degraded: systemd-firstboot fails
    // in a volatile root); returns the time that took, or nothing. Should nspawn end first, the
    // wait ends at once, and refusal holds what it wrote and its status.
    std::optional<milliseconds> boot(milliseconds limit)
    {
        const auto started = clock_type::now();
        const bool up = comes_true(
            [&] {
                if (ended_now())
                    return true;
                if (init == -1)
                    init = find_init();
                if (init == -1)
                    return false;
                const std::string state = inside({systemctl, "is-system-running"}).out;
                return state == "running\n" || state == "degraded\n";
            },
            limit, systemd_pace);
        if (nspawn == -1) {
            refusal = read_file(log_path);
            refusal.erase(refusal.find_last_not_of('\n') + 1);
            refusal += " (systemd-nspawn ended with " +
                       (WIFEXITED(end_status) ? "status " + std::to_string(WEXITSTATUS(end_status))
                                              : "signal " + std::to_string(WTERMSIG(end_status))) +
                       ")";
            return std::nullopt;
        }
        if (!up)
            return std::nullopt;
        return std::chrono::duration_cast<milliseconds>(clock_type::now() - started);
    }

    // A command in every namespace of the container.
    outcome inside(const std::vector<std::string>& command, const std::string& input = "",
                   milliseconds limit = patience) const
    {
        std::vector<std::string> args = {"-t", std::to_string(init), "-a", "--"};
        args.insert(args.end(), command.begin(), command.end());
        return run(nsenter_path, args, input, limit);
    }

    void end()
    {
        if (nspawn != -1) {
            kill(nspawn, SIGTERM);
            if (!reaped(milliseconds(30000))) {
                // A halt that hangs: the container's init, and so everything in it, is killed.
                if (init != -1 && parent_of(init) == nspawn)
                    kill(init, SIGKILL);
                kill(nspawn, SIGKILL);
                reaped(milliseconds(30000));
            }
            nspawn = -1;
        }
        // Its processes leave their cgroups as they are reaped, moments after nspawn.
        for (const auto& folder : cgroups)
            if (!comes_true([&] { return remove_cgroup(folder); }, milliseconds(5000),
                            systemd_pace))
                ADD_FAILURE() << "the container's cgroup " << folder << " still holds processes";
        cgroups.clear();
    }

    // Waits for nspawn to end by itself (the container's halt or reboot), and gives its status.
    std::optional<int> ended_within(milliseconds limit)
    {
        if (!reaped(limit))
            return std::nullopt;
        return end_status;
    }

    pid_t nspawn = -1;   // -1 once it is reaped
    pid_t init = -1;     // the container's systemd, as this machine numbers it
    std::string refusal; // nspawn's own words and status, when it ended before the boot

private:
    // Reaps nspawn if it has ended.
    bool ended_now()
    {
        if (nspawn == -1)
            return true;
        int status = 0;
        const pid_t done = waitpid(nspawn, &status, WNOHANG);
        if (done != nspawn && !(done == -1 && errno == ECHILD))
            return false;
        nspawn = -1;
        init = -1;
        end_status = status;
        return true;
    }

    int end_status = 0;            // nspawn's, as waitpid gives it, once reaped
    std::vector<fs::path> cgroups; // the container's own, removed once it has ended

    fs::path log_path;

    static pid_t parent_of(pid_t pid)
    {
        // The fields after the command, which is in parentheses and may hold anything.
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            return -1;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = -1;
        rest >> state >> parent;
        return parent;
    }

    // nspawn's child once it is the container's systemd.
    pid_t find_init() const
    {
        const std::string path =
            "/proc/" + std::to_string(nspawn) + "/task/" + std::to_string(nspawn) + "/children";
        std::istringstream children(read_file(path));
        for (pid_t pid; children >> pid;)
            if (read_file("/proc/" + std::to_string(pid) + "/comm") == "systemd\n")
                return pid;
        return -1;
    }

    bool reaped(milliseconds limit)
    {
        return comes_true([&] { return ended_now(); }, limit, systemd_pace);
    }
};

// A container booted with the staged unit in its /etc/systemd/system, in a network of its own.
struct ServiceUnderSystemd : testing::Test {
    std::optional<private_network> network;
    std::optional<container> machine;
    fs::path log_path;
    std::vector<std::string> nspawn_options; // more of nspawn's options, for a fixture's needs

    void SetUp() override
    {
        SKIP_UNLESS_ROOT("booting a container needs root");
        if (nspawn_path.empty() || nsenter_path.empty())
            SKIP_OR_FAIL_IN_CI("systemd-nspawn (systemd-container) or nsenter is not installed");
        ASSERT_TRUE(fs::exists(staged(unit_dir) / "udp-echo-server@.service"))
            << "no staged install in " << stage_dir << ": run this through ctest, whose "
            << "service_stage step makes it";
        network.emplace();
        const std::string name = "udp-echo-test-" + std::to_string(getpid());
        log_path = fs::path(testing::TempDir()) / (name + ".log");
        machine.emplace(name, log_path, nspawn_options);
        const auto booted = machine->boot(milliseconds(60000));
        if (!booted && !machine->refusal.empty())
            SKIP_OR_FAIL_IN_CI("systemd-nspawn cannot boot a container here: " << machine->refusal);
        ASSERT_TRUE(booted.has_value()) << "the container did not boot within 60 s:\n"
                                        << read_file(log_path);
        std::cout << "container booted in " << booted->count() << " ms\n";
        // As an operator installs a unit of their own.
        expect_done(machine->inside(
            {"/usr/bin/cp", (fs::path(prefix) / unit_dir / "udp-echo-server@.service").string(),
             "/etc/systemd/system/"}));
        // LeakSanitizer's check at exit needs system calls that the unit's filter refuses, and
        // spins without them; the sanitizer build runs under the unit as it is otherwise.
        if (ECHO_SANITIZED)
            expect_done(
                machine->inside({"/usr/bin/sh", "-c",
                                 "mkdir -p /etc/systemd/system/udp-echo-server@.service.d && cat > "
                                 "/etc/systemd/system/udp-echo-server@.service.d/sanitizer.conf"},
                                "[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n"));
        expect_done(machine->inside({systemctl, "daemon-reload"}));
    }

    void TearDown() override
    {
        if (machine && machine->init != -1) {
            const std::string whole = machine
                                          ->inside({journalctl, "-b", "-o", "cat", "--no-pager"},
                                                   "", milliseconds(120000))
                                          .out;
            EXPECT_EQ(whole.find("Sanitizer"), std::string::npos) << whole;
            EXPECT_EQ(whole.find("runtime error:"), std::string::npos) << whole;
        }
        if (HasFailure() && machine && machine->init != -1)
            std::cout << "the container's journal:\n"
                      << machine->inside({journalctl, "-b", "--no-pager", "-n", "80"}).out;
        if (machine)
            machine->end();
        machine.reset();
        if (!log_path.empty())
            fs::remove(log_path);
        network.reset();
    }

    static void expect_done(const outcome& result)
    {
        EXPECT_EQ(result.status, 0) << result.out << result.err;
    }

    static std::string unit(int port)
    {
        return unit(std::to_string(port));
    }
    static std::string unit(const std::string& instance)
    {
        return "udp-echo-server@" + instance + ".service";
    }

    std::string property(const std::string& unit_name, const std::string& name) const
    {
        std::string value =
            machine->inside({systemctl, "show", "-p", name, "--value", unit_name}).out;
        if (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }

    std::string journal(const std::string& unit_name) const
    {
        return machine
            ->inside({journalctl, "-u", unit_name, "-o", "cat", "--no-pager"}, "",
                     milliseconds(120000))
            .out;
    }

    long journal_count(const std::string& unit_name, const std::string& lead) const
    {
        return count_lines_starting(journal(unit_name), lead);
    }

    // The records among the unit's journal lines, the manager's own among them.
    std::vector<log_record> journal_records(const std::string& unit_name) const
    {
        return records_among(journal(unit_name));
    }

    // Starts the instance and waits until the server has bound its port.
    void start_serving(int port)
    {
        expect_done(machine->inside({systemctl, "start", unit(port)}));
        EXPECT_TRUE(comes_true([&] { return journal_count(unit(port), "Bind Complete on ") >= 1; },
                               patience, systemd_pace))
            << journal(unit(port));
    }

    // One exchange with the installed client, and its line in the journal.
    void expect_exchange(int port, const std::string& word)
    {
        const outcome client =
            run(staged("bin/client").string(), {"127.0.0.1", std::to_string(port)}, word + "\n");
        EXPECT_EQ(client.out, client_opening + echo_line(word));
        EXPECT_EQ(client.err, "");
        EXPECT_EQ(client.status, 0);
        EXPECT_TRUE(comes_true([&] { return has_text(journal_records(unit(port)), word); },
                               patience, systemd_pace))
            << journal(unit(port));
    }

    // 100000 printable datagrams from 4 senders, each checked: none wrong, at most 1 % lost.
    // The caller holds the load to its status; its "answered" is the lines the log must gain.
    outcome load_of_100000(int port)
    {
        const outcome load = run(load_path,
                                 {"--port", std::to_string(port), "--senders", "4", "--window", "8",
                                  "--count", "25000", "--printable", "--timeout-ms", "2000"},
                                 "", milliseconds(120000));
        auto values = figures(load.out);
        EXPECT_EQ(values["sent"], 100000);
        EXPECT_EQ(values["wrong"], 0);
        EXPECT_GE(values["answered"], 99000) << load.out;
        return load;
    }
};

TEST_F(ServiceUnderSystemd, JournalsEveryAnsweredDatagramUnderLoadAndAfterStop)
{
    const int port = lowest_server_port + 1;
    start_serving(port);
    expect_exchange(port, "hello");

    const outcome load = load_of_100000(port);
    ASSERT_EQ(load.status, 0) << load.out << load.err;
    auto values = figures(load.out);
    const long answered = static_cast<long>(values["answered"]);
    const long expected = answered + 1; // and the exchange's line

    // Lines reach the journal behind the answers; none may be missing, none may be extra.
    long lines = 0;
    EXPECT_TRUE(comes_true(
        [&] {
            lines = static_cast<long>(journal_records(unit(port)).size());
            return lines >= expected;
        },
        milliseconds(60000), systemd_pace));
    EXPECT_EQ(lines, expected) << "answered " << answered;
    EXPECT_EQ(property(unit(port), "SubState"), "running");

    expect_done(machine->inside({systemctl, "stop", unit(port)}, "", milliseconds(60000)));
    EXPECT_EQ(property(unit(port), "ActiveState"), "inactive");
    EXPECT_EQ(property(unit(port), "Result"), "success");
    const long after_stop = static_cast<long>(journal_records(unit(port)).size());
    EXPECT_EQ(after_stop, expected);
    const std::string whole =
        machine->inside({journalctl, "-b", "-o", "cat", "--no-pager"}, "", milliseconds(120000))
            .out;
    EXPECT_EQ(whole.find("Suppressed"), std::string::npos);
    std::cout << "service: " << load.out << "journal lines: " << lines << " while running, "
              << after_stop << " after stop, for " << answered
              << " answered datagrams and the exchange\n";
}

// The drop-in for a log faster than journald takes it: standard output appended to a file of the
// instance's own, errors still to the journal, where journalctl -u shows them. systemd opens
// the file before it sets up the unit's sandbox, so /var/log serves though the server sees it
// read-only; a folder of LogsDirectory= would be made only after that, too late for the file.
TEST_F(ServiceUnderSystemd, LogsEveryAnsweredDatagramToAFileThroughTheDropIn)
{
    expect_done(machine->inside({"/usr/bin/sh", "-c",
                                 "mkdir -p /etc/systemd/system/udp-echo-server@.service.d && cat > "
                                 "/etc/systemd/system/udp-echo-server@.service.d/log-file.conf"},
                                "[Service]\nStandardOutput=append:/var/log/udp-echo-server-%i.log\n"
                                "StandardError=journal\n"));
    expect_done(machine->inside({systemctl, "daemon-reload"}));
    const int port = 10005;
    const std::string path = "/var/log/udp-echo-server-" + std::to_string(port) + ".log";
    const auto file = [&] {
        return machine->inside({"/usr/bin/cat", path}, "", milliseconds(60000)).out;
    };
    expect_done(machine->inside({systemctl, "start", unit(port)}));
    const std::string opening = server_opening(port);
    ASSERT_TRUE(comes_true([&] { return file() == opening; }, patience, systemd_pace)) << file();

    const outcome client =
        run(staged("bin/client").string(), {"127.0.0.1", std::to_string(port)}, "hello\n");
    EXPECT_EQ(client.out, client_opening + echo_line("hello"));
    EXPECT_EQ(client.status, 0);
    const outcome load = load_of_100000(port);
    ASSERT_EQ(load.status, 0) << load.out << load.err;
    auto values = figures(load.out);
    const long expected = static_cast<long>(values["answered"]) + 1; // and the exchange's line

    long lines = 0;
    EXPECT_TRUE(comes_true(
        [&] {
            lines = static_cast<long>(records_among(file()).size());
            return lines >= expected;
        },
        milliseconds(60000), systemd_pace));
    EXPECT_EQ(lines, expected);
    expect_done(machine->inside({systemctl, "stop", unit(port)}, "", milliseconds(60000)));
    EXPECT_EQ(property(unit(port), "Result"), "success");
    const std::string written = file();
    log_reader log;
    log.feed(written);
    EXPECT_EQ(opening_of(log), opening) << written.substr(0, 200);
    ASSERT_FALSE(log.records.empty()) << written.substr(0, 200);
    EXPECT_EQ(log.records.front().text, "hello");
    EXPECT_EQ(static_cast<long>(log.count), expected);
    EXPECT_EQ(log.malformed, 0u) << log.malformed_lines.front();
    EXPECT_EQ(log.rest, "");
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), expected + 2);
    EXPECT_EQ(journal_records(unit(port)).size(), 0u);

    // Standard error still goes to the journal; the start itself fails.
    EXPECT_NE(machine->inside({systemctl, "start", unit("99999")}).status, 0);
    EXPECT_TRUE(comes_true(
        [&] {
            return journal(unit("99999")).find(port_range.substr(0, port_range.size() - 1)) !=
                   std::string::npos;
        },
        patience, systemd_pace))
        << journal(unit("99999"));
    std::cout << "file: " << load.out << "lines: " << lines << " while running, for "
              << values["answered"] << " answered datagrams and the exchange\n";
}

TEST_F(ServiceUnderSystemd, RunsAsADynamicUserWithoutCapabilitiesAndExposesAtMostOnePointFive)
{
    const int port = 10002;
    start_serving(port);
    const std::string pid = property(unit(port), "MainPID");
    ASSERT_NE(pid, "0");
    const std::string status = machine->inside({"/usr/bin/cat", "/proc/" + pid + "/status"}).out;
    std::string uid, owner;
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "Uid:") {
            std::string real, effective, saved, filesystem;
            words >> real >> effective >> saved >> filesystem;
            EXPECT_TRUE(real == effective && real == saved && real == filesystem) << line;
            uid = real;
        }
        for (const std::string capabilities :
             {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"}) {
            if (key == capabilities) {
                EXPECT_EQ(line, key + "\t0000000000000000");
            }
        }
        if (key == "NoNewPrivs:") {
            EXPECT_EQ(line, "NoNewPrivs:\t1");
        }
        if (key == "Seccomp:") {
            EXPECT_EQ(line, "Seccomp:\t2");
        }
    }
    ASSERT_FALSE(uid.empty()) << status;
    // systemd draws dynamic users from 61184..65519 and records each under /run/systemd.
    EXPECT_GE(std::stol(uid), 61184);
    EXPECT_LE(std::stol(uid), 65519);
    owner = machine->inside({"/usr/bin/readlink", "/run/systemd/dynamic-uid/direct:" + uid}).out;
    EXPECT_EQ(owner, "udp-echo-server\n");
    EXPECT_EQ(property(unit(port), "DynamicUser"), "yes");

    const outcome security =
        machine->inside({"/usr/bin/systemd-analyze", "security", "--no-pager", unit(port)}, "",
                        milliseconds(60000));
    const std::string lead = "Overall exposure level for " + unit(port) + ": ";
    const auto at = security.out.find(lead);
    ASSERT_NE(at, std::string::npos) << security.out << security.err;
    const std::string verdict = security.out.substr(at, security.out.find('\n', at) - at);
    std::cout << "running instance: " << verdict << "\n";
    EXPECT_LE(std::stod(verdict.substr(lead.size())), 1.5) << verdict;
    expect_exchange(port, "alive");
}

TEST_F(ServiceUnderSystemd, IsStartedAgainAfterSigkill)
{
    const int port = 10003;
    start_serving(port);
    expect_exchange(port, "before");
    const std::string first = property(unit(port), "MainPID");
    ASSERT_NE(first, "0");
    expect_done(machine->inside({"/usr/bin/kill", "-KILL", first}));
    const auto killed = clock_type::now();
    // RestartSec is 10 s.
    EXPECT_TRUE(comes_true([&] { return journal_count(unit(port), "Bind Complete on ") == 2; },
                           milliseconds(30000), systemd_pace))
        << journal(unit(port));
    const auto again = std::chrono::duration_cast<milliseconds>(clock_type::now() - killed);
    const std::string second = property(unit(port), "MainPID");
    EXPECT_NE(second, "0");
    EXPECT_NE(second, first);
    EXPECT_EQ(property(unit(port), "NRestarts"), "1");
    // Bound is not yet running: the unit's start-post step (the spread's hook) comes between.
    EXPECT_TRUE(comes_true([&] { return property(unit(port), "SubState") == "running"; },
                           milliseconds(10000), systemd_pace))
        << property(unit(port), "SubState");
    expect_exchange(port, "after");
    std::cout << "serving again " << again.count() << " ms after SIGKILL\n";
}

// The operator's start, then four automatic ones RestartSec apart, the fifth refused: failed after
// about 50 s, as docs/design.md says; 90 s bounds it on a busy machine.
TEST_F(ServiceUnderSystemd, InstanceThatCannotStartEndsFailedWithinAMinute)
{
    const std::vector<std::string> hopeless = {unit("99999"), unit("foo")};
    const auto started = clock_type::now();
    // The server tells systemd when it is bound, so a start that cannot bind fails at once.
    for (const auto& name : hopeless) {
        const outcome start = machine->inside({systemctl, "start", name});
        EXPECT_NE(start.status, 0) << name << " started: " << start.out << start.err;
    }
    const auto bound_left =
        std::chrono::duration_cast<milliseconds>(started + seconds(90) - clock_type::now());
    const bool failed = comes_true(
        [&] {
            for (const auto& name : hopeless)
                if (property(name, "ActiveState") != "failed")
                    return false;
            return true;
        },
        bound_left, systemd_pace);
    const auto took = std::chrono::duration_cast<milliseconds>(clock_type::now() - started);
    ASSERT_TRUE(failed) << "after " << took.count()
                        << " ms: " << property(hopeless[0], "ActiveState") << " "
                        << property(hopeless[1], "ActiveState");
    std::cout << "failed " << took.count() << " ms after the start\n";
    std::vector<std::string> restarts;
    for (const auto& name : hopeless) {
        const std::string refusal = port_range.substr(0, port_range.size() - 1);
        EXPECT_NE(journal(name).find(refusal), std::string::npos) << journal(name);
        restarts.push_back(property(name, "NRestarts"));
        std::cout << name << ": Result=" << property(name, "Result")
                  << " NRestarts=" << restarts.back() << "\n";
    }
    // And it stays so: no start after more than RestartSec.
    std::this_thread::sleep_for(seconds(12));
    for (std::size_t i = 0; i < hopeless.size(); ++i) {
        EXPECT_EQ(property(hopeless[i], "ActiveState"), "failed");
        EXPECT_EQ(property(hopeless[i], "NRestarts"), restarts[i]);
    }
}

TEST_F(ServiceUnderSystemd, ServesAPortOnceAnotherProgramThatHeldItForAWhileLetsGo)
{
    const int port = 10004;
    std::optional<peer> holder = open_peer("0.0.0.0", port);
    const auto held = clock_type::now();
    const outcome start = machine->inside({systemctl, "start", unit(port)});
    EXPECT_NE(start.status, 0) << "started on a held port: " << start.out << start.err;
    const std::string refused = "Error, Impossible to Bind Socket";
    // Refused at the start and at the first retry, 10 s later, while the port is held.
    EXPECT_TRUE(comes_true([&] { return journal_count(unit(port), refused) >= 2; },
                           milliseconds(30000), systemd_pace))
        << journal(unit(port));
    close_peer(*holder);
    holder.reset();
    const auto freed = std::chrono::duration_cast<milliseconds>(clock_type::now() - held);
    EXPECT_TRUE(comes_true([&] { return journal_count(unit(port), "Bind Complete on ") >= 1; },
                           milliseconds(30000), systemd_pace))
        << journal(unit(port));
    // Bound is not yet running: the unit's start-post step (the spread's hook) comes between.
    EXPECT_TRUE(comes_true([&] { return property(unit(port), "SubState") == "running"; },
                           milliseconds(10000), systemd_pace))
        << property(unit(port), "SubState");
    expect_exchange(port, "free");
    std::cout << "port held " << freed.count() << " ms; served after "
              << property(unit(port), "NRestarts") << " restarts\n";
}

// The README follows the log as udp-echo-server, the identifier journalctl -t selects; without one
// of its own the journal would name the program, server.
TEST_F(ServiceUnderSystemd, JournalsUnderTheIdentifierUdpEchoServer)
{
    const int port = 10009;
    start_serving(port);
    expect_exchange(port, "tagged");
    const auto tagged = [&] {
        return machine
            ->inside({journalctl, "-t", "udp-echo-server", "-o", "cat", "--no-pager"}, "",
                     milliseconds(120000))
            .out;
    };
    EXPECT_TRUE(comes_true([&] { return has_text(records_among(tagged()), "tagged"); }, patience,
                           systemd_pace))
        << tagged();
}

// systemctl start and restart return only once the server is bound, so a client run the moment
// they return is answered, not told "No server on that port". An operator may restart a healthy
// instance as often as they like: ten restarts in a row, more than the unit's limit of starts a
// minute, leave it running.
TEST_F(ServiceUnderSystemd, AnswersAClientTheMomentEachOfTenRestartsReturned)
{
    const std::string client = staged("bin/client").string();
    const int port = 10006;
    for (int round = 0; round <= 10; ++round) {
        const std::string verb = round == 0 ? "start" : "restart";
        SCOPED_TRACE("round " + std::to_string(round) + ": systemctl " + verb + " " + unit(port));
        const outcome start = machine->inside({systemctl, verb, unit(port)});
        const outcome exchange = run(client, {"127.0.0.1", std::to_string(port)}, "now\n");
        ASSERT_EQ(start.status, 0) << start.out << start.err;
        EXPECT_EQ(exchange.out, client_opening + echo_line("now")) << exchange.err;
        EXPECT_EQ(exchange.err, "");
        EXPECT_EQ(exchange.status, 0);
    }
    EXPECT_EQ(property(unit(port), "ActiveState"), "active");
    EXPECT_EQ(property(unit(port), "SubState"), "running");
}

// The support: where nspawn cannot boot, the wait ends as soon as nspawn has, and the reason given
// is nspawn's own words, those it writes run by itself, not a minute's wait for an empty one. A
// folder with no system in it is refused at once (and any user is refused as not root).
TEST(ServiceUnderSystemdContainer, EndsTheBootAtOnceWithNspawnsOwnWordsWhenItCannotBoot)
{
    if (nspawn_path.empty())
        SKIP_OR_FAIL_IN_CI("systemd-nspawn (systemd-container) is not installed");
    const scratch empty("udp-echo-no-system");
    const std::string name = "udp-echo-refused-" + std::to_string(getpid());
    const outcome alone =
        run(nspawn_path, container::arguments(name, empty.path), "", milliseconds(60000));
    ASSERT_GT(alone.status, 0) << alone.out << alone.err;
    std::string words = alone.out + alone.err;
    words.erase(words.find_last_not_of('\n') + 1);
    ASSERT_NE(words, "");

    const scratch_file log("nspawn.log");
    container machine(name, log.path, {}, empty.path);
    const auto started = clock_type::now();
    EXPECT_FALSE(machine.boot(milliseconds(60000)).has_value());
    const auto waited = std::chrono::duration_cast<milliseconds>(clock_type::now() - started);
    EXPECT_EQ(machine.refusal,
              words + " (systemd-nspawn ended with status " + std::to_string(alone.status) + ")");
    EXPECT_LT(waited, milliseconds(30000)) << "the boot waited on after nspawn had ended";
}

// The spread of port 10000 under the booted systemd, as docs/scaling.md sets it up: the container
// may change the rule set of its network, which is the test's own (CAP_NET_ADMIN), and a client
// host in a namespace of its own reaches it over a veth pair.
class ServiceUnderSystemdSpread : public ServiceUnderSystemd {
protected:
    static constexpr const char* service_address = "10.201.0.1";
    static constexpr const char* client_address = "10.201.0.2";
    static constexpr int sources = 200;
    std::string client_host;

    void SetUp() override
    {
        nspawn_options.push_back("--capability=CAP_NET_ADMIN");
        ServiceUnderSystemd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!fs::exists("/usr/sbin/nft"))
            SKIP_OR_FAIL_IN_CI("nft (nftables) is not installed");
        if (!fs::exists(staged("bin/udp-echo-spread")))
            SKIP_OR_FAIL_IN_CI("the spread's command was not built (libnftables-dev is missing)");
        const std::string name = "udp-echo-spread-client-" + std::to_string(getpid());
        const outcome made = run(IP_PATH, {"netns", "add", name});
        ASSERT_EQ(made.status, 0) << made.err;
        client_host = name;
        const std::string service = std::string(service_address) + "/24";
        const std::string client = std::string(client_address) + "/24";
        const std::vector<std::vector<std::string>> link = {
            {"link", "add", "to-client", "type", "veth", "peer", "name", "eth0", "netns", name},
            {"address", "add", service, "dev", "to-client"},
            {"link", "set", "to-client", "up"},
            {"-n", name, "address", "add", client, "dev", "eth0"},
            {"-n", name, "link", "set", "eth0", "up"},
            {"-n", name, "link", "set", "lo", "up"}};
        for (const auto& command : link) {
            const outcome done = run(IP_PATH, command);
            ASSERT_EQ(done.status, 0)
                << "ip " << command[0] << " " << command[1] << ": " << done.err;
        }
        // A client told that nothing is on port 10000 is told by ICMP, which the kernel sends a
        // host once a second after a burst of 6: in this network of the test's own, at once.
        {
            std::ofstream limit("/proc/sys/net/ipv4/icmp_ratelimit");
            limit << "0\n";
            ASSERT_TRUE(limit.flush()) << "cannot lift the ICMP rate limit of the test's network";
        }
        // The host's own rules, which its firewall service loads; and the spread's unit,
        // installed as the server's is.
        expect_done(machine->inside({"/usr/bin/sh", "-c", "cat > /etc/nftables.conf"}, host_rules));
        install_spread_units();
        expect_done(machine->inside({systemctl, "daemon-reload"}));
    }

    // The spread's unit and its drop-in for the firewall service, as an operator installs them.
    void install_spread_units() const
    {
        const fs::path units = fs::path(prefix) / unit_dir;
        expect_done(shell("cp '" + (units / spread_unit).string() +
                          "' /etc/systemd/system/ && mkdir -p "
                          "/etc/systemd/system/nftables.service.d && cp '" +
                          (units / "nftables.service.d" / "udp-echo-spread.conf").string() +
                          "' /etc/systemd/system/nftables.service.d/"));
    }

    static constexpr const char* spread_unit = "udp-echo-spread.service";
    // The instance that serves a port, where its name is not the port's plain text.
    std::map<int, std::string> unit_of_port;
    static constexpr const char* host_rules =
        "#!/usr/sbin/nft -f\n\nflush ruleset\n\ntable inet filter {\n"
        "\tchain input {\n\t\ttype filter hook input priority filter;\n\t}\n}\n";

    void TearDown() override
    {
        ServiceUnderSystemd::TearDown();
        if (!client_host.empty()) {
            EXPECT_EQ(run(IP_PATH, {"netns", "delete", client_host}).status, 0);
        }
    }

    // A shell command in the container, as an operator types it.
    outcome shell(const std::string& command) const
    {
        return machine->inside({"/usr/bin/sh", "-c", command}, "", milliseconds(60000));
    }

    // The commands of the block that follows the marker in docs/scaling.md, run in the container
    // as its operator would, sudo and all.
    outcome run_documented(const std::string& marker) const
    {
        const std::string doc = read_file(scaling_doc);
        const auto at = doc.find(marker);
        if (at == std::string::npos) {
            ADD_FAILURE() << marker << " is not in " << scaling_doc;
            return {};
        }
        const auto open = doc.find("```sh\n", at);
        if (open == std::string::npos) {
            ADD_FAILURE() << "no commands after " << marker;
            return {};
        }
        const auto end = doc.find("\n```", open);
        const std::string commands = doc.substr(open + 6, end - open - 5);
        const outcome done = shell("set -e; sudo() { \"$@\"; }; PATH='" +
                                   (fs::path(prefix) / "bin").string() + "':$PATH\n" + commands);
        EXPECT_EQ(done.status, 0) << "the commands after " << marker << ":\n"
                                  << commands << done.out << done.err;
        return done;
    }

    std::string spread_command() const
    {
        return "'" + (fs::path(prefix) / "bin" / "udp-echo-spread").string() + "'";
    }

    // One datagram from each of the sources on the client host (ports from 41000), each sent
    // again every 100 ms until answered or the limit has passed since the call; returns the
    // instance that journaled each source's payload, 0 for one not answered.
    std::vector<int> servers_of_sources(const std::string& tag, int instances,
                                        milliseconds limit = milliseconds(3000))
    {
        const auto until = clock_type::now() + limit;
        std::vector<bool> answered(sources);
        std::exception_ptr failure;
        std::thread client([&] {
            try {
                const int ns = open(("/run/netns/" + client_host).c_str(), O_RDONLY | O_CLOEXEC);
                if (ns == -1 || setns(ns, CLONE_NEWNET) != 0)
                    throw std::runtime_error("cannot enter the client host");
                close(ns);
                std::vector<peer> sockets;
                for (int i = 0; i < sources; ++i)
                    sockets.push_back(open_peer(client_address, 41000 + i));
                while (clock_type::now() < until &&
                       std::count(answered.begin(), answered.end(), false) > 0) {
                    for (std::size_t i = 0; i < sockets.size(); ++i)
                        if (!answered[i])
                            send_to(sockets[i], tag + "-" + std::to_string(i), 10000,
                                    service_address);
                    const auto round_end = clock_type::now() + milliseconds(100);
                    for (std::size_t i = 0; i < sockets.size(); ++i)
                        while (!answered[i]) {
                            const auto left = std::chrono::duration_cast<milliseconds>(
                                round_end - clock_type::now());
                            const auto answer =
                                receive_from(sockets[i], std::max(left, milliseconds(0)));
                            if (!answer)
                                break;
                            answered[i] = answer->payload == tag + "-" + std::to_string(i);
                        }
                }
            } catch (...) {
                failure = std::current_exception();
            }
        });
        client.join();
        if (failure)
            std::rethrow_exception(failure);
        const long expected = std::count(answered.begin(), answered.end(), true);
        std::vector<int> found(sources, 0);
        comes_true(
            [&] {
                long seen = 0;
                for (int port = 10001; port < 10001 + instances; ++port) {
                    const std::string lead = tag + "-";
                    const auto named = unit_of_port.find(port);
                    const std::string name =
                        named != unit_of_port.end() ? named->second : unit(port);
                    for (const log_record& record : journal_records(name)) {
                        if (record.text.rfind(lead, 0) != 0)
                            continue;
                        const auto index =
                            static_cast<std::size_t>(std::stoi(record.text.substr(lead.size())));
                        if (index < found.size() && answered[index] && found[index] == 0) {
                            found[index] = port;
                            ++seen;
                        }
                    }
                }
                return seen >= expected;
            },
            patience, systemd_pace);
        for (std::size_t i = 0; i < found.size(); ++i)
            if (!answered[i])
                found[i] = 0;
        return found;
    }

    // Every source answered, none by the instance gone, each of the others' on the instance it
    // was on before.
    static void expect_moved_from(const std::vector<int>& before, const std::vector<int>& now,
                                  int gone, int instances)
    {
        std::set<int> taken_by;
        for (std::size_t i = 0; i < now.size(); ++i) {
            SCOPED_TRACE("source port " + std::to_string(41000 + i));
            ASSERT_NE(now[i], 0) << "not answered within 1 s of " << gone << "'s end";
            EXPECT_NE(now[i], gone);
            if (before[i] != gone)
                EXPECT_EQ(now[i], before[i]) << "a source of an instance that stayed moved";
            else
                taken_by.insert(now[i]);
        }
        if (instances > 2) {
            EXPECT_GT(taken_by.size(), 1u) << "the sources of " << gone << " went to one instance";
        }
    }
};

// The count as the docs change it: set up for it (from the default of four, for eight), and
// the instances started.
struct spread_count {
    const char* name;
    int instances;
    int first; // the count set up and started first
};

void PrintTo(const spread_count& row, std::ostream* out)
{
    *out << row.name;
}

class ServiceUnderSystemdSpreadCount : public ServiceUnderSystemdSpread,
                                       public testing::WithParamInterface<spread_count> {};

TEST_P(ServiceUnderSystemdSpreadCount, FollowsItsInstancesAsTheyStopAreKilledAndComeBack)
{
    const int instances = GetParam().instances;
    const auto set_up = [&](int count, int from) {
        expect_done(shell(spread_command() + " setup --servers " + std::to_string(count)));
        std::string units;
        for (int port = from; port < 10001 + count; ++port)
            units += " " + unit(port);
        expect_done(shell("systemctl enable --now" + units));
    };
    set_up(GetParam().first, 10001);
    if (GetParam().first != instances)
        set_up(instances, 10001 + GetParam().first);

    const std::vector<int> before = servers_of_sources("in", instances);
    std::set<int> used(before.begin(), before.end());
    ASSERT_EQ(used.count(0), 0u) << "sources unanswered with every instance running";
    ASSERT_EQ(used.size(), static_cast<std::size_t>(instances)) << "an instance met no source";

    const int stopped = 10002;
    expect_done(machine->inside({systemctl, "stop", unit(stopped)}));
    expect_moved_from(before, servers_of_sources("stopped", instances, milliseconds(1000)), stopped,
                      instances);
    expect_done(machine->inside({systemctl, "start", unit(stopped)}));
    EXPECT_EQ(servers_of_sources("started", instances), before) << "not back after a start";

    const int killed = 10001;
    const std::string pid = property(unit(killed), "MainPID");
    ASSERT_NE(pid, "0");
    expect_done(machine->inside({"/usr/bin/kill", "-KILL", pid}));
    expect_moved_from(before, servers_of_sources("killed", instances, milliseconds(1000)), killed,
                      instances);
    // RestartSec is 10 s.
    ASSERT_TRUE(comes_true(
        [&] {
            return property(unit(killed), "NRestarts") == "1" &&
                   property(unit(killed), "SubState") == "running";
        },
        milliseconds(30000), systemd_pace))
        << journal(unit(killed));
    EXPECT_EQ(servers_of_sources("restarted", instances), before) << "not back after a restart";

    std::string units;
    for (int port = 10001; port < 10001 + instances; ++port)
        units += " " + unit(port);
    expect_done(shell("systemctl stop" + units));
    const outcome none = run_with(staged("bin/client").string(), {service_address, "10000"},
                                  through({IP_PATH, "netns", "exec", client_host}), "none\n");
    EXPECT_EQ(none.err, no_server_on_port);
    EXPECT_EQ(none.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Counts, ServiceUnderSystemdSpreadCount,
                         testing::Values(spread_count{"Two", 2, 2}, spread_count{"Four", 4, 4},
                                         spread_count{"EightAfterFour", 8, 4}),
                         [](const testing::TestParamInfo<spread_count>& row) {
                             return std::string(row.param.name);
                         });

// The host's firewall service keeps the spread: after each start, restart and reload of
// nftables.service, whose file flushes the ruleset, every source is answered again within 1 s,
// by the server it had, with no command by hand. A stop leaves no rules, the spread's unit
// inactive and the instances running; a client of port 10000 then hears that nothing is there.
TEST_F(ServiceUnderSystemdSpread, KeptByTheFirewallServiceThroughItsStartRestartReloadAndStop)
{
    run_documented("**Setting it up.**");
    const std::vector<int> before = servers_of_sources("set-up", 4);
    ASSERT_EQ(std::set<int>(before.begin(), before.end()),
              std::set<int>({10001, 10002, 10003, 10004}))
        << "not every source answered, or not by all four, once set up";

    const auto stopped = [&] {
        expect_done(shell("systemctl stop nftables.service"));
        EXPECT_EQ(property(spread_unit, "ActiveState"), "inactive");
        for (int port = 10001; port <= 10004; ++port)
            EXPECT_EQ(property(unit(port), "ActiveState"), "active") << port;
        EXPECT_EQ(machine->inside({"/usr/sbin/nft", "list", "ruleset"}).out, "");
        const outcome none = run_with(staged("bin/client").string(), {service_address, "10000"},
                                      through({IP_PATH, "netns", "exec", client_host}), "none\n");
        EXPECT_EQ(none.err, no_server_on_port) << none.out << "status " << none.status;
    };
    struct step {
        const char* name;
        std::function<void()> before; // what the host is brought to first
        const char* command;
    };
    const step steps[] = {
        {"restart", [] {}, "systemctl restart nftables.service"},
        {"reload", [] {}, "systemctl reload nftables.service"},
        // Back to back: the reload comes while anything the restart started may still run.
        {"restart, then reload at once", [] {},
         "systemctl restart nftables.service && systemctl reload nftables.service"},
        {"stop, then start", stopped, "systemctl start nftables.service"},
        // The firewall stopped and the spread loaded by hand: the start's flush takes it away.
        {"start over a spread set up by hand",
         [&] {
             stopped();
             expect_done(shell(spread_command() + " setup"));
             EXPECT_EQ(servers_of_sources("by-hand", 4), before) << "not served once set up";
         },
         "systemctl start nftables.service"},
    };
    int round = 0;
    for (const step& each : steps) {
        SCOPED_TRACE(each.name);
        each.before();
        // The spread is loaded by the firewall's own steps, so it is there as the command returns.
        const outcome done = shell(std::string(each.command) +
                                   " && /usr/sbin/nft list table ip udp_echo_spread >/dev/null");
        EXPECT_EQ(done.status, 0) << "no spread loaded as " << each.command << " returned\n"
                                  << done.out << done.err << "the firewall service's journal:\n"
                                  << journal("nftables.service") << "the spread's:\n"
                                  << journal(spread_unit);
        const std::string tag = "round" + std::to_string(++round);
        EXPECT_EQ(servers_of_sources(tag, 4, milliseconds(1000)), before)
            << "not every source answered by its server within 1 s of " << each.command << "\n"
            << journal(spread_unit);
        // Its unit's own start, which follows the firewall's, may still be running as it returns.
        EXPECT_TRUE(comes_true([&] { return property(spread_unit, "ActiveState") == "active"; },
                               milliseconds(1000), systemd_pace))
            << property(spread_unit, "ActiveState");
    }
    EXPECT_EQ(machine->inside({"/usr/bin/cat", "/etc/nftables.conf"}).out, host_rules);
}

// An instance named by another text of its port (the server reads "010002" as 10002, as the
// spread's hooks must): it joins with its slots, and its stop gives them back to the others.
TEST_F(ServiceUnderSystemdSpread, TakesAndGivesBackTheSlotsOfAnInstanceNamedByAnotherTextOfItsPort)
{
    expect_done(shell(spread_command() + " setup --servers 4"));
    const std::string odd = unit("010002");
    unit_of_port[10002] = odd;
    expect_done(shell("systemctl start " + unit(10001) + " " + odd + " " + unit(10003) + " " +
                      unit(10004)));
    const std::vector<int> before = servers_of_sources("in", 4);
    ASSERT_EQ(std::set<int>(before.begin(), before.end()),
              std::set<int>({10001, 10002, 10003, 10004}))
        << "not every source answered, or not by all four with " << odd << "\n"
        << journal(odd);
    expect_done(machine->inside({systemctl, "stop", odd}));
    expect_moved_from(before, servers_of_sources("out", 4, milliseconds(1000)), 10002, 4);
    EXPECT_EQ(journal(odd).find("udp-echo-spread:"), std::string::npos)
        << "the hooks said they did not change the spread:\n"
        << journal(odd);
}

// The hooks never fail nor hold an instance: with the lock not to be had (a folder at its path,
// or held by another for longer than a hook waits), the instance starts and stops as without
// them, and its journal says why the spread was not changed.
TEST_F(ServiceUnderSystemdSpread, StartsAndStopsAnInstanceWhateverGoesWrongInTheHooks)
{
    expect_done(shell(spread_command() + " setup --servers 4"));
    const struct {
        const char* name;
        const char* fault; // a shell command that makes the lock impossible to have
        const char* mended;
    } cases[] = {
        {"a folder at the lock's path",
         "rm -f /run/udp-echo-spread.lock && mkdir /run/udp-echo-spread.lock",
         "rmdir /run/udp-echo-spread.lock"},
        {"the lock held by another",
         "sh -c 'exec 9>>/run/udp-echo-spread.lock && flock 9 && : > /run/held && "
         "exec sleep 60' >/dev/null 2>&1 & echo $! > /run/holder; "
         "for i in $(seq 100); do [ -e /run/held ] && exit 0; sleep 0.05; done; exit 1",
         "kill $(cat /run/holder)"},
    };
    int port = 10001;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        expect_done(shell(each.fault));
        const std::string name = unit(port);
        const auto started = clock_type::now();
        expect_done(machine->inside({systemctl, "start", name}));
        // Out of the spread, whose rules refuse its own port to a client: bound, and running.
        EXPECT_EQ(property(name, "SubState"), "running");
        EXPECT_EQ(journal_count(name, "Bind Complete on "), 1) << journal(name);
        expect_done(machine->inside({systemctl, "stop", name}));
        const auto took = std::chrono::duration_cast<milliseconds>(clock_type::now() - started);
        EXPECT_EQ(property(name, "ActiveState"), "inactive");
        EXPECT_EQ(property(name, "Result"), "success");
        const std::string said = journal(name);
        for (const std::string verb : {"join", "leave"}) {
            EXPECT_NE(said.find("udp-echo-spread: " + verb + " " + std::to_string(port) +
                                ": the spread was not changed"),
                      std::string::npos)
                << said;
        }
        expect_done(shell(each.mended));
        std::cout << each.name << ": started and stopped in " << took.count() << " ms\n";
        ++port;
    }
}

// A damaged host copy is refused, by setup and by the spread's unit, with the file and the line
// named; the loaded spread, and the copy itself, are left as they were.
TEST_F(ServiceUnderSystemdSpread, RefusesEachDamagedHostCopyAndLeavesTheLoadedSpreadAsItWas)
{
    run_documented("**Setting it up.**");
    const std::vector<int> before = servers_of_sources("set-up", 4);
    ASSERT_EQ(std::set<int>(before.begin(), before.end()),
              std::set<int>({10001, 10002, 10003, 10004}));
    const std::string copy = "/etc/udp-echo/spread.nft";
    expect_done(shell("cp " + copy + " /run/good-copy.nft"));
    const struct {
        const char* name;
        const char* damage; // a shell command on $copy
        const char* line;   // the line named, or "" where the whole file is at fault
    } cases[] = {
        {"its count line lost", "sed -i '/^# servers:/d' \"$copy\"", ""},
        {"a second seed", "sed -i '/^# seed:/p' \"$copy\"", ", line 5:"},
        {"empty", ": > \"$copy\"", ""},
        {"a folder at its path", "rm \"$copy\" && mkdir \"$copy\"", ""},
    };
    int round = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        expect_done(shell("copy=" + copy + "; " + each.damage));
        const std::string damaged = shell("ls -ld " + copy + " && cat " + copy).out;
        const outcome refused = shell(spread_command() + " setup");
        EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
        EXPECT_EQ(refused.err.rfind("udp-echo-spread: " + copy, 0), 0u) << refused.err;
        EXPECT_NE(refused.err.find(each.line), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out, "");
        const outcome reload = shell("systemctl reload " + std::string(spread_unit));
        EXPECT_NE(reload.status, 0) << "the unit took the damaged copy";
        EXPECT_NE(journal(spread_unit).find(refused.err.substr(0, refused.err.size() - 1)),
                  std::string::npos)
            << "the journal does not say why:\n"
            << journal(spread_unit);
        EXPECT_EQ(shell("ls -ld " + copy + " && cat " + copy).out, damaged)
            << "the copy was changed";
        EXPECT_EQ(servers_of_sources("damaged" + std::to_string(++round), 4, milliseconds(1000)),
                  before)
            << "the loaded spread was changed";
        expect_done(shell("rm -rf " + copy + " && cp /run/good-copy.nft " + copy));
    }
}

// Two set-ups at once with different counts, the instances of both running: each round ends with
// one count wholly loaded, the one the host copy holds, every source answered by the servers of
// that count and no other.
TEST_F(ServiceUnderSystemdSpread, EndsTwoSetUpsAtOnceWithOneCountWhollyLoaded)
{
    expect_done(shell(spread_command() + " setup --servers 4"));
    expect_done(shell("systemctl start " + unit(10001) + " " + unit(10002) + " " + unit(10003) +
                      " " + unit(10004)));
    const std::string both = spread_command() + " setup --servers 2 >/dev/null & " +
                             spread_command() + " setup --servers 4 >/dev/null & wait";
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const outcome ran =
            shell("(" + both + ") 2>&1; sed -n 's/^# servers: //p' /etc/udp-echo/spread.nft");
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        std::string kept = ran.out;
        ASSERT_TRUE(kept == "2\n" || kept == "4\n") << "the host copy holds: " << ran.out;
        const int count = std::stoi(kept);
        const std::vector<int> served = servers_of_sources("round" + std::to_string(round), 4);
        std::set<int> expected;
        for (int port = 10001; port <= 10000 + count; ++port)
            expected.insert(port);
        ASSERT_EQ(std::set<int>(served.begin(), served.end()), expected)
            << "not every source answered, or by the servers of another count than the host "
               "copy's "
            << count << ": " << testing::PrintToString(served);
    }
}

// The lock is held from a set-up's first read: a set-up that waits for it, while another holds
// it and changes the count, reads the host copy only once it has the lock, so it keeps the count
// the other wrote, and loads that. (The other is run under a lock of its own, standing for the
// holder's work.)
TEST_F(ServiceUnderSystemdSpread, ReadsTheHostCopyOnlyOnceItHoldsTheLock)
{
    expect_done(shell(spread_command() + " setup --servers 4"));
    expect_done(shell("systemctl start " + unit(10001) + " " + unit(10002) + " " + unit(10003) +
                      " " + unit(10004)));
    SCOPED_TRACE("the lock held");
    expect_done(shell("sh -c 'exec 9>>/run/udp-echo-spread.lock && flock 9 && : > /run/held && "
                      "exec sleep 60' >/dev/null 2>&1 & echo $! > /run/holder; "
                      "for i in $(seq 100); do [ -e /run/held ] && exit 0; sleep 0.05; done; "
                      "exit 1"));
    expect_done(shell(spread_command() + " setup > /run/waiter.out 2>&1 & echo $! > /run/waiter"));
    SCOPED_TRACE("a set-up waiting for it");
    // Asleep in flock, as /proc/PID/syscall names the call it waits in (/proc/locks is empty in
    // the container).
    expect_done(
        shell("for i in $(seq 100); do read -r call rest < /proc/$(cat /run/waiter)/syscall "
              "&& [ \"$call\" = " +
              std::to_string(SYS_flock) +
              " ] && exit 0; "
              "sleep 0.05; done; "
              "cat /proc/$(cat /run/waiter)/syscall /run/waiter.out; exit 1"));
    SCOPED_TRACE("the count changed by the holder");
    expect_done(shell("UDP_ECHO_SPREAD_LOCK=/run/other.lock " + spread_command() +
                      " setup --servers 2 >/dev/null"));
    SCOPED_TRACE("the lock let go, and the waiter's end");
    expect_done(shell("kill $(cat /run/holder)"));
    expect_done(shell("for i in $(seq 200); do [ -d /proc/$(cat /run/waiter) ] || exit 0; "
                      "sleep 0.05; done; cat /run/waiter.out; exit 1"));
    const std::string said = shell("cat /run/waiter.out").out;
    EXPECT_EQ(said.rfind("udp-echo-spread: loaded 2 servers", 0), 0u) << said;
    EXPECT_EQ(shell("sed -n 's/^# servers: //p' /etc/udp-echo/spread.nft").out, "2\n");
    const std::vector<int> served = servers_of_sources("kept", 4);
    EXPECT_EQ(std::set<int>(served.begin(), served.end()), std::set<int>({10001, 10002}))
        << testing::PrintToString(served);
}

// A host the spread is set up on, and lives through: its /etc a folder of the test's own, kept
// over a reboot of the container (with --volatile=yes alone, each boot would start with an empty
// one), and the install a copy the test may install over, as an upgrade does.
class ServiceUnderSystemdSpreadHost : public ServiceUnderSystemdSpread {
protected:
    scratch etc{"udp-echo-etc"};
    scratch installs{"udp-echo-installs"};
    fs::path installed = installs.path / "installed"; // bound at the prefix, writable
    static constexpr const char* new_install = "/run/udp-echo-new-install";
    static constexpr const char* older = "# The install before this one.\n";

    void SetUp() override
    {
        SKIP_UNLESS_ROOT("booting a container needs root");
        fs::permissions(etc.path, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
        const outcome copied = run("/usr/bin/cp", {"-a", staged("").string(), installed.string()});
        ASSERT_EQ(copied.status, 0) << copied.err;
        // The install before differs from the new one in its units, as a new version's do.
        for (const char* name : {"udp-echo-server@.service", spread_unit}) {
            std::ofstream unit_file(installed / unit_dir / name, std::ios::app);
            unit_file << older;
            ASSERT_TRUE(unit_file.flush());
        }
        nspawn_options = {"--bind=" + etc.path.string() + ":/etc",
                          "--bind=" + installed.string() + ":" + prefix,
                          "--bind-ro=" + staged("").string() + ":" + new_install};
        ServiceUnderSystemdSpread::SetUp();
    }

    // Every unit file systemd knows and whether it is enabled, and the firewall's own state.
    std::string units_and_rules() const
    {
        return machine->inside({systemctl, "list-unit-files", "--no-pager", "--no-legend"}).out +
               machine->inside({"/usr/bin/ls", "-R", "/etc/systemd/system"}).out +
               read_file(etc.path / "nftables.conf");
    }

    // The container reboots itself; nspawn then ends, and this machine boots the same /etc again
    // in the same network. A fresh kernel has no rules: that network's ruleset is emptied between.
    void reboot()
    {
        const outcome asked = machine->inside({systemctl, "reboot"});
        EXPECT_EQ(asked.status, 0) << asked.out << asked.err;
        const std::optional<int> ended = machine->ended_within(milliseconds(60000));
        ASSERT_TRUE(ended.has_value()) << "the container did not end its reboot within 60 s";
        ASSERT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 133)
            << "nspawn ended with " << *ended << ", not as a reboot (133)";
        const outcome flushed = run("/usr/sbin/nft", {"flush", "ruleset"});
        ASSERT_EQ(flushed.status, 0) << flushed.err;
        const std::string name = "udp-echo-test-" + std::to_string(getpid()) + "-again";
        std::vector<std::string> options = nspawn_options;
        machine.emplace(name, log_path, options);
        const auto booted = machine->boot(milliseconds(60000));
        ASSERT_TRUE(booted.has_value()) << "the container did not boot again within 60 s:\n"
                                        << read_file(log_path);
        std::cout << "container booted again in " << booted->count() << " ms\n";
    }

    // The unit's journal without the server's records: what systemd and the hooks said.
    std::string unit_messages(const std::string& name) const
    {
        std::istringstream lines(journal(name));
        std::string said;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Received: ", 0) != 0)
                said += line + "\n";
        return said;
    }

    std::vector<std::string> instances(int count) const
    {
        std::vector<std::string> names;
        for (int port = 10001; port < 10001 + count; ++port)
            names.push_back(unit(port));
        return names;
    }
};

// docs/scaling.md's steps, each from its own block: set up, a drop-in, a reboot, the count changed
// and changed back, an upgrade over the running instances, the install hidden and the host's
// rules loaded without it, and the removal. The host's firewall service was off before the
// set-up; after the removal every unit is enabled or not as before, and nftables.conf is as it was.
TEST_F(ServiceUnderSystemdSpreadHost, SetUpRebootedCountChangedUpgradedAndRemovedAsTheDocsSay)
{
    // A first boot enables what the presets name, the firewall service too: this host had it off.
    expect_done(machine->inside({systemctl, "disable", "nftables.service"}));
    const std::string before = units_and_rules();
    ASSERT_EQ(property("nftables.service", "UnitFileState"), "disabled");
    run_documented("**Setting it up.**");
    run_documented("a drop-in per instance does it:");
    const std::vector<int> served = servers_of_sources("set-up", 4);
    ASSERT_EQ(std::set<int>(served.begin(), served.end()),
              std::set<int>({10001, 10002, 10003, 10004}))
        << "not every source answered, or not by all four, once set up";

    reboot();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(property(spread_unit, "ActiveState"), "active") << journal(spread_unit);
    EXPECT_EQ(servers_of_sources("booted", 4), served) << "not on their servers after a reboot";
    EXPECT_EQ(property(unit(10001), "CPUAffinity"), "1") << "the drop-in lost at the reboot";

    run_documented("To go from four to eight:");
    const std::vector<int> eight = servers_of_sources("eight", 8);
    EXPECT_EQ(std::set<int>(eight.begin(), eight.end()).size(), 8u)
        << "not every source answered, or not by all eight: " << testing::PrintToString(eight);
    run_documented("and back to four:");
    EXPECT_EQ(servers_of_sources("four", 4), served) << "not back on their servers at four";

    // The new install over the old, with the instances running: the files replaced as cmake
    // --install replaces them, and the units as the fixture installs them.
    const outcome put = shell("cp -a --remove-destination '" + std::string(new_install) + "'/. '" +
                              prefix + "'/ && cp '" + (fs::path(prefix) / unit_dir).string() +
                              "'/*.service /etc/systemd/system/");
    ASSERT_EQ(put.status, 0) << put.out << put.err;
    install_spread_units();
    ASSERT_EQ(property(unit(10001), "NeedDaemonReload"), "yes");
    const outcome upgraded = run_documented("**Upgrading.**");
    EXPECT_EQ(upgraded.err.find("changed on disk"), std::string::npos) << upgraded.err;
    if (upgraded.status != 0)
        for (const std::string& name : instances(4))
            std::cout << name << ", its manager's and hooks' lines:\n" << unit_messages(name);
    for (const std::string& name : instances(4)) {
        SCOPED_TRACE(name);
        EXPECT_EQ(property(name, "NeedDaemonReload"), "no");
        const std::string pid = property(name, "MainPID");
        EXPECT_EQ(machine->inside({"/usr/bin/readlink", "/proc/" + pid + "/exe"}).out,
                  (fs::path(prefix) / "bin" / "server").string() + "\n")
            << "not running the new server";
    }
    EXPECT_EQ(property(spread_unit, "NeedDaemonReload"), "no");
    EXPECT_EQ(servers_of_sources("upgraded", 4), served)
        << "not on their servers after the upgrade";

    // The install removed (hidden under an empty folder): the host's rules still load, alone.
    expect_done(machine->inside({"/usr/bin/mount", "-t", "tmpfs", "tmpfs", prefix}));
    const outcome restarted = machine->inside({systemctl, "restart", "nftables.service"});
    EXPECT_EQ(restarted.status, 0)
        << "the host's rules without the install: " << restarted.out << restarted.err;
    EXPECT_EQ(machine->inside({"/usr/sbin/nft", "list", "tables"}).out, "table inet filter\n");
    expect_done(machine->inside({"/usr/bin/umount", prefix}));

    run_documented("**Removing the spread.**");
    expect_done(machine->inside({systemctl, "restart", "nftables.service"}));
    EXPECT_EQ(machine->inside({"/usr/sbin/nft", "list", "tables"}).out, "table inet filter\n");
    EXPECT_EQ(units_and_rules(), before) << "the host's units or rules not as before the set-up";
    EXPECT_EQ(read_file(etc.path / "nftables.conf"), host_rules);
    const outcome left = shell("ls -d /etc/udp-echo /etc/systemd/system/udp-echo-server@1*.d "
                               "/etc/systemd/system/*/udp-echo-server@1000*.service 2>/dev/null");
    EXPECT_EQ(left.out, "") << "left behind by the removal";
}

} // namespace
