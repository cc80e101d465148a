#pragma once

namespace morlane::testing {

// What aiortc_answer.py received over the second half of its frames, on the sender's clock (the
// frames' RTP timestamps): frames a second and kbit/s as the sender produced them. A busy
// receiver that decodes frames late and then all at once changes rates taken on its own clock,
// not these. Zero when the peer saw no timestamps.
struct ReceivedRates {
    double fps = 0;
    double kbps = 0;
};

// From the peer's printed result (any JSON type of nlohmann's).
template <typename Json>
ReceivedRates receivedRates(const Json& result, int frames) {
    const auto number = [&result](const char* key) {
        return result.contains(key) && result[key].is_number() ? result[key].template get<double>() : 0.0;
    };
    const double seconds = number("lastFrameTime") - number("midFrameTime");
    if (seconds <= 0) return {};
    const double bytes = number("lastFrameBytes") - number("midFrameBytes");
    return {(frames - frames / 2) / seconds, bytes * 8 / 1000 / seconds};
}

}  // namespace morlane::testing
