// The process-wide hub behind main and the transport, and the logging set-up at start.
#include "server/hubWrappers.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <sstream>

#include "kvo/core/environment.hpp"
#include "kvo/engine/ValueText.hpp"
#include "kvo/log/log.hpp"
#include "kvo/videoio/pictureLimits.hpp"
#include "server/VexaConfig.h"
#include "server/messaging/redactClientKeys.h"

static const char* const kLogger = "root";

namespace {

std::shared_ptr<MessageHandler> hub;

const char* const kLoggingTemplate =
    "\n"
    "async: 1\n"
    "flush: %s\n"
    "sinks:\n"
    "- type: file\n"
    "  path: %s\n"
    "  limits:\n"
    "    size: %s\n"
    "    count: %s\n"
    "  level: %s\n"
    "levels:\n"
    "  %s:\n"
    "  - \".*\"\n";

// `text` as a YAML double-quoted scalar, so no configured text (a level with a
// blank, a quote in a path) can change the document's structure.
std::string yamlQuoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A mapping key: a plain level name stays bare as the template has it, any
// other text is quoted.
std::string yamlKey(const std::string& text) { return kvo::valueText::isPlainName(text) ? text : yamlQuoted(text); }

// Substitutes each "%s" of the template in turn.
std::string fillTemplate(const std::string& format, const std::initializer_list<std::string>& values) {
    std::string out;
    auto value = values.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && value != values.end()) {
            out += *value++;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

// The configuration's lines went to standard error before the log file was
// configured from them: the file gets them too, so that it alone tells how
// the server started.
void writeConfigurationLines() {
    const VexaConfig* config = VexaConfig::GetConfig();
    if (!config || config->LoadLines().lines().empty()) return;
    const StartupLines& kept = config->LoadLines();
    KVO_LOG_INFO(kLogger, "main: the configuration's lines, written to standard error before this file opened:");
    for (const StartupLine& line : kept.lines()) {
        KVO_LOG_BURST(kLogger, line.level, static_cast<int>(StartupLines::kMostLines), line.text);
    }
    if (kept.notKept() > 0) {
        KVO_LOG_WARNING(kLogger, "main: " << kept.notKept() << " more configuration lines are on standard error only");
    }
}

// Log file and level from configuration and environment. False when a
// configured log file cannot be set up.
bool initLogging() {
    const std::string dir = kvo::getenv("VEXA_LOG_DIR", configValue(configKeys::kLoggingBasePath));
    const std::string levelText = kvo::getenv("VEXA_LOG_LEVEL", configValue(configKeys::kLoggingLevel));

    int level = kvo::log::info;
    kvo::log::toLevel(levelText, level);

    if (!dir.empty()) {
        const std::string logDir = kvo::resolve_path_relative_to_kvo(dir, false);
        std::string logFile = logDir + "/vexa.log";
        std::replace(logFile.begin(), logFile.end(), '\\', '/');
        KVO_LOG_INFO(kLogger, "Creating log path " << logDir);
        try {
            std::filesystem::create_directories(logDir);
            std::istringstream yaml(buildLoggingConfig(
                levelText, logFile,
                {configValue(configKeys::kLoggingFileBytes), configValue(configKeys::kLoggingOldFiles)}));
            kvo::log::reset();
            kvo::log::configure(yaml);
        } catch (const std::exception& e) {
            KVO_LOG_ERROR(kLogger, "main: ERROR  cannot set up logging in " << logDir << " (" << e.what() << ")");
            return false;
        }
    } else {
        // Standard error too is written by a thread of its own, off the loop and the workers.
        std::istringstream yaml("async: 1\nsinks:\n- type: stderr\n");
        kvo::log::configure(yaml);
    }
    kvo::log::setLevel(level);
    if (!dir.empty()) writeConfigurationLines();
    return true;
}

// Jobs find their pipeline files only through these keys; without them every
// job fails with a path ending in the default texts, so say so at start.
void warnOfMissingPipelineKeys() {
    const VexaConfig* config = VexaConfig::GetConfig();
    if (!config) return;
    std::string names;
    for (const std::string& name : config->MissingKeys(configKeys::kPipelineKeys))
        names += (names.empty() ? "" : ", ") + name;
    if (!names.empty()) {
        KVO_LOG_WARNING(kLogger, "main: WARNING  pipeline keys missing, jobs that need them fail: " << names);
    }
}

// Every picture and video reader of the process applies these from now on.
void applyPictureLimits() {
    kvo::ffmpeg::setPictureLimits(configuredPictureLimits(configValue(configKeys::kMaxPictureMegapixels),
                                                          configValue(configKeys::kMaxPictureSide)));
    const kvo::ffmpeg::PictureLimits limits = kvo::ffmpeg::pictureLimits();
    KVO_LOG_INFO(kLogger,
                 "main: pictures up to " << limits.maxPixels << " pixels and " << limits.maxSide << " pixels a side");
}

}  // namespace

std::string buildLoggingConfig(const std::string& levelText, const std::string& logFilePath,
                               const LogFileLimits& limits) {
    return fillTemplate(kLoggingTemplate,
                        {yamlQuoted(levelText), yamlQuoted(logFilePath), std::to_string(limits.fileBytes),
                         std::to_string(limits.oldFiles), yamlQuoted(levelText), yamlKey(levelText)});
}

kvo::ffmpeg::PictureLimits configuredPictureLimits(std::int64_t megapixels, std::int64_t side) {
    constexpr std::int64_t kPixelsPerMegapixel = 1'000'000;
    constexpr std::int64_t kMostMegapixels = std::numeric_limits<std::int64_t>::max() / kPixelsPerMegapixel;
    return {std::clamp<std::int64_t>(megapixels, 1, kMostMegapixels) * kPixelsPerMegapixel,
            static_cast<int>(std::clamp<std::int64_t>(side, 1, std::numeric_limits<int>::max()))};
}

bool MessageHandler_Bootstrap(WriteCallback writeCallback, const std::string& configPath) {
    kvo::log::setTextFilter(redactClientKeys);
    KVO_LOG_INFO(kLogger, "Bootstrapping configuration...");
    VexaConfig::Create(configPath);
    KVO_LOG_INFO(kLogger, "Initializing logging...");
    if (!initLogging()) return false;
    KVO_LOG_INFO(kLogger, "Logging initialized.");
    warnOfMissingPipelineKeys();
    applyPictureLimits();
    KVO_LOG_INFO(kLogger, "Creating message handler ...");
    hub = std::make_shared<MessageHandler>();
    return hub->Init(std::move(writeCallback));
}

int MessageHandler_Wait() { return hub->Wait(); }

bool MessageHandler_FeedData(ClientHandle handle, const char* data, std::size_t count) {
    const bool keep = hub->FeedData(handle, data, count);
    hub->SignalMessageBuilder();
    return keep;
}

int MessageHandler_ClientHandlerCreate(ClientHandle handle, std::shared_ptr<void> owner, std::string peerAddress,
                                       std::shared_ptr<ConnectionCharge> charge) {
    hub->ClientHandlerCreate(handle, std::move(owner), std::move(peerAddress), std::move(charge));
    return 0;
}

void MessageHandler_ClientInvalidate(ClientHandle handle) {
    hub->ClientHandlerInvalidate(handle);
    hub->SignalMessageBuilder();
}
