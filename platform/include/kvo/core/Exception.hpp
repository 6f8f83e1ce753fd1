// The exception type every platform failure is reported as.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>

namespace kvo {

// Every failure the platform reports to its callers.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::ostream& operator<<(std::ostream& out, const Exception& e);

}  // namespace kvo
