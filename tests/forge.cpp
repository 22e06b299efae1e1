/*
 * Writes packet headers by hand and sends each packet through a raw socket opened for that one
 * send. Both functions start from zeroed storage, so a field left unset is zero, and both throw
 * std::runtime_error when the socket cannot be opened or the packet does not go out whole. One
 * supplies its own IP header; the other starts at the ICMP header and leaves the outer IP header
 * to the kernel.
 */
#include "forge.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

void send_forged(int source_port, int destination_port, const std::string& payload,
                 const char* source_address, const char* destination_address)
{
    // A 5-byte payload gives 20 + 8 + 5 = 33 bytes; above 65507 payload bytes the 16-bit length
    // fields would wrap.
    std::vector<unsigned char> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    // Counted in 32-bit words: 5 * 4 = 20 bytes, which is where the UDP header starts.
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(packet.size()));
    ip->saddr = inet_addr(source_address);
    ip->daddr = inet_addr(destination_address);
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(static_cast<uint16_t>(source_port));
    udp->dest = htons(static_cast<uint16_t>(destination_port));
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    udp->check = 0;
    memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip->daddr;
    // IPPROTO_RAW makes the kernel take the IP header from the packet, so the source address stays
    // as written; it still fills in the header checksum.
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (raw == -1)
        throw std::runtime_error(std::string("raw socket: ") + strerror(errno));
    const ssize_t put =
        sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Kept before close, which may overwrite errno.
    const int error = errno;
    close(raw);
    if (put != static_cast<ssize_t>(packet.size()))
        throw std::runtime_error(std::string("raw sendto: ") + strerror(error));
}

// An ICMP error from 127.0.0.1 to 127.0.0.1 about a UDP datagram from the client's port to
// quoted_address and quoted_port, sent through a raw socket, which needs root.
void send_forged_icmp(int type, int code, int client_port, const char* quoted_address,
                      int quoted_port)
{
    struct {
        icmphdr icmp;
        iphdr quoted_ip;
        udphdr quoted_udp;
    } packet{};
    packet.icmp.type = static_cast<uint8_t>(type);
    packet.icmp.code = static_cast<uint8_t>(code);
    packet.quoted_ip.version = 4;
    packet.quoted_ip.ihl = 5;
    packet.quoted_ip.ttl = 64;
    packet.quoted_ip.protocol = IPPROTO_UDP;
    // Claims 5 payload bytes that are not in the packet: an ICMP error need quote only the IP
    // header and the first 8 bytes after it.
    packet.quoted_ip.tot_len = htons(sizeof(iphdr) + sizeof(udphdr) + 5);
    packet.quoted_ip.saddr = inet_addr("127.0.0.1");
    packet.quoted_ip.daddr = inet_addr(quoted_address);
    // The quoted datagram is one the client sent, so its port is the source; the kernel finds the
    // socket to tell by these quoted addresses and ports.
    packet.quoted_udp.source = htons(static_cast<uint16_t>(client_port));
    packet.quoted_udp.dest = htons(static_cast<uint16_t>(quoted_port));
    packet.quoted_udp.len = htons(sizeof(udphdr) + 5);
    // The kernel drops ICMP whose checksum is wrong: the ones' complement sum of its 16-bit words.
    const auto* words = reinterpret_cast<const uint16_t*>(&packet);
    // The checksum field must still be zero while the words are summed.
    uint32_t sum = 0;
    for (std::size_t i = 0; i < sizeof packet / 2; ++i)
        sum += words[i];
    // Folding can carry again, hence the loop: 0x2fffe gives 0x10000, then 1.
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    packet.icmp.checksum = static_cast<uint16_t>(~sum);
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (raw == -1)
        throw std::runtime_error(std::string("raw ICMP socket: ") + strerror(errno));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    const ssize_t put =
        sendto(raw, &packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const int error = errno;
    close(raw);
    if (put != static_cast<ssize_t>(sizeof packet))
        throw std::runtime_error(std::string("raw ICMP sendto: ") + strerror(error));
}
