// Drives an echo server with several sender processes, each keeping a window of datagrams in
// flight, and checks every answer against what the server must send back: the payload's bytes
// before the first zero byte, at most text_size of them, in order per sender. SIGINT or SIGTERM
// ends a run early: the senders stop sending, wait for what is in flight (up to the timeout), and
// the figures so far are printed as at the end.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "endpoint.h"

namespace {

constexpr std::size_t kept_bytes = text_size;
// Random payloads run this far past the cut, so that about a third of them are cut, as in the
// payloads the benchmark's figures have been measured with.
constexpr std::size_t default_max_size = text_size * 25 / 16;
constexpr std::size_t tag_bytes = 4;
// Latencies are kept in 1 us buckets up to this; slower answers share the last bucket.
constexpr std::size_t latency_buckets = 200000;
constexpr int max_senders = 256;
constexpr int max_window = 65536;

struct settings {
    const char* address = "127.0.0.1";
    int port = -1;
    int senders = 1;
    int window = 8;
    long long count = -1; // -1: not given
    double seconds = 0;   // 0: no time limit
    int min_size = 0;
    int max_size = static_cast<int>(default_max_size);
    uint64_t seed = 1;
    int timeout_ms = 1000;
    int avoid_byte = 0; // 0: payloads may hold every byte value
    bool printable = false;
};

// Set by SIGINT or SIGTERM, in the parent and in each sender; the parent hands it on.
volatile sig_atomic_t stopping = 0;
pid_t sender_pids[max_senders];
volatile sig_atomic_t sender_count = 0; // 0 in each sender: it has none of its own

void note_stop(int)
{
    stopping = 1;
    for (int i = 0; i < sender_count; ++i)
        (void)kill(sender_pids[i], SIGTERM);
}

// What one sender reports to the parent through shared memory.
struct tally {
    uint64_t sent;
    uint64_t answered;
    uint64_t wrong;
    uint64_t lost;
    double seconds;
    uint32_t latency[latency_buckets];
};

// Without --count, a run of --seconds is bounded by the time alone, and any other by this.
constexpr long long default_count = 10000;
constexpr long long unbounded_count = 1LL << 62;

constexpr const char* synopsis =
    "usage: echo_load --port P [--address A] [--senders N] [--window W] [--count C]\n"
    "                 [--seconds S] [--min-size B] [--max-size B] [--seed X]\n"
    "                 [--timeout-ms T] [--avoid-byte V] [--printable]\n";

[[noreturn]] void usage(const char* problem)
{
    fprintf(stderr, "echo_load: %s\n%s", problem, synopsis);
    exit(2);
}

[[noreturn]] void help()
{
    printf("%s"
           "Sends datagrams to an echo server from N sender processes, W in flight each, checks\n"
           "every answer and prints one line of figures at the end, or when SIGINT or SIGTERM\n"
           "ends the run early.\n"
           "  --port P, --address A     the server (A is 127.0.0.1 unless given)\n"
           "  --senders N, --window W   1 sender, 8 datagrams in flight, unless given\n"
           "  --count C                 datagrams per sender: 10000, or no limit with --seconds\n"
           "  --seconds S               stop sending after S seconds (0, the default: no limit)\n"
           "  --min-size B, --max-size B  payload sizes, 0..%d bytes (at least the 4-byte tag)\n"
           "  --seed X                  the seed of the random payloads (1)\n"
           "  --timeout-ms T            an answer later than T ms counts as lost (1000)\n"
           "  --avoid-byte V            no payload byte is V; --printable: printable words\n"
           "Exit status: 0; 1 when an answer was wrong; 2 for a bad command line or a failure.\n",
           synopsis, static_cast<int>(default_max_size));
    exit(0);
}

// long is 32 bits on some targets, and the counts and seeds need more.
long long number(const char* text, long long low, long long high, const char* name)
{
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        usage((std::string("bad value for ") + name).c_str());
    return value;
}

settings parse(int argc, char** argv)
{
    settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--printable") {
            s.printable = true;
            continue;
        }
        if (flag == "--help")
            help();
        if (i + 1 >= argc)
            usage(("missing value after " + flag).c_str());
        const char* value = argv[++i];
        if (flag == "--address")
            s.address = value;
        else if (flag == "--port")
            s.port = static_cast<int>(number(value, 1, 65535, "--port"));
        else if (flag == "--senders")
            s.senders = static_cast<int>(number(value, 1, max_senders, "--senders"));
        else if (flag == "--window")
            s.window = static_cast<int>(number(value, 1, max_window, "--window"));
        else if (flag == "--count")
            s.count = number(value, 0, 1LL << 40, "--count");
        else if (flag == "--seconds")
            s.seconds = static_cast<double>(number(value, 0, 86400, "--seconds"));
        else if (flag == "--min-size")
            s.min_size = static_cast<int>(number(value, 0, 65507, "--min-size"));
        else if (flag == "--max-size")
            s.max_size = static_cast<int>(number(value, 0, 65507, "--max-size"));
        else if (flag == "--seed")
            s.seed = static_cast<uint64_t>(number(value, 0, 1LL << 62, "--seed"));
        else if (flag == "--timeout-ms")
            s.timeout_ms = static_cast<int>(number(value, 1, 600000, "--timeout-ms"));
        else if (flag == "--avoid-byte")
            s.avoid_byte = static_cast<int>(number(value, 1, 255, "--avoid-byte"));
        else
            usage(("unknown flag " + flag).c_str());
    }
    if (s.port == -1)
        usage("--port is required");
    if (s.count == -1)
        s.count = s.seconds > 0 ? unbounded_count : default_count;
    if (s.min_size > s.max_size)
        usage("--min-size is above --max-size");
    if (s.max_size < static_cast<int>(tag_bytes))
        usage("--max-size is below 4, the size of the sequence tag");
    if (s.printable && s.avoid_byte != 0)
        usage("--printable and --avoid-byte do not go together");
    if (inet_addr(s.address) == INADDR_NONE && strcmp(s.address, "255.255.255.255") != 0)
        usage("--address must be numbers and dots");
    return s;
}

uint64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t next_random(uint64_t& state)
{
    // splitmix64: fast, and each sender's stream follows from the seed alone.
    uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// Nonzero byte values, less the avoided one: with --avoid-byte 10 a server's log of the
// payloads splits into exactly one line per datagram. With --printable, the bytes '!'..'~' less
// the backslash: one word as a person types it, which every log shows as its own bytes.
constexpr int first_printable = '!';
constexpr int printable_count = '~' - '!'; // '!'..'~' is one more, less the backslash

uint64_t digit_base(const settings& s)
{
    if (s.printable)
        return printable_count;
    return s.avoid_byte == 0 ? 255 : 254;
}

unsigned char nonzero_byte(const settings& s, uint64_t digit)
{
    if (s.printable) {
        const auto value = static_cast<int>(first_printable + digit);
        return static_cast<unsigned char>(value >= '\\' ? value + 1 : value);
    }
    const auto value = static_cast<int>(1 + digit);
    return static_cast<unsigned char>(s.avoid_byte != 0 && value >= s.avoid_byte ? value + 1
                                                                                 : value);
}

uint64_t digit_of(const settings& s, unsigned char byte)
{
    if (s.printable)
        return (byte > '\\' ? byte - 1u : byte) - static_cast<unsigned>(first_printable);
    return (s.avoid_byte != 0 && byte > s.avoid_byte ? byte - 1u : byte) - 1u;
}

// The first four bytes of every payload carry its sequence number in nonzero digits, so every
// answer, which holds them too, tells a late answer from a wrong one; the rest is random, with a
// zero byte now and then (unless printable) so that the server's cut at the first zero is
// exercised at every length.
std::size_t make_payload(uint64_t& state, const settings& s, uint64_t sequence,
                         unsigned char* payload)
{
    const int smallest = std::max(s.min_size, static_cast<int>(tag_bytes));
    const auto span = static_cast<uint64_t>(s.max_size - smallest + 1);
    const auto size =
        static_cast<std::size_t>(static_cast<uint64_t>(smallest) + next_random(state) % span);
    const uint64_t base = digit_base(s);
    std::size_t i = 0;
    for (uint64_t rest = sequence; i < tag_bytes; ++i, rest /= base)
        payload[i] = nonzero_byte(s, rest % base);
    for (; i < size; ++i) {
        const uint64_t r = next_random(state);
        payload[i] = (r & 0x3f00) == 0 && !s.printable ? 0 : nonzero_byte(s, (r & 0xff) % base);
    }
    return size;
}

struct in_flight {
    uint64_t sequence;
    uint64_t sent_ns;
    uint16_t expected_len;
    unsigned char expected[kept_bytes];
};

bool matches(const in_flight& d, const unsigned char* answer, std::size_t len)
{
    return len == d.expected_len && memcmp(answer, d.expected, len) == 0;
}

void run_sender(const settings& s, int index, tally& out, int start_fd)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(s.port));
    server.sin_addr.s_addr = inet_addr(s.address);
    // Connected, so that only the server's answers reach this socket.
    if (fd == -1 || connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        perror("echo_load: socket");
        exit(2);
    }
    // Released by the parent once every sender is ready: it closes the pipe, and read gives 0.
    char go;
    if (read(start_fd, &go, 1) == -1) {
        perror("echo_load: start");
        exit(2);
    }

    uint64_t state = s.seed * 1000003u + static_cast<uint64_t>(index);
    std::vector<in_flight> ring(static_cast<std::size_t>(s.window));
    std::size_t head = 0, used = 0;
    uint64_t next_sequence = 0;
    std::vector<unsigned char> payload(65536);
    const uint64_t timeout_ns = static_cast<uint64_t>(s.timeout_ms) * 1000000u;
    const uint64_t start = now_ns();
    const uint64_t stop_sending =
        s.seconds > 0 ? start + static_cast<uint64_t>(s.seconds * 1e9) : UINT64_MAX;
    uint64_t last_event = start;

    for (;;) {
        const uint64_t now = now_ns();
        const bool may_send =
            static_cast<long long>(next_sequence) < s.count && now < stop_sending && stopping == 0;
        while (may_send && used < ring.size() && static_cast<long long>(next_sequence) < s.count) {
            const std::size_t size = make_payload(state, s, next_sequence, payload.data());
            in_flight& d = ring[(head + used) % ring.size()];
            d.sequence = next_sequence++;
            const std::size_t text =
                strnlen(reinterpret_cast<char*>(payload.data()), std::min(size, kept_bytes));
            d.expected_len = static_cast<uint16_t>(text);
            memcpy(d.expected, payload.data(), text);
            d.sent_ns = now_ns();
            if (send(fd, payload.data(), size, 0) != static_cast<ssize_t>(size))
                ++out.lost; // refused at once: as good as lost, and never answered
            else
                ++used;
            ++out.sent;
        }
        if (used == 0) {
            if (!may_send || static_cast<long long>(next_sequence) >= s.count)
                break;
            continue;
        }
        const in_flight& oldest = ring[head];
        const uint64_t age = now_ns() - oldest.sent_ns;
        if (age >= timeout_ns) {
            ++out.lost;
            head = (head + 1) % ring.size();
            --used;
            continue;
        }
        pollfd waiting{fd, POLLIN, 0};
        const int wait_ms = static_cast<int>((timeout_ns - age) / 1000000u) + 1;
        if (poll(&waiting, 1, wait_ms) <= 0)
            continue;
        unsigned char answer[65536];
        const ssize_t got = recv(fd, answer, sizeof answer, 0);
        if (got < 0)
            continue;
        const auto len = static_cast<std::size_t>(got);
        const uint64_t arrived = now_ns();
        // In order, the answer belongs to the oldest datagram; a later match means the ones
        // before it were lost.
        std::size_t k = 0;
        while (k < used && !matches(ring[(head + k) % ring.size()], answer, len))
            ++k;
        if (k == used) {
            // An answer to a datagram already given up as lost is late, not wrong. Every right
            // answer holds its tag, so one too short for it is wrong.
            bool late = false;
            if (len >= tag_bytes) {
                // The tag holds the sequence number modulo base^4, which a long run passes: late
                // is behind the oldest in flight by less than half the tag's range.
                const uint64_t base = digit_base(s);
                const uint64_t modulus = base * base * base * base;
                uint64_t tag = 0;
                for (std::size_t i = tag_bytes; i-- > 0;)
                    tag = tag * base + digit_of(s, answer[i]);
                const uint64_t behind =
                    (ring[head].sequence % modulus + modulus - tag % modulus) % modulus;
                late = behind != 0 && behind < modulus / 2;
            }
            if (!late) {
                // In order, a wrong answer is the oldest datagram's, which is then done with.
                ++out.wrong;
                if (out.wrong <= 3)
                    fprintf(stderr, "echo_load: sender %d: unexpected answer of %zu bytes\n", index,
                            len);
                head = (head + 1) % ring.size();
                --used;
                last_event = arrived;
            }
            continue;
        }
        out.lost += k;
        const in_flight& d = ring[(head + k) % ring.size()];
        const uint64_t micros = (arrived - d.sent_ns) / 1000u;
        ++out.latency[std::min<uint64_t>(micros, latency_buckets - 1)];
        ++out.answered;
        head = (head + k + 1) % ring.size();
        used -= k + 1;
        last_event = arrived;
    }
    out.seconds = static_cast<double>(last_event - start) / 1e9;
}

double percentile(const std::vector<uint64_t>& histogram, uint64_t total, double fraction)
{
    if (total == 0)
        return 0;
    const auto rank = static_cast<uint64_t>(fraction * static_cast<double>(total - 1)) + 1;
    uint64_t seen = 0;
    for (std::size_t us = 0; us < histogram.size(); ++us) {
        seen += histogram[us];
        if (seen >= rank)
            return static_cast<double>(us);
    }
    return static_cast<double>(histogram.size() - 1);
}

} // namespace

int main(int argc, char** argv)
{
    const settings s = parse(argc, argv);
    const std::size_t bytes = sizeof(tally) * static_cast<std::size_t>(s.senders);
    void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        perror("echo_load: mmap");
        return 2;
    }
    auto* tallies = static_cast<tally*>(shared);
    int start[2];
    if (pipe(start) != 0) {
        perror("echo_load: pipe");
        return 2;
    }
    // No SA_RESTART: a sender's poll returns at once, and its loop sees the flag.
    struct sigaction stop_action {};
    stop_action.sa_handler = note_stop;
    sigemptyset(&stop_action.sa_mask);
    sigaction(SIGINT, &stop_action, nullptr);
    sigaction(SIGTERM, &stop_action, nullptr);
    std::vector<pid_t> children;
    for (int i = 0; i < s.senders; ++i) {
        const pid_t pid = fork();
        if (pid == -1) {
            perror("echo_load: fork");
            for (pid_t child : children)
                kill(child, SIGKILL);
            return 2;
        }
        if (pid == 0) {
            sender_count = 0;
            close(start[1]);
            run_sender(s, i, tallies[i], start[0]);
            _exit(0);
        }
        children.push_back(pid);
        sender_pids[i] = pid;
        sender_count = i + 1;
    }
    close(start[0]);
    close(start[1]); // every sender's read returns: they start together

    bool failed = false;
    for (pid_t child : children) {
        int status = 0;
        while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
        }
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    if (failed) {
        fprintf(stderr, "echo_load: a sender failed\n");
        return 2;
    }

    uint64_t sent = 0, answered = 0, wrong = 0, lost = 0;
    double seconds = 0;
    std::vector<uint64_t> histogram(latency_buckets);
    for (int i = 0; i < s.senders; ++i) {
        const tally& t = tallies[i];
        sent += t.sent;
        answered += t.answered;
        wrong += t.wrong;
        lost += t.lost;
        seconds = std::max(seconds, t.seconds);
        for (std::size_t us = 0; us < latency_buckets; ++us)
            histogram[us] += t.latency[us];
    }
    printf("senders=%d window=%d sent=%" PRIu64 " answered=%" PRIu64 " wrong=%" PRIu64
           " lost=%" PRIu64 " seconds=%.3f echoes_per_s=%.0f p50_us=%.0f p99_us=%.0f"
           " p999_us=%.0f\n",
           s.senders, s.window, sent, answered, wrong, lost, seconds,
           seconds > 0 ? static_cast<double>(answered) / seconds : 0.0,
           percentile(histogram, answered, 0.50), percentile(histogram, answered, 0.99),
           percentile(histogram, answered, 0.999));
    return wrong == 0 ? 0 : 1;
}
