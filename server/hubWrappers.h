// The only way main and the loop callbacks reach the process-wide hub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kvo/videoio/pictureLimits.hpp"
#include "server/configKeys.h"
#include "server/messaging/MessageHandler.h"

// Configuration, logging, then the hub and its threads. False: start-up fails.
bool MessageHandler_Bootstrap(WriteCallback writeCallback, const std::string& configPath);
int MessageHandler_Wait();
// False when the connection broke the line-length cap and must be closed.
bool MessageHandler_FeedData(ClientHandle handle, const char* data, std::size_t count);
// `owner` keeps the handle's memory alive while the registry holds the record;
// `peerAddress` names the connection in the log until it holds a key.
// `charge` follows the name of the lines of the connection's messages.
int MessageHandler_ClientHandlerCreate(ClientHandle handle, std::shared_ptr<void> owner, std::string peerAddress,
                                       std::shared_ptr<ConnectionCharge> charge);
void MessageHandler_ClientInvalidate(ClientHandle handle);

// How large the log grows: bytes a file holds before it is renamed, and the
// older files kept beside it (the settings LoggingFileBytes and LoggingOldFiles).
struct LogFileLimits {
    std::int64_t fileBytes = configKeys::kLoggingFileBytes.defaultValue;
    std::int64_t oldFiles = configKeys::kLoggingOldFiles.defaultValue;
};

// The YAML logging document for a log file at `logFilePath`, at `levelText`,
// rotated within `limits`. Pure; any thread.
std::string buildLoggingConfig(const std::string& levelText, const std::string& logFilePath,
                               const LogFileLimits& limits = {});

// The picture limits of the settings MaxPictureMegapixels and MaxPictureSide:
// megapixels below 1 count as one megapixel, a side below 1 as one pixel.
// Pure; any thread.
kvo::ffmpeg::PictureLimits configuredPictureLimits(std::int64_t megapixels, std::int64_t side);
