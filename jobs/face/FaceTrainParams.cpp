// The enrolment job's parameters: database path checks and the image and id lists.
#include <filesystem>
#include <system_error>
#include <vector>

#include "jobs/face/PplnWrapFaceTrain.h"
#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

namespace fs = std::filesystem;

bool PplnWrapFaceTrain::setParams() {
    const std::string& dbFaces = _requestInfo->getString("dbFaces");
    // The file system would end the name at the NUL: another file.
    if (dbFaces.find('\0') != std::string::npos) {
        KVO_LOG_ERROR(kLogger, "PplnWrapFaceTrain.setParams: NUL byte in pathDBFile");
        sendFailed("Invalid DB file path");
        return false;
    }
    const fs::path pathDBFile(dbFaces);
    // The error_code forms: an unreadable path fails the check instead of throwing.
    std::error_code error;
    if (fs::is_directory(pathDBFile, error)) {
        KVO_LOG_ERROR(kLogger, "PplnWrapFaceTrain.setParams: boost::filesystem::is_directory pathDBFile");
        sendFailed("Invalid DB file path");
        return false;
    }
    // A database is a regular file, or nothing yet: never a FIFO, a device or
    // a symbolic link (which would have the database written elsewhere).
    if (const fs::file_status status = fs::symlink_status(pathDBFile, error);
        fs::exists(status) && !fs::is_regular_file(status)) {
        KVO_LOG_ERROR(kLogger, "PplnWrapFaceTrain.setParams: NOT A REGULAR FILE pathDBFile="
                                   << kvo::log::clientTextForLog(dbFaces));
        sendFailed("Invalid DB file path");
        return false;
    }
    if (!fs::is_directory(pathDBFile.parent_path(), error)) {
        KVO_LOG_ERROR(kLogger, "PplnWrapFaceTrain.setParams: NOT boost::filesystem::is_directory pathDBFolder");
        sendFailed("Invalid DB parent path");
        return false;
    }
    std::string images;
    std::string idsText;
    buildImagesAndIDsLists(_requestInfo->getString("imagePath"), _requestInfo->getString("fileList"),
                           _requestInfo->getInt("objectID"), images, idsText);
    _pipelineConfig.applyParameters({{"DATABASE", dbFaces}, {"IMAGES", images}, {"IDS", idsText}});
    return true;
}

bool PplnWrapFaceTrain::buildImagesAndIDsLists(const std::string& imagesPath, const std::string& fileList,
                                               std::int32_t objectID, std::string& images, std::string& idsText) {
    std::vector<std::string> items;
    if (!fileList.empty()) {
        items = stringSplit(fileList, ',');
        // A comma ends an item rather than starting one.
        if (items.back().empty()) items.pop_back();
    }
    KVO_LOG_INFO(kLogger, "PplnWrapFaceTrain.buildImagesAndIDsLists: objectID="
                              << objectID << "  imagesPath=" << kvo::log::clientTextForLog(imagesPath)
                              << "  asList.size=" << items.size());
    images = "[";
    idsText = "[";
    const std::string id = std::to_string(objectID);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            images += ',';
            idsText += ',';
        }
        images += imagesPath + "/" + items[i];
        idsText += id;
    }
    images += ']';
    idsText += ']';
    return true;
}
