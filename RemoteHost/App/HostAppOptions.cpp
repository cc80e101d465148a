/*
 * Turns the command line into a HostAppOptions value, or into nullopt with one error message at
 * the first problem found. A single pass reads the arguments, checking each option's own value as
 * it is taken; rules that involve the finished set run after the loop, so the order of options
 * does not matter. When an option is repeated, the last value stays.
 */
#include "RemoteHost/App/HostAppOptions.hpp"

namespace morlane {

namespace {

// ws://127.0.0.1:PORT/PATH or ws://[::1]:PORT/PATH: the browser service is never elsewhere.
bool isLoopbackLink(const std::string& url) {
    for (const std::string prefix : {"ws://127.0.0.1:", "ws://[::1]:"}) {
        if (url.rfind(prefix, 0) != 0) continue;
        const std::string rest = url.substr(prefix.size());
        const auto slash = rest.find('/');
        // With no slash, find() gives npos and the whole rest is taken as the port.
        const std::string port = rest.substr(0, slash);
        // The length and digit checks come first so that std::stoi can neither throw nor overflow:
        // 65535 passes, 70000 fails the range and 123456 fails the length.
        return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
               std::stoi(port) > 0 && std::stoi(port) < 65536;
    }
    return false;
}

}  // namespace

const char* HostAppOptions::usage() {
    return "usage: morlane [--autostart] [--morlane-recovered] [--morlane-safe-mode]\n"
           "               [--service-url URL --ca FILE] [--browser-service URL] [--version] [--help]\n";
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
        } else if (a == "--browser-service") {
            // The bound is tested before the value is read, so an option standing last is an
            // error. The increment below then skips the value, which is not parsed as an option.
            if (i + 1 >= arguments.size() || !isLoopbackLink(arguments[i + 1])) {
                error = "--browser-service takes a loopback address (ws://127.0.0.1:PORT/host)";
                return std::nullopt;
            }
            options.browserService = arguments[++i];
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
    // Checked here rather than in the loop because --ca may come before --service-url.
    if (options.caFile && !options.serviceURL) {
        error = "--ca goes with --service-url";
        return std::nullopt;
    }
    return options;
}

}  // namespace morlane
