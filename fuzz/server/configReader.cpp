// Fuzzes the server configuration reader with whole configuration files.
#include <unistd.h>

#include <string>

#include <sys/mman.h>

#include "fuzz/common/discardLogs.h"
#include "fuzz/common/fuzzTarget.h"
#include "kvo/log/log.hpp"
#include "server/VexaConfig.h"
#include "server/configKeys.h"

namespace {

// The reader takes a path: each input is written to one in-memory file.
int configFile = -1;

// Names the in-memory file by a path, since Load reads only from a path.
std::string configPath() { return "/proc/self/fd/" + std::to_string(configFile); }

void writeConfigFile(const std::uint8_t* data, std::size_t size) {
    // Emptying first keeps the tail of a longer earlier input from trailing the new bytes.
    if (::ftruncate(configFile, 0) != 0) vexa::fuzz::failProperty("cannot empty the in-memory file");
    std::size_t done = 0;
    while (done < size) {
        // Writes at explicit offsets and loops, so a partial write continues where it stopped; a
        // zero or failing write aborts the run.
        const ssize_t n = ::pwrite(configFile, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) vexa::fuzz::failProperty("cannot write the in-memory file");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vexa::fuzz::discardLogs(kvo::log::warning);
    // Created once and reused for every input.
    configFile = ::memfd_create("vexa-fuzz-config", 0);
    if (configFile < 0) vexa::fuzz::failProperty("no in-memory file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    writeConfigFile(data, size);
    // A fresh configuration for each input, so keys from earlier inputs cannot carry over.
    VexaConfig config;
    config.Load(configPath());
    // Whatever the file says, every number a reader gets lies in its key's range.
    for (const FloatConfigKey* key : configKeys::kFloatKeys) {
        float value = 0;
        config.GetFloat(std::string(key->name), value, key->defaultValue);
        // Written as a negated range test so that a NaN value also fails.
        if (!(value >= key->range.least && value <= key->range.most))
            vexa::fuzz::failProperty(std::string(key->name) + " read outside its range");
    }
    for (const IntConfigKey* key : configKeys::kIntKeys) {
        std::int32_t value = 0;
        config.GetInt(std::string(key->name), value, key->defaultValue);
        if (value < key->range.least || value > key->range.most)
            vexa::fuzz::failProperty(std::string(key->name) + " read outside its range");
    }
    return 0;
}
