/*
 * Builds a notify-type systemd unit text from a description and an ExecStart command.
 */
#include "tests/support/ServiceUnit.hpp"

namespace quenmark::test {

std::string serviceUnit(const std::string& description, const std::string& execStart) {
    return "[Unit]\nDescription=" + description + "\n\n[Service]\nType=notify\nExecStart=" + execStart + "\n";
}

}  // namespace quenmark::test
