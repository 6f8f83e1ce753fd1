#pragma once

#include <cstdint>
#include <string>

// One decoded client request, shared by pointer between the hub and its job.
struct RequestInfo {
    int32_t requestID = 0;
    std::string clientKey;
    std::string pipelineType;
};
