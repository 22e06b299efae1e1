// The spread's readers of what it does not write itself at that moment: the host's copy, and
// nft's JSON of the table. Any input: no crash, no undefined behaviour, and a copy read is one
// that setup writes back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host_copy.h"
#include "nft_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const copy_reading reading = read_host_copy(text);
    if (reading.read) {
        if (reading.settings.count < fewest_servers || reading.settings.count > most_servers)
            abort();
        const copy_reading again = read_host_copy(write_host_copy("", reading.settings));
        if (!again.read || again.settings.count != reading.settings.count ||
            again.settings.seed != reading.settings.seed)
            abort();
    } else if (reading.problem.empty()) {
        abort();
    }
    (void)names_spread_table(text);
    server_set ports = 0;
    int highest = 0;
    if (read_set_ports(text, ports, highest) && (ports & ~all_of(highest)) != 0)
        abort();
    std::uint32_t seed = 0;
    long long modulus = 0;
    (void)read_hash(text, seed, modulus);
    return 0;
}
