// Seeds of randomised tests: CORVANE_TEST_SEED=<n> reruns a test with the seed it printed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>

namespace CorvaneTest {

// The seed of the current test, printed so that a failure can be replayed.
inline uint64_t TestSeed(const char* what) {
    const char* fixed = std::getenv("CORVANE_TEST_SEED");
    const uint64_t seed = fixed != nullptr && *fixed != 0 ? std::strtoull(fixed, nullptr, 10)
                                                          : (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    std::cout << "[ seed ] " << what << ": CORVANE_TEST_SEED=" << seed << std::endl;
    return seed;
}

}  // namespace CorvaneTest
