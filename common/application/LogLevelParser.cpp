/*
 * Maps a level name to its log4cplus number by a case-insensitive scan of seven fixed names.
 */
#include "common/application/LogLevelParser.hpp"

#include <array>
#include <boost/algorithm/string/predicate.hpp>
#include <utility>

namespace quenmark::common {

int parseLogLevel(const std::string& name) {
    static constexpr std::array<std::pair<const char*, int>, 7> kLevels = {{{"trace", 0},
                                                                            {"debug", 10000},
                                                                            {"info", 20000},
                                                                            {"warn", 30000},
                                                                            {"error", 40000},
                                                                            {"fatal", 50000},
                                                                            {"off", 60000}}};
    for (const auto& [levelName, level] : kLevels) {
        // Compared under the global locale: "WARN" gives 30000, while "warning" or a name with
        // spaces falls through to -1.
        if (boost::algorithm::iequals(name, levelName, std::locale())) {
            return level;
        }
    }
    return -1;
}

}  // namespace quenmark::common
