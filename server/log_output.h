#ifndef ECHO_SERVER_LOG_OUTPUT_H
#define ECHO_SERVER_LOG_OUTPUT_H

#include <cstddef>

// The log on standard output, buffered and written by the server itself. stdio drops what it
// held when a write fails, EAGAIN included, so on a non-blocking pipe whose reader is slow it
// would lose lines; here a write that would block waits until the output can take more, as a
// blocking one does. Any other failure (a full disk, a reader gone, the file size limit) loses
// the lines held, and the echo goes on.

// As stdio buffers a pipe or a file: one write for this many bytes of lines.
constexpr std::size_t log_buffer_size = 4096;

struct log_output {
    int fd;
    bool each_line;   // a terminal: each line written at once, as stdio does there
    std::size_t used; // bytes held
    char bytes[log_buffer_size];
};

// Starts the log on fd. What stdio holds for standard output (the start-up lines) is written
// first, once fd can take it, so that nothing comes out of order or is dropped.
void open_log(log_output& log, int fd);

// Holds the line, writing out the buffer whenever it fills.
void add_to_log(log_output& log, const char* line, std::size_t length);

// Writes out every byte held, waiting while the output is full; returns with nothing held.
void write_out_log(log_output& log);

#endif
