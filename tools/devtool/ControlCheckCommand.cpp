// `morlane-devtool control check`: one JSON control packet per input line; for each, prints
// "valid <the packet re-encoded in canonical form>" or "invalid <reason>", where the reason is
// the RemoteError case ("invalidMessage", "stale") or the decoding error.

#include <istream>
#include <ostream>

#include "Foundation/Json.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Protocol/ControlPacket.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

int controlCheck(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    if (!arguments.empty()) {
        err << "usage: morlane-devtool control check < packets.jsonl\n";
        return 2;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        try {
            if (line.size() > ControlPacket::maxBytes) {
                out << "invalid oversize: " << line.size() << " bytes\n";
                continue;
            }
            ControlPacket packet = ControlPacket::decode(line);
            if (packet.version != ControlPacket::currentVersion) throw RemoteError::stale();
            packet.validate();
            out << "valid " << writeJson(packet.toJson(), JsonForm::canonical) << "\n";
        } catch (const RemoteError& e) {
            out << "invalid " << RemoteError::name(e.kind()) << "\n";
        } catch (const JsonDecodeError& e) {
            out << "invalid decoding: " << e.what() << "\n";
        } catch (const JsonEncodeError& e) {
            out << "invalid encoding: " << e.what() << "\n";
        }
    }
    return 0;
}

}  // namespace morlane::devtool
