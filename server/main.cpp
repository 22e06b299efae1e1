#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "batch.h"
#include "budget.h"
#include "command_line.h"
#include "endpoint.h"
#include "fail.h"
#include "log_line.h"
#include "log_output.h"
#include "notify.h"
#include "port_text.h"
#include "ports.h"
#include "rules.h"
#include "standard_streams.h"

namespace {

constexpr program_table command_table = {
    "server",
    {{"port", true}},
    "Echoes the UDP datagrams that reach port (10000 to 12000) to their senders and\n"
    "logs each on standard output; server(1) says which ones it refuses. Without a\n"
    "port, one in 10000 to 11998 is drawn from the current second: two servers\n"
    "started in the same second draw the same port, and the second cannot bind it.\n",
    "server " ECHO_VERSION,
};

// The budgets of the sources on the servers' ports; keyed in main, before the loop.
budget_table budgets;
// Standard output from the loop on; opened as it starts.
log_output server_log;
// The word to a service manager that the server is ready, while it waits for room.
ready_notice readiness;

// text is the port's operand, or nullptr when none was given.
int choose_port(const char* text)
{
    if (text != nullptr) {
        const int port = read_port(text);
        if (port < lowest_server_port || port > highest_server_port)
            fail("Port must be in range [%d, %d]\n", lowest_server_port, highest_server_port);
        return port;
    }
    srand(static_cast<unsigned>(time(nullptr)));
    return lowest_server_port + rand() % drawn_port_count;
}

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t stop_signal = 0;
int stopping_endpoint = -1;

// Only notes the signal: the loop writes out the log and ends by it. Shutting the read side wakes
// a blocked receive, and makes one that is about to block return at once, so no moment is missed.
void note_stop(int signum)
{
    if (stop_signal != 0) {
        // A second signal ends the server now, whatever it is doing, and the lines still buffered
        // are lost: it is the way out when the log cannot be written (its reader has stopped).
        (void)signal(signum, SIG_DFL);
        (void)raise(signum);
        return;
    }
    stop_signal = signum;
    // On this unconnected socket shutdown returns -1 (ENOTCONN), yet Linux still marks the read
    // side shut and wakes the receivers blocked on it, which is all that is wanted here. The
    // loop reads errno after a failed call, which the signal may have landed just behind.
    const int failure = errno;
    (void)shutdown(stopping_endpoint, SHUT_RD);
    errno = failure;
}

// SA_RESTART: a receive or a log write that a signal interrupts goes on where it was. A signal
// ignored at start (nohup) stays ignored; one blocked at start (as some supervisors leave them)
// is unblocked once caught, or nothing but SIGKILL could stop the server. One already pending is
// then taken at once, and stops the server.
void catch_stop_signals(int endpoint)
{
    stopping_endpoint = endpoint;
    struct sigaction action {};
    action.sa_handler = note_stop;
    action.sa_flags = SA_RESTART;
    (void)sigemptyset(&action.sa_mask);
    for (const int signum : stop_signals)
        (void)sigaddset(&action.sa_mask, signum);
    for (const int signum : stop_signals) {
        struct sigaction before {};
        if (sigaction(signum, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            (void)sigaction(signum, &action, nullptr);
    }
    (void)sigprocmask(SIG_UNBLOCK, &action.sa_mask, nullptr);
}

// The lookup's key, secret and new for each process. getrandom waits until the system can give
// random bytes, so the fallback runs only where the call itself is refused (ENOSYS, a system call
// filter) or fails: the time and where the stack lies (ASLR) then make a weaker key, which still
// works, since a guessed key lets a forger lengthen the lookup's chains, not lift a budget. No
// test sees which key was taken: it is secret, and any key gives the same answers.
void key_budgets()
{
    std::uint64_t key[2] = {0, 0};
    if (getrandom(key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
        key[0] = static_cast<std::uint64_t>(monotonic_ns()) ^
                 static_cast<std::uint64_t>(time(nullptr)) << 20;
        key[1] = reinterpret_cast<std::uintptr_t>(&key) * 0x9e3779b97f4a7c15u;
    }
    start_budgets(budgets, key[0], key[1]);
}

// Ends the process by the signal, as if it had not been caught, once the log is written out.
[[noreturn]] void stop_by(int signum)
{
    write_out_log(server_log);
    (void)signal(signum, SIG_DFL);
    (void)raise(signum);
    abort();
}

// Failures of a receive that say the call itself is refused or wrong (a system call filter, a
// security policy, a socket that is not what it was): the next receive fails the same way.
bool can_never_pass(int failure)
{
    switch (failure) {
    case EACCES:
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOSYS:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EPERM:
        return true;
    default:
        return false;
    }
}

// After a failed receive: a stop that came meanwhile is taken, since no datagram may ever come to
// show it; a failure that can never pass ends the server rather than spin; any other (interrupted,
// short of memory or buffers, nothing waiting) returns its number, to receive again.
int take_failed_receive()
{
    const int failure = errno;
    if (stop_signal != 0)
        stop_by(stop_signal);
    if (can_never_pass(failure)) {
        write_out_log(server_log);
        fail("Could not receive a datagram!\n");
    }
    return failure;
}

// The pause after a blocking receive that failed doubles from the first to the last, so a failure
// of a moment costs a millisecond and one that lasts wakes the server ten times a second.
constexpr long first_pause_ns = 1'000'000;
constexpr long last_pause_ns = 100'000'000;

// The stop signals are blocked from the look at stop_signal until the sleep unblocks them as it
// starts, so one that comes at any moment cuts the pause short and ends the server at once.
void pause_after_failure(long pause_ns)
{
    sigset_t stops;
    sigset_t before;
    (void)sigemptyset(&stops);
    for (const int signum : stop_signals)
        (void)sigaddset(&stops, signum);
    (void)sigprocmask(SIG_BLOCK, &stops, &before);
    if (stop_signal == 0) {
        const timespec pause{0, pause_ns};
        (void)ppoll(nullptr, 0, &pause, &before);
    }
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
    if (stop_signal != 0)
        stop_by(stop_signal);
}

// While the notice waits for room, the idle wait watches the manager's socket too, until the
// notice's deadline. A stop shuts the endpoint's read side, which ends this wait as well.
void wait_for_datagram_or_room(int endpoint)
{
    pollfd watched[] = {{endpoint, POLLIN, 0}, {readiness.fd, POLLOUT, 0}};
    (void)poll(watched, 2, notice_wait_ms(readiness));
}

// port is the server's own, in network byte order.
[[noreturn]] void run_echo_loop(int endpoint, in_port_t port)
{
    open_log(server_log, STDOUT_FILENO);
    datagram_batch batch{};
    long pause_ns = first_pause_ns;
    for (;;) {
        if (readiness.fd != -1)
            retry_notice(readiness);
        // Take what is queued without blocking; only when nothing waits is the log written out,
        // so an idle server has written out every line while a burst batches its writes.
        if (receive_batch(endpoint, batch, MSG_DONTWAIT) == -1) {
            const int failure = take_failed_receive();
            write_out_log(server_log);
            if (readiness.fd != -1 && (failure == EAGAIN || failure == EWOULDBLOCK)) {
                wait_for_datagram_or_room(endpoint);
                continue;
            }
            if (receive_batch(endpoint, batch, MSG_WAITFORONE) == -1) {
                (void)take_failed_receive();
                pause_after_failure(pause_ns);
                pause_ns = std::min(2 * pause_ns, last_pause_ns);
                continue;
            }
        }
        pause_ns = first_pause_ns;
        // One reading of the clock serves the whole batch.
        clock_reading clock;
        for (unsigned i = 0; i < batch.taken; ++i) {
            // Before each datagram, so that a busy server stops too: what the receive that saw
            // the stop took is not answered, and every answer queued has its line already.
            if (stop_signal != 0) {
                (void)send_answers(endpoint, batch);
                stop_by(stop_signal);
            }
            in_pktinfo destination;
            if (!destination_of(batch, i, destination) ||
                !is_answered(batch.senders[i], destination, port, budgets, clock))
                continue;
            const std::size_t text_length = text_length_of(batch, i);
            char line[log_line_size];
            const std::size_t length =
                format_log_line(line, batch.texts[i], text_length, batch.senders[i].sin_addr);
            add_to_log(server_log, line, length);
            queue_answer(batch, i, text_length, destination.ipi_spec_dst);
        }
        (void)send_answers(endpoint, batch);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A log whose reader has gone, or a file at its size limit, is then a failed write, as on a
    // full disk: its lines are lost and the echo goes on, instead of the server dying of the
    // signal. One blocked at start would kill nothing either, so the mask is left as it is.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    const command line = read_command_line(argc, argv, command_table);
    if (answer_command_line(line, command_table))
        return 0;
    reserve_standard_streams();
    const int endpoint = open_endpoint();
    const int port = choose_port(line.operands[0]);
    const sockaddr_in address = make_address(htonl(INADDR_ANY), port);
    // Set before the bind, so that no datagram is queued without its destination.
    const int on = 1;
    if (setsockopt(endpoint, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        fail("Could not set a socket option!\n");
    if (bind(endpoint, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail("Error, Impossible to Bind Socket\n");
    catch_stop_signals(endpoint);
    key_budgets();
    (void)printf("Bind Complete on %d!\n", port);
    // Datagrams are queued from the bind on, so a service manager may let clients come now.
    notify_ready(readiness);
    run_echo_loop(endpoint, address.sin_port);
}
