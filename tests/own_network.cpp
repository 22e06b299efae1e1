// Linked into every test program that starts the real programs. As root (the machine's, or an
// ordinary user's in a user namespace of the program's own, see namespaces.h), each test runs in
// a network namespace of its own with only loopback, so no other program on the machine can hold
// its ports or send it strays. Without root the tests share the machine's loopback: the cases
// that bind a given port take turns (ports_turn), and skip when another program holds it.

#include <cstdio>
#include <exception>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

#include "peer.h"
#include "skip.h"

namespace {

class own_network_per_test : public testing::EmptyTestEventListener {
    // The test's thread is the one that enters the namespace, and every program it starts and
    // every thread it makes inherit it.
    void OnTestStart(const testing::TestInfo&) override
    {
        if (geteuid() != 0)
            return;
        try {
            network.emplace();
        } catch (const std::exception& error) {
            if (in_ci())
                ADD_FAILURE() << "no network namespace of its own: " << error.what();
            else
                fprintf(stderr, "running on the shared loopback: %s\n", error.what());
        }
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        network.reset();
    }

    std::optional<private_network> network;
};

[[maybe_unused]] const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new own_network_per_test);
    return true;
}();

} // namespace
