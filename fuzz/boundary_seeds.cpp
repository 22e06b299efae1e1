// Writes the seeds that sit at the text's cut, sized from the programs' own text size, so that
// they move with it: FOLDER/datagram/ and FOLDER/display/ each get theirs.

#include <cstddef>
#include <cstdio>
#include <string>

#include "endpoint.h"

namespace {

// Bytes 1..255 over and over: no zero byte, every other value.
std::string cycle(std::size_t size)
{
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes += static_cast<char>(i % 255 + 1);
    return bytes;
}

bool write_seed(const std::string& path, const std::string& bytes)
{
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return fclose(out) == 0 && written;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: boundary_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    // A zero byte past the cut, so that the text ends at the cut and not at the zero.
    const std::string zero_past_the_cut = cycle(text_size + 24) + '\0' + cycle(19);
    const struct {
        const char* name;
        std::string bytes;
    } seeds[] = {
        {"datagram/one_short_of_the_cut", cycle(text_size - 1)},
        {"datagram/at_the_cut", cycle(text_size)},
        {"datagram/one_past_the_cut", cycle(text_size + 1)},
        {"datagram/zero_past_the_cut", zero_past_the_cut},
        // A two-byte character whose second byte the cut leaves out.
        {"display/character_at_the_cut", std::string(text_size - 1, 'a') + "\xc3"},
    };
    for (const auto& seed : seeds) {
        if (!write_seed(folder + "/" + seed.name, seed.bytes)) {
            fprintf(stderr, "boundary_seeds: cannot write %s/%s\n", folder.c_str(), seed.name);
            return 1;
        }
    }
    return 0;
}
