#pragma once

#include <string>

namespace quenmark::common {

/// The log4cplus level number of a level name ("trace" to "off", any case);
/// -1 for any other text.
int parseLogLevel(const std::string& name);

}  // namespace quenmark::common
