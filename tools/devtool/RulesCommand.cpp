// morlane-devtool rules: the host's pure presentation rules from the command line.

#include <ostream>
#include <string>

#include "RemoteHost/Views/Rules/HostSessionReadout.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

int rulesReadout(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool rules readout",
        .summary = "Reads a session diagnostic line and prints the live readout as one JSON line.",
        .operands = "LINE",
        .minOperands = 1,
        .maxOperands = 1,
        .details = "Fields: route (direct, relayed or null), roundTripMs, framesPerSecond, caption and\n"
                   "  spokenCaption; a line holding none of route, round trip or frame rate prints {\"readout\": null}.",
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;
    const auto readout = HostSessionReadout::parse(parsed->operands().front());
    if (!readout) {
        tools::EventPrinter(out).print("readout", {{"readout", nullptr}});
        return exitSuccess;
    }
    Json fields = Json::object();
    fields["route"] = readout->route ? Json(std::string(name(*readout->route))) : Json(nullptr);
    fields["roundTripMs"] = readout->roundTripMs ? Json(*readout->roundTripMs) : Json(nullptr);
    fields["framesPerSecond"] = readout->framesPerSecond ? Json(*readout->framesPerSecond) : Json(nullptr);
    fields["caption"] = readout->caption();
    fields["spokenCaption"] = readout->spokenCaption();
    tools::EventPrinter(out).print("readout", fields);
    return exitSuccess;
}

}  // namespace morlane::devtool
