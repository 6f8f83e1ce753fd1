// The entry points every fuzz target defines, and how a target reports a broken property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Called once before the first input, on the fuzzing thread: sets up what the
// target keeps between inputs. Returns 0; a set-up it cannot make aborts.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

// Called for every input, on the fuzzing thread. Returns 0 for any bytes: a
// crash, a sanitizer report, an escaping exception or failProperty is a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vexa::fuzz {

// Ends the run as a crash, so the fuzzer keeps the input that broke `what`.
// Any thread.
[[noreturn]] inline void failProperty(const std::string& what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what.c_str());
    std::abort();
}

}  // namespace vexa::fuzz
