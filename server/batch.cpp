#include "batch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

void set_up_slot(datagram_batch& batch, unsigned i)
{
    batch.payloads[i] = {batch.texts[i], text_size};
    msghdr& message = batch.messages[i].msg_hdr;
    message.msg_name = &batch.senders[i];
    message.msg_namelen = sizeof batch.senders[i];
    message.msg_iov = &batch.payloads[i];
    message.msg_iovlen = 1;
    message.msg_control = batch.controls[i].bytes;
    message.msg_controllen = sizeof batch.controls[i].bytes;
    message.msg_flags = 0;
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

void queue_answer(datagram_batch& batch, unsigned i, in_addr from)
{
    const std::size_t length = text_length_of(batch, i);
    const socklen_t sender_len = batch.messages[i].msg_hdr.msg_namelen;
    // Slot j's own datagram, if it is not i, has been handled already.
    const unsigned j = batch.answered++;
    batch.payloads[j] = {batch.texts[i], length};
    msghdr& message = batch.messages[j].msg_hdr;
    message.msg_name = &batch.senders[i];
    message.msg_namelen = sender_len;
    message.msg_iov = &batch.payloads[j];
    message.msg_iovlen = 1;
    message.msg_control = batch.controls[j].bytes;
    message.msg_controllen = sizeof batch.controls[j].bytes;
    message.msg_flags = 0;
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
