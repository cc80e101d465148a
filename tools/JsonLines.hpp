#pragma once

#include <ostream>
#include <string>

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

}  // namespace morlane::tools
