#include "RemoteHost/App/HostAppOptions.hpp"

namespace morlane {

const char* HostAppOptions::usage() {
    return "usage: morlane [--autostart] [--morlane-recovered] [--morlane-safe-mode]\n"
           "               [--service-url URL --ca FILE] [--version] [--help]\n";
}

std::optional<HostAppOptions> HostAppOptions::parse(const std::vector<std::string>& arguments, std::string& error) {
    HostAppOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--autostart") {
            options.autostart = true;
        } else if (a == "--morlane-recovered") {
            options.recovered = true;
        } else if (a == "--morlane-safe-mode") {
            options.safeMode = true;
        } else if (a == "--version") {
            options.version = true;
        } else if (a == "--help" || a == "-h") {
            options.help = true;
        } else if (a == "--service-url" || a == "--ca") {
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
                error = a + " needs a value";
                return std::nullopt;
            }
            (a == "--ca" ? options.caFile : options.serviceURL) = arguments[++i];
        } else {
            error = "unknown option " + a;
            return std::nullopt;
        }
    }
    if (options.serviceURL && options.serviceURL->find("://") == std::string::npos) {
        error = "--service-url takes an address with its scheme (wss://host/signal)";
        return std::nullopt;
    }
    if (options.caFile && !options.serviceURL) {
        error = "--ca goes with --service-url";
        return std::nullopt;
    }
    return options;
}

}  // namespace morlane
