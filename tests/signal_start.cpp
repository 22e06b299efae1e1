// signal_start block|ignore SIGNAL PROGRAM [ARGUMENT...]: starts the program with the signal (a
// number) blocked or ignored, as a supervisor or nohup may leave it; both survive exec.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 4 || (strcmp(argv[1], "block") != 0 && strcmp(argv[1], "ignore") != 0)) {
        fprintf(stderr, "usage: signal_start block|ignore SIGNAL PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const int signal = atoi(argv[2]);
    if (strcmp(argv[1], "block") == 0) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, signal);
        if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) {
            perror("signal_start: sigprocmask");
            return 2;
        }
    } else if (::signal(signal, SIG_IGN) == SIG_ERR) {
        perror("signal_start: signal");
        return 2;
    }
    execv(argv[3], argv + 3);
    perror("signal_start: execv");
    return 127;
}
