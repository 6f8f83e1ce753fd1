// Printing platform exceptions.
#include "kvo/core/Exception.hpp"

namespace kvo {

std::ostream& operator<<(std::ostream& out, const Exception& e) { return out << e.what(); }

}  // namespace kvo
