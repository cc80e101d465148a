#pragma once

#include <ostream>
#include <string>

#include "Foundation/FrameTrace.hpp"
#include "Foundation/Json.hpp"

namespace morlane::tools {

// Prints one JSON object per line ({"event": ..., fields...}) and flushes, so that a reader
// sees each event as it happens. Used on one thread.
class EventPrinter {
public:
    explicit EventPrinter(std::ostream& out) : out_(out) {}

    void print(const std::string& event, const Json& fields = Json::object()) {
        Json line = Json::object();
        line["event"] = event;
        for (const auto& [key, value] : fields.items()) line[key] = value;
        out_ << writeJson(line, JsonForm::log) << '\n';
        out_.flush();
    }

private:
    std::ostream& out_;
};

// Prints the frame-trace entries recorded since the last call as one "frameTrace" line:
// {"entries": [[stage, readUs, frameUs, rtp or null, atUs], ...], "lost": n}. Nothing when tracing
// is off or nothing is new. One caller per process (the ring has one reader).
inline void printFrameTrace(EventPrinter& printer) {
    if (!FrameTrace::enabled()) return;
    static FrameTrace::Entry entries[FrameTrace::kCapacity];
    const std::size_t count = FrameTrace::drain(entries, FrameTrace::kCapacity);
    if (count == 0) return;
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const auto& e = entries[i];
        list.push_back(Json::array({FrameTrace::name(e.stage), e.readUs, e.frameUs,
                                    e.hasRtp ? Json(e.rtp) : Json(nullptr), e.atUs}));
    }
    printer.print("frameTrace", {{"entries", std::move(list)}, {"lost", FrameTrace::lost()}});
}

}  // namespace morlane::tools
