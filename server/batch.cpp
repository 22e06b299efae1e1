#include "batch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A slot's header, for a receive or an answer alike: its payload the given bytes, its peer the
// given address, and room for its one control message.
msghdr& set_up_message(datagram_batch& batch, unsigned slot, char* text, std::size_t length,
                       sockaddr_in& peer, socklen_t peer_len)
{
    batch.payloads[slot] = {text, length};
    msghdr& message = batch.messages[slot].msg_hdr;
    message.msg_name = &peer;
    message.msg_namelen = peer_len;
    message.msg_iov = &batch.payloads[slot];
    message.msg_iovlen = 1;
    message.msg_control = batch.controls[slot].bytes;
    message.msg_controllen = sizeof batch.controls[slot].bytes;
    message.msg_flags = 0;
    return message;
}

void set_up_slot(datagram_batch& batch, unsigned i)
{
    set_up_message(batch, i, batch.texts[i], text_size, batch.senders[i], sizeof batch.senders[i]);
}

} // namespace

int receive_batch(int endpoint, datagram_batch& batch, int flags)
{
    // Only the slots the last receive filled, and the answers written over them, have changed.
    const unsigned changed = batch.set_up ? batch.taken : batch_size;
    for (unsigned i = 0; i < changed; ++i)
        set_up_slot(batch, i);
    batch.set_up = true;
    batch.answered = 0;
    const int taken = recvmmsg(endpoint, batch.messages, batch_size, flags, nullptr);
    batch.taken = taken == -1 ? 0 : static_cast<unsigned>(taken);
    return taken;
}

std::size_t text_length_of(const datagram_batch& batch, unsigned i)
{
    return strnlen(batch.texts[i], std::min<std::size_t>(batch.messages[i].msg_len, text_size));
}

bool destination_of(const datagram_batch& batch, unsigned i, in_pktinfo& destination)
{
    // CMSG_NXTHDR takes the header without const, though it only reads it.
    msghdr& message = const_cast<msghdr&>(batch.messages[i].msg_hdr);
    if ((message.msg_flags & MSG_CTRUNC) != 0)
        return false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            memcpy(&destination, CMSG_DATA(header), sizeof destination);
            return true;
        }
    return false;
}

void queue_answer(datagram_batch& batch, unsigned i, std::size_t length, in_addr from)
{
    const socklen_t sender_len = batch.messages[i].msg_hdr.msg_namelen;
    // Slot j's own datagram, if it is not i, has been handled already.
    const unsigned j = batch.answered++;
    msghdr& message =
        set_up_message(batch, j, batch.texts[i], length, batch.senders[i], sender_len);
    memset(batch.controls[j].bytes, 0, sizeof batch.controls[j].bytes);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // No interface: the route to the peer picks it, as for any other answer.
    in_pktinfo source{};
    source.ipi_ifindex = 0;
    source.ipi_spec_dst = from;
    memcpy(CMSG_DATA(header), &source, sizeof source);
}

unsigned send_answers(int endpoint, datagram_batch& batch)
{
    unsigned refused = 0;
    // sendmmsg stops at the first answer the system refuses, and fails with its error when that
    // answer is the first it was given.
    for (unsigned at = 0; at < batch.answered;) {
        const int sent = sendmmsg(endpoint, batch.messages + at, batch.answered - at, 0);
        // The server's handlers have SA_RESTART, so there an interrupted send is restarted and
        // this never runs. It stays because the batch does not know its caller's handlers, and
        // an interruption refuses no answer: it is sent again, not counted and skipped.
        if (sent == -1 && errno == EINTR)
            continue;
        if (sent == -1) {
            ++refused;
            ++at;
        } else {
            at += static_cast<unsigned>(sent);
        }
    }
    batch.answered = 0;
    return refused;
}
