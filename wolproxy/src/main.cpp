#include <iostream>

int main() {
    std::cout << "Orvo WebServices Wake On Lan Proxy server\n"
              << "   Usage: OrvoWolProxy.exe <parameter>\n"
              << "      --install: installs as windows service\n"
              << "      --uninstall: removes the windows service\n"
              << "      --interactive <optional loglevel>: runs the service from the commandline for debugging "
                 "purposes. Possible values for loglevel are: 'trace', 'debug', 'info', 'warn', 'error', 'fatal' "
                 "and 'off'.\n"
              << "      --config <portnumber>: updates the server port used in the config file.\n"
              << std::endl;
    return 0;
}
