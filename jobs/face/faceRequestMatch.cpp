// Whether a face job serves a request: same pipeline type and the same text elements.
#include "jobs/face/faceRequestMatch.h"

#include <string>

#include "kvo/log/clientText.hpp"
#include "kvo/log/log.hpp"

static const char* const kLogger = "root";

bool faceRequestMatches(const RequestInfo& mine, const RequestInfo& given, const char* job,
                        std::initializer_list<const char*> elements) {
    // The pipeline type is checked first; a cancel carries another type, so it fails here.
    if (given.pipelineType != mine.pipelineType) {
        KVO_LOG_INFO(kLogger, job << ".MatchesRequestInfo: fail for pipelineType=" << given.pipelineType);
        return false;
    }
    for (const char* element : elements) {
        // The job's own value is what the failure log shows, not the request's value.
        const std::string& own = mine.getString(element);
        // Elements are compared as exact strings in list order; the first difference ends the
        // check.
        if (given.getString(element) != own) {
            KVO_LOG_INFO(kLogger,
                         job << ".MatchesRequestInfo: fail for " << element << "=" << kvo::log::clientTextForLog(own));
            return false;
        }
    }
    KVO_LOG_INFO(kLogger, job << ".MatchesRequestInfo: match");
    return true;
}
