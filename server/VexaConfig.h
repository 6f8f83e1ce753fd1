// The server configuration: the process-wide settings typed by key, and the version text.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "server/configKeys.h"
#include "server/startupLines.h"

// The server's settings from vexaServerConfig.cfg, typed by key. Created once
// at start-up before any other thread exists, read without locks afterwards.
class VexaConfig {
public:
    // Creates the singleton and loads the first configuration file found: the
    // "-c" path, the share path, then VEXA_SERVER_ROOT (or the install folder).
    static void Create(const std::string& configPath);
    // The singleton, or nullptr (with an error line) before Create.
    static VexaConfig* GetConfig();

    // Reads `path`: numbers whole (blanks around them allowed), each held to
    // its key's range (server/configKeys.h), what is refused or clamped
    // warned of. Its lines are kept in StartupLines as well.
    void Load(const std::string& path);

    bool GetInt(const std::string& key, int32_t& out, int32_t defaultValue) const;
    bool GetFloat(const std::string& key, float& out, float defaultValue) const;
    bool GetString(const std::string& key, std::string& out, const std::string& defaultValue) const;
    // The names of `keys` that no loaded line set, in the order given. Any
    // thread after Create.
    std::vector<std::string> MissingKeys(std::span<const TextConfigKey* const> keys) const;
    // The lines Create and Load wrote, which went to standard error before
    // any log file was open. Any thread after Create.
    const StartupLines& LoadLines() const { return loadLines; }

private:
    std::map<std::string, int32_t> ints;
    std::map<std::string, float> floats;
    std::map<std::string, std::string> strings;
    StartupLines loadLines;
};

// The configured value of `key`, else the key's default (also before Create,
// with GetConfig's error line). Any thread after start-up.
std::int32_t configValue(const IntConfigKey& key);
float configValue(const FloatConfigKey& key);
std::string configValue(const TextConfigKey& key);

std::string getVexaVersion();
