#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nftables/libnftables.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "changes.h"
#include "fail.h"
#include "host_copy.h"
#include "nft_json.h"
#include "port_text.h"
#include "slots.h"

extern char** environ;
// The rule set's source, udp-echo-spread.nft, as the configure wrote it into spread_rules.cpp.
extern const char spread_rules[];

namespace {

constexpr const char* default_copy = "/etc/udp-echo/spread.nft";
constexpr const char* default_lock = "/run/udp-echo-spread.lock";
constexpr int default_count = 4;
constexpr unsigned setup_wait = 10;
constexpr unsigned hook_wait = 5;

constexpr const char* usage =
    "Usage: udp-echo-spread setup [--servers N] [--file PATH] | join PORT | leave PORT\n";
constexpr const char* description =
    "Spreads UDP port %d of this host over the echo servers on ports %d and up\n"
    "(udp-echo-spread(1)). setup writes the host's copy of the rule set, by default\n"
    "%s, with its count (%d to %d, %d at first) and seed, loads it\n"
    "and puts each running instance in; join and leave, the hooks of an instance's\n"
    "unit, put its port in or take it out, and exit 0 whatever happens.\n";

// --help and --version, each only as the one argument, as the server and the client take them;
// the spread's verbs are not operands that the programs' table of its command line could read.
bool answer_standard_option(const char* argument)
{
    if (strcmp(argument, "--help") == 0) {
        (void)fputs(usage, stdout);
        (void)printf(description, spread_port, first_server_port, default_copy, fewest_servers,
                     most_servers, default_count);
        flush_or_fail("Could not print the help\n");
        return true;
    }
    if (strcmp(argument, "--version") == 0) {
        (void)puts("udp-echo-spread " ECHO_VERSION);
        flush_or_fail("Could not print the version\n");
        return true;
    }
    return false;
}

preferences orders;
slot_table before;
slot_table after;

void on_alarm(int) {}

struct lock_taken {
    int fd;
    const char* path;
    const char* problem; // when fd is -1
};

// The one lock of every command, held from its first read to its last write, at the path the
// environment names (so that a test run has one of its own) or the host's.
lock_taken take_lock(unsigned seconds)
{
    const char* named = getenv("UDP_ECHO_SPREAD_LOCK");
    const char* path = named != nullptr && *named != '\0' ? named : default_lock;
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd == -1)
        return {-1, path, "cannot be opened"};
    // A blocking wait that the alarm ends: a waiter is then seen as one in /proc/locks.
    struct sigaction action {};
    action.sa_handler = on_alarm;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(SIGALRM, &action, nullptr);
    (void)alarm(seconds);
    const int locked = flock(fd, LOCK_EX);
    const int error = errno;
    (void)alarm(0);
    if (locked != 0) {
        (void)close(fd);
        return {-1, path, error == EINTR ? "was not had in time" : "cannot be taken"};
    }
    return {fd, path, nullptr};
}

struct nft_result {
    bool done;
    std::string out;
    std::string err; // its first line
};

nft_result run_nft(nft_ctx* nft, const std::string& commands, bool json)
{
    nft_ctx_output_set_flags(nft, json ? NFT_CTX_OUTPUT_JSON : 0);
    const bool done = nft_run_cmd_from_buffer(nft, commands.c_str()) == 0;
    std::string out = nft_ctx_get_output_buffer(nft);
    std::string err = nft_ctx_get_error_buffer(nft);
    const std::size_t end = err.find('\n');
    if (end != std::string::npos)
        err.resize(end);
    return {done, std::move(out), std::move(err)};
}

nft_ctx* open_nft()
{
    nft_ctx* nft = nft_ctx_new(NFT_CTX_DEFAULT);
    if (nft != nullptr && (nft_ctx_buffer_output(nft) != 0 || nft_ctx_buffer_error(nft) != 0)) {
        nft_ctx_free(nft);
        return nullptr;
    }
    return nft;
}

// The spread as loaded now: whether there is one, its count, the servers in it and its seed; or
// why it could not be read.
struct loaded_spread {
    bool present;
    int count;
    server_set up;
    std::uint32_t seed;
    std::string problem;
};

loaded_spread read_loaded(nft_ctx* nft)
{
    loaded_spread spread{};
    const nft_result chains = run_nft(nft, "list chains ip", true);
    if (!chains.done)
        return {false, 0, 0, 0, "nft could not list the chains: " + chains.err};
    if (!names_spread_table(chains.out))
        return spread;
    spread.present = true;
    const nft_result servers = run_nft(nft, "list set ip udp_echo_spread servers", true);
    server_set ports = 0;
    if (!servers.done || !read_set_ports(servers.out, ports, spread.count) || spread.count < 1 ||
        ports != all_of(spread.count))
        return {true, 0, 0, 0, "the loaded table's servers are not a spread's: run setup"};
    const nft_result up = run_nft(nft, "list set ip udp_echo_spread up", true);
    int highest = 0;
    if (!up.done || !read_set_ports(up.out, spread.up, highest) || highest > spread.count)
        return {true, 0, 0, 0, "the loaded table's record of servers in is damaged: run setup"};
    const nft_result hash = run_nft(nft, "list set ip udp_echo_spread hash", true);
    long long modulus = 0;
    if (!hash.done || !read_hash(hash.out, spread.seed, modulus) || modulus != slot_count)
        return {true, 0, 0, 0,
                "the loaded table is not this version's (another count of slots): run setup"};
    return spread;
}

// The change a hook makes, with nft open; what went wrong, or nothing.
std::string change_spread(nft_ctx* nft, bool join, int port)
{
    const loaded_spread spread = read_loaded(nft);
    if (!spread.problem.empty())
        return spread.problem;
    const int server = port - first_server_port;
    if (!spread.present || server >= spread.count)
        return {};
    const server_set bit = server_set{1} << server;
    const server_set up = join ? spread.up | bit : spread.up & ~bit;
    if (up == spread.up)
        return {};
    build_preferences(spread.seed, orders);
    fill_table(orders, spread.up, spread.count, before);
    fill_table(orders, up, spread.count, after);
    const nft_result changed = run_nft(nft, change_commands(before, spread.up, after, up), false);
    return changed.done ? std::string() : "nft: " + changed.err;
}

// The unit's hook: whatever goes wrong, the instance starts and stops as without it, and the
// journal (standard error) says why the spread was not changed. A port that no spread can have,
// and a host without the spread, are left alone in silence.
void hook(const char* verb, const char* text)
{
    const int port = read_port(text);
    if (port < first_server_port || port > last_server_port)
        return;
    const lock_taken lock = take_lock(hook_wait);
    if (lock.fd == -1) {
        (void)fprintf(stderr,
                      "udp-echo-spread: %s %d: the spread was not changed: the lock %s %s\n", verb,
                      port, lock.path, lock.problem);
        return;
    }
    nft_ctx* nft = open_nft();
    const std::string problem = nft == nullptr
                                    ? "nft could not start"
                                    : change_spread(nft, strcmp(verb, "join") == 0, port);
    if (nft != nullptr)
        nft_ctx_free(nft);
    if (!problem.empty())
        (void)fprintf(stderr, "udp-echo-spread: %s %d: the spread was not changed: %s\n", verb,
                      port, problem.c_str());
}

// A count as an operator writes it: decimal digits only.
int read_count_option(const char* text)
{
    int count = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9' || count > most_servers)
            return 0;
        count = count * 10 + (*at - '0');
    }
    return count;
}

// The instances of the ports first_server_port .. spread_port + count that systemd runs now, or
// that are ready and in their start-post step, whose join may have met the table before this load:
// none where systemd does not run, or systemctl is missing.
server_set running_instances(int count)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return 0;
    std::string names[most_servers];
    const char* args[most_servers + 5] = {"systemctl", "show", "--property=SubState", "--value"};
    for (int k = 0; k < count; ++k) {
        names[k] = "udp-echo-server@" + std::to_string(first_server_port + k) + ".service";
        args[k + 4] = names[k].c_str();
    }
    posix_spawn_file_actions_t actions;
    (void)posix_spawn_file_actions_init(&actions);
    (void)posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    (void)posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "systemctl", &actions, nullptr,
                                     const_cast<char* const*>(args), environ);
    (void)posix_spawn_file_actions_destroy(&actions);
    (void)close(out[1]);
    std::string states;
    char buffer[512];
    for (ssize_t got; spawned == 0 && (got = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            states.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            break;
    }
    (void)close(out[0]);
    if (spawned == 0)
        (void)waitpid(child, nullptr, 0);
    // One state a unit, in the order named, with blank lines between them.
    server_set running = 0;
    int k = 0;
    for (std::size_t from = 0; from < states.size();) {
        std::size_t end = states.find('\n', from);
        if (end == std::string::npos)
            end = states.size();
        const std::string state = states.substr(from, end - from);
        from = end + 1;
        if (state.empty())
            continue;
        if (k < count && (state == "running" || state == "start-post"))
            running |= server_set{1} << k;
        ++k;
    }
    return k == count ? running : 0;
}

// The host's copy read, or none when there is no file at its path; ends as fail does when it is
// there but cannot be read, or is not one setup wrote.
bool read_copy(const char* path, host_settings& settings)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1 && errno == ENOENT)
        return false;
    if (fd == -1)
        fail("udp-echo-spread: %s cannot be read; the loaded spread is left as it was\n", path);
    struct stat about_file {};
    if (fstat(fd, &about_file) != 0 || !S_ISREG(about_file.st_mode))
        fail("udp-echo-spread: %s is not a file; the loaded spread is left as it was\n", path);
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("udp-echo-spread: %s cannot be read; the loaded spread is left as it was\n", path);
        text.append(buffer, static_cast<std::size_t>(got));
    }
    (void)close(fd);
    const copy_reading reading = read_host_copy(text);
    if (!reading.read) {
        if (reading.line == 0)
            fail("udp-echo-spread: %s %s; the loaded spread is left as it was\n", path,
                 reading.problem.c_str());
        fail("udp-echo-spread: %s, line %d: %s; the loaded spread is left as it was\n", path,
             reading.line, reading.problem.c_str());
    }
    settings = reading.settings;
    return true;
}

// Writes the copy through a scratch file of this run's own beside it, then puts it in place.
void write_copy(const char* path, const std::string& text)
{
    std::string folder = path;
    const std::size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    for (std::size_t at = 1; at <= folder.size(); ++at)
        if (at == folder.size() || folder[at] == '/') {
            const std::string part = folder.substr(0, at);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                fail("udp-echo-spread: cannot make the folder %s\n", part.c_str());
        }
    std::string scratch = std::string(path) + ".XXXXXX";
    const int fd = mkostemp(scratch.data(), O_CLOEXEC);
    if (fd == -1)
        fail("udp-echo-spread: cannot write in the folder of %s\n", path);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = write(fd, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        written += static_cast<std::size_t>(put);
    }
    const bool whole = written == text.size() && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    if (close(fd) != 0 || !whole || rename(scratch.c_str(), path) != 0) {
        (void)unlink(scratch.c_str());
        fail("udp-echo-spread: cannot write %s\n", path);
    }
}

std::string port_list(server_set servers)
{
    std::string text;
    for (int k = 0; k < most_servers; ++k)
        if (servers >> k & 1) {
            if (!text.empty())
                text.push_back(' ');
            text.append(std::to_string(first_server_port + k));
        }
    return text.empty() ? "none" : text;
}

void setup(int argc, char** argv)
{
    int count = 0;
    const char* path = default_copy;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--servers") == 0 && i + 1 < argc) {
            count = read_count_option(argv[++i]);
            if (count < fewest_servers || count > most_servers)
                fail("udp-echo-spread: the count of servers must be 1 to 16, not %s\n", argv[i]);
        } else if (strcmp(argv[i], "--file") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
            path = argv[++i];
        } else {
            fail("udp-echo-spread: setup takes [--servers N] [--file PATH], not %s\n", argv[i]);
        }
    }
    const lock_taken lock = take_lock(setup_wait);
    if (lock.fd == -1)
        fail("udp-echo-spread: the lock %s %s; nothing was changed\n", lock.path, lock.problem);
    host_settings settings{};
    const bool kept = read_copy(path, settings);
    if (count != 0)
        settings.count = count;
    else if (!kept)
        settings.count = default_count;
    // A seed only this host has, so that nobody can choose sources that all meet one server.
    if (!kept && getrandom(&settings.seed, sizeof settings.seed, 0) != sizeof settings.seed)
        fail("udp-echo-spread: cannot draw a seed\n");
    const std::string copy = write_host_copy(spread_rules, settings);
    nft_ctx* nft = open_nft();
    if (nft == nullptr)
        fail("udp-echo-spread: nft could not start\n");
    nft_ctx_set_dry_run(nft, true);
    const nft_result checked = run_nft(nft, copy, false);
    if (!checked.done)
        fail("udp-echo-spread: nft refuses the rule set: %s\n", checked.err.c_str());
    nft_ctx_set_dry_run(nft, false);
    write_copy(path, copy);
    // The running instances are put in by the same transaction as the load, which holds none.
    const server_set running = running_instances(settings.count);
    build_preferences(settings.seed, orders);
    before.fill(no_server);
    fill_table(orders, running, settings.count, after);
    const nft_result loaded =
        run_nft(nft, copy + change_commands(before, 0, after, running), false);
    if (!loaded.done)
        fail("udp-echo-spread: nft could not load %s: %s\n", path, loaded.err.c_str());
    nft_ctx_free(nft);
    (void)printf("udp-echo-spread: loaded %d server%s (ports %d to %d) with the seed kept in "
                 "%s; in it now: %s\n",
                 settings.count, settings.count == 1 ? "" : "s", first_server_port,
                 spread_port + settings.count, path, port_list(running).c_str());
    flush_or_fail("udp-echo-spread: could not say what was loaded\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && answer_standard_option(argv[1]))
        return 0;
    if (argc >= 2 && (strcmp(argv[1], "join") == 0 || strcmp(argv[1], "leave") == 0)) {
        // The hooks exit 0 whatever happens, so that the unit starts and stops as without them.
        hook(argv[1], argc >= 3 ? argv[2] : "");
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "setup") == 0) {
        setup(argc - 2, argv + 2);
        return 0;
    }
    fail("%s", usage);
}
