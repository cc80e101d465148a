// `morlane-devtool control check`: one JSON control packet per input line; for each, prints
// "valid <the packet re-encoded in canonical form>" or "invalid <reason>", where the reason is
// the RemoteError case ("invalidMessage", "stale") or the decoding error.

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>

#include "Foundation/Json.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Protocol/ControlPacket.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

int controlCheck(std::span<const std::string> arguments, std::istream& in, std::ostream& out, std::ostream& err) {
    // The spec lists no options or operands, so maxOperands stays 0 and a stray word is a usage
    // error.
    static const CommandLine commandLine({
        .command = "morlane-devtool control check",
        .summary = "Reads one JSON control packet per line of standard input and prints \"valid <packet>\" or\n"
                   "  \"invalid <reason>\" for each.",
    });
    int status = exitSuccess;
    if (!commandLine.parse(arguments, out, err, status)) return status;
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only the '\n', so input with CRLF line ends would leave a '\r' in the
        // packet and in its byte count.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The try sits inside the loop, so a bad packet costs only its own line and reading goes
        // on.
        try {
            // Checked before decoding, so an oversized line is never parsed; exactly maxBytes
            // still passes.
            if (line.size() > ControlPacket::maxBytes) {
                out << "invalid oversize: " << line.size() << " bytes\n";
                continue;
            }
            ControlPacket packet = ControlPacket::decode(line);
            // Thrown to share the RemoteError handler below. It comes before validate, so a packet
            // of another version is reported as stale whatever else validate would object to.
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
    // Flushing first brings a late write error into the stream state tested next. Invalid packets
    // don't change the exit status.
    out.flush();
    if (!out) return commandLine.failure(err, std::string("cannot write the output: ") + std::strerror(errno));
    return exitSuccess;
}

}  // namespace morlane::devtool
