#ifndef ECHO_STANDARD_STREAMS_H
#define ECHO_STANDARD_STREAMS_H

// Descriptors 0, 1 and 2 are the standard streams whether or not they are open: a socket made
// while one is closed takes its number, and reads or writes meant for the stream reach the
// socket. Each closed one is taken with /dev/null, opened against its direction (standard input
// for writing, the others for reading), so that using it still fails as on a closed descriptor.
// Ends the process with "Could not open /dev/null\n" when that cannot be opened.
void reserve_standard_streams();

#endif
