#ifndef ECHO_SERVER_LOG_OUTPUT_H
#define ECHO_SERVER_LOG_OUTPUT_H

#include <cstddef>

// The log on standard output, buffered and written by the server itself. stdio drops what it
// held when a write fails, EAGAIN included, so on a non-blocking pipe whose reader is slow it
// would lose lines; here a write that would block waits until the output can take more, as a
// blocking one does. Any other failure (a full disk, a reader gone, the file size limit) loses
// the lines held, and the echo goes on; but a line cut by it, its head written, keeps its tail,
// which is written first once the output takes bytes again, so that no line is glued to another.

// As stdio buffers a pipe or a file: one write for this many bytes of lines.
constexpr std::size_t log_buffer_size = 4096;

struct log_output {
    int fd;
    bool each_line;   // a terminal: each line written at once, as stdio does there
    bool starts_cut;  // bytes[0] is the tail of a line whose head has been written
    std::size_t used; // bytes held: whole lines, after a cut line's tail if starts_cut
    char bytes[log_buffer_size];
};

// Starts the log on fd. What stdio holds for standard output (the start-up lines) is written
// first, once fd can take it, so that nothing comes out of order or is dropped; a signal does
// not cut that wait short.
void open_log(log_output& log, int fd);

// Holds the line, whole: when it does not fit, what is held is written out first. A line of at
// most half the buffer always finds room then, unless the output failed and its room is taken by
// a cut line's tail: the line is lost, as it would be on the output.
void add_to_log(log_output& log, const char* line, std::size_t length);

// Writes out every byte held, waiting while the output is full; returns with nothing held, but
// the tail of a line that a failed write cut.
void write_out_log(log_output& log);

#endif
