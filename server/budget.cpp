/*
 * Finds the budget of a source by address and port, and spends one answer from it if any is left.
 * spend_answer hashes the source to a bucket, walks that bucket's chain, and either moves the slot
 * it finds to the front of the recency list or takes a slot and links it into both; only then is
 * the budget grown and spent. A slot in use sits in one bucket chain and in the recency list, so
 * taking it over means unlinking it from both. start_budgets sets the key that places sources in
 * buckets, so a new key needs the emptied table it leaves.
 */
#include "budget.h"

#include <cstring>
#include <ctime>

namespace {

static_assert(budget_sources < 65536, "slot numbers are 16 bits");
static_assert((budget_buckets & (budget_buckets - 1)) == 0, "a power of two");
static_assert(budget_answers <= 255, "answers are 8 bits");

// bits must lie between 1 and 63: at 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotate(std::uint64_t word, int bits)
{
    return (word << bits) | (word >> (64 - bits));
}

struct sip_state {
    std::uint64_t v0, v1, v2, v3;
};

void sip_round(sip_state& s)
{
    s.v0 += s.v1;
    s.v1 = rotate(s.v1, 13);
    s.v1 ^= s.v0;
    s.v0 = rotate(s.v0, 32);
    s.v2 += s.v3;
    s.v3 = rotate(s.v3, 16);
    s.v3 ^= s.v2;
    s.v0 += s.v3;
    s.v3 = rotate(s.v3, 21);
    s.v3 ^= s.v0;
    s.v2 += s.v1;
    s.v1 = rotate(s.v1, 17);
    s.v1 ^= s.v2;
    s.v2 = rotate(s.v2, 32);
}

void sip_take(sip_state& s, std::uint64_t block)
{
    s.v3 ^= block;
    sip_round(s);
    sip_round(s);
    s.v0 ^= block;
}

// number must not be 0, which would index before the array; callers test for "none" first.
budget_slot& slot_at(budget_table& table, std::uint16_t number)
{
    return table.slots[number - 1];
}

std::uint16_t bucket_of(const budget_table& table, const sockaddr_in& source)
{
    // The address fills bits 0 to 31 and the port bits 32 to 47, so two different sources never
    // give the same word.
    const std::uint64_t word = static_cast<std::uint64_t>(source.sin_addr.s_addr) |
                               static_cast<std::uint64_t>(source.sin_port) << 32;
    return static_cast<std::uint16_t>(siphash_word(table.key, word) & (budget_buckets - 1));
}

void unlink_recency(budget_table& table, std::uint16_t number)
{
    budget_slot& slot = slot_at(table, number);
    // A slot with no neighbour on one side is that end of the list, so the table's own end moves
    // instead.
    if (slot.newer != 0)
        slot_at(table, slot.newer).older = slot.older;
    else
        table.newest = slot.older;
    if (slot.older != 0)
        slot_at(table, slot.older).newer = slot.newer;
    else
        table.oldest = slot.newer;
    slot.newer = slot.older = 0;
}

void make_newest(budget_table& table, std::uint16_t number)
{
    budget_slot& slot = slot_at(table, number);
    slot.newer = 0;
    slot.older = table.newest;
    if (table.newest != 0)
        slot_at(table, table.newest).newer = number;
    table.newest = number;
    if (table.oldest == 0)
        table.oldest = number;
}

void unlink_bucket(budget_table& table, std::uint16_t number)
{
    // link points at the field that holds the number, be it the head or a slot's next, so one
    // write removes either. The slot must be in its chain, or the walk would run on to 0.
    std::uint16_t* link = &table.heads[slot_at(table, number).bucket];
    while (*link != number)
        link = &slot_at(table, *link).next;
    *link = slot_at(table, number).next;
}

// A free slot while there are any, else the one seen least recently, out of both lists.
std::uint16_t take_slot(budget_table& table)
{
    if (table.used < budget_sources)
        return ++table.used;
    const std::uint16_t number = table.oldest;
    unlink_bucket(table, number);
    unlink_recency(table, number);
    return number;
}

// The budget is below full here, but for a new source, whose refill is now: every call spends an
// answer or finds none. Growing back to full sets the refill to now, so a full one banks no time.
void grow_back(budget_slot& slot, std::int64_t now)
{
    if (now <= slot.refilled)
        return;
    const std::int64_t grown = (now - slot.refilled) / budget_refill_ns;
    if (grown == 0)
        return;
    // Compared before narrowing, so a long idle time cannot overflow the 8-bit count.
    if (grown >= budget_answers - slot.answers) {
        slot.answers = budget_answers;
        slot.refilled = now;
    } else {
        slot.answers = static_cast<std::uint8_t>(slot.answers + grown);
        // Only whole steps are added, so the remainder still counts: with 3 answers left and 4.5
        // seconds gone, 4 grow back and half a second stays banked.
        slot.refilled += grown * budget_refill_ns;
    }
}

} // namespace

std::int64_t monotonic_ns()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so a 32-bit time_t cannot overflow.
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::uint64_t siphash_word(const std::uint64_t (&key)[2], std::uint64_t word)
{
    sip_state state{key[0] ^ 0x736f6d6570736575u, key[1] ^ 0x646f72616e646f6du,
                    key[0] ^ 0x6c7967656e657261u, key[1] ^ 0x7465646279746573u};
    sip_take(state, word);
    // The last block holds only the message's length, 8, in its top byte.
    sip_take(state, std::uint64_t{8} << 56);
    state.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        sip_round(state);
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

void start_budgets(budget_table& table, std::uint64_t key0, std::uint64_t key1)
{
    // No bucket holds a slot while none is taken.
    if (table.used != 0) {
        memset(table.heads, 0, sizeof table.heads);
        // Slots are handed out from the front, so the first used ones are all that were written.
        memset(table.slots, 0, table.used * sizeof table.slots[0]);
    }
    table.used = table.newest = table.oldest = 0;
    table.key[0] = key0;
    table.key[1] = key1;
}

bool has_budget(const sockaddr_in& source)
{
    const int port = ntohs(source.sin_port);
    return port >= lowest_server_port && port <= highest_server_port;
}

bool spend_answer(budget_table& table, const sockaddr_in& source, std::int64_t now)
{
    const std::uint16_t bucket = bucket_of(table, source);
    std::uint16_t number = table.heads[bucket];
    while (number != 0 && (slot_at(table, number).address != source.sin_addr.s_addr ||
                           slot_at(table, number).port != source.sin_port))
        number = slot_at(table, number).next;
    if (number == 0) {
        // Must come before the bucket's head is read below: the slot taken over may itself be the
        // head of this bucket.
        number = take_slot(table);
        budget_slot& slot = slot_at(table, number);
        slot.address = source.sin_addr.s_addr;
        slot.port = source.sin_port;
        slot.bucket = bucket;
        slot.next = table.heads[bucket];
        table.heads[bucket] = number;
        slot.answers = budget_answers;
        slot.refilled = now;
        make_newest(table, number);
    } else if (table.newest != number) {
        unlink_recency(table, number);
        make_newest(table, number);
    }
    budget_slot& slot = slot_at(table, number);
    grow_back(slot, now);
    // Keeps the decrement from wrapping 0 round to 255.
    if (slot.answers == 0)
        return false;
    --slot.answers;
    return true;
}
