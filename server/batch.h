#ifndef ECHO_SERVER_BATCH_H
#define ECHO_SERVER_BATCH_H

#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "endpoint.h"

// Datagrams taken by one receive and answered by one send. Two system calls for 32 datagrams
// make their fixed cost a small share of the kernel's work per datagram, while the batch stays
// a few pages (in the first-level cache) and the first answer of a full batch waits only for the
// log lines of the rest.
constexpr unsigned batch_size = 32;

// Room for the one control message of each datagram or answer, aligned as a cmsghdr must be (a
// union with one would do, but its flexible array member keeps it out of an array).
struct pktinfo_control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
};

// The server's datagrams and their answers. Slot i holds the ith datagram taken; the answers are
// put together in the first slots, over datagrams already handled, so the two share one set of
// headers.
struct datagram_batch {
    text_buffer texts[batch_size];
    sockaddr_in senders[batch_size];
    pktinfo_control controls[batch_size];
    iovec payloads[batch_size];
    mmsghdr messages[batch_size];
    unsigned taken;    // datagrams from the last receive
    unsigned answered; // answers queued since it
    bool set_up;       // false: no slot is ready for a receive yet (a batch starts all zero)
};

// Takes up to batch_size datagrams, with MSG_DONTWAIT (none waiting is -1) or MSG_WAITFORONE
// (blocks for the first only). At most text_size bytes of each are kept. Returns recvmmsg's
// result; on -1 the batch holds nothing.
int receive_batch(int endpoint, datagram_batch& batch, int flags);

// The text of datagram i: the bytes received before the first zero byte.
std::size_t text_length_of(const datagram_batch& batch, unsigned i);

// Fills destination from datagram i's IP_PKTINFO. False when it has none, or when its control
// data was cut (MSG_CTRUNC): whatever is there may not be all the system had to say.
bool destination_of(const datagram_batch& batch, unsigned i, in_pktinfo& destination);

// Queues the answer to datagram i, its text (text_length_of(batch, i) bytes, as the caller has
// counted them) sent back to its sender from the local address from (ipi_spec_dst). Answers go
// out in the order they are queued; i must not be below an earlier i.
void queue_answer(datagram_batch& batch, unsigned i, std::size_t length, in_addr from);

// Sends the queued answers, each once; an answer the system refuses is skipped and the rest still
// go. Returns the number refused.
unsigned send_answers(int endpoint, datagram_batch& batch);

#endif
