/*
 * Reads what a guest's page shows and receives by evaluating small scripts in it through
 * ChromiumPage. Each method turns the JSON answer into a C++ value, and an answer of the wrong
 * shape becomes an empty string or nullopt, so that callers can poll while the page is still
 * loading.
 */
#include "Support/GuestPageSupport.hpp"

namespace morlane::test {

namespace {

// Reports on the newest peer connection, or null while there is none. Inbound audio reports are
// counted, while the video figures come from the last inbound video report seen. A transceiver
// reads like "video recvonly", using the preferred direction until one has been negotiated.
// evaluate() joins the lines with spaces, so a line comment in the script would swallow the rest
// of it.
const char* const kStats = R"((async () => {
  const peer = (window.morlaneTestPeers || []).at(-1);
  if (!peer) return null;
  const out = { iceState: peer.iceConnectionState, framesDecoded: 0, frameWidth: 0, frameHeight: 0, framesPerSecond: 0,
                audioInbound: 0, dataChannels: window.morlaneTestChannels.length, transceivers: [] };
  (await peer.getStats()).forEach((report) => {
    if (report.type !== "inbound-rtp") return;
    if (report.kind === "audio") out.audioInbound += 1;
    if (report.kind !== "video") return;
    out.framesDecoded = report.framesDecoded || 0;
    out.frameWidth = report.frameWidth || 0;
    out.frameHeight = report.frameHeight || 0;
    out.framesPerSecond = report.framesPerSecond || 0;
  });
  for (const t of peer.getTransceivers()) out.transceivers.push(t.receiver.track.kind + " " + (t.currentDirection || t.direction));
  return out;
})())";

// Drawn at a small size: the mean of the scaled picture is the picture's mean.
const char* const kColourMean = R"((() => {
  const video = document.querySelector("video");
  if (!video || video.videoWidth === 0 || video.readyState < 2) return null;
  const canvas = document.createElement("canvas");
  canvas.width = 160;
  canvas.height = 90;
  const context = canvas.getContext("2d");
  context.drawImage(video, 0, 0, canvas.width, canvas.height);
  const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
  const sum = [0, 0, 0];
  for (let i = 0; i < data.length; i += 4) { sum[0] += data[i]; sum[1] += data[i + 1]; sum[2] += data[i + 2]; }
  const count = data.length / 4;
  return sum.map((s) => s / count);
})())";

}  // namespace

// watchPeers has to be on: the statistics script finds its connection and counts the data channels
// through the window variables it fills.
GuestPage::GuestPage(const std::string& link, const std::filesystem::path& folder, const std::filesystem::path& trustedCertificate)
    : page_(link, folder, ChromiumPage::Options{.watchPeers = true, .trustedCertificate = trustedCertificate}) {}

// Empty when the element is missing too, as reading textContent of null throws and evaluate() then
// returns null.
std::string GuestPage::fingerprint() {
    const Json value = page_.evaluate("document.getElementById('fingerprint').textContent");
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::string GuestPage::state() {
    const Json value = page_.evaluate("document.getElementById('state').textContent");
    return value.is_string() ? value.get<std::string>() : std::string();
}

// "error" matches by prefix, so a state such as "error: timeout" satisfies it; other states must
// match exactly.
bool GuestPage::waitForState(const std::string& expected, std::chrono::milliseconds limit) {
    return test::waitUntil([&] {
        const std::string now = state();
        return expected == "error" ? now.rfind("error", 0) == 0 : now == expected;
    }, limit);
}

// Missing keys fall back to zero or empty, so a returned value with framesDecoded 0 means a
// connection exists but no decoded video was reported.
std::optional<GuestPageStats> GuestPage::stats() {
    const Json value = page_.evaluate(kStats);
    if (!value.is_object()) return std::nullopt;
    GuestPageStats out;
    out.iceState = value.value("iceState", std::string());
    out.framesDecoded = value.value("framesDecoded", std::int64_t{0});
    out.frameWidth = value.value("frameWidth", 0);
    out.frameHeight = value.value("frameHeight", 0);
    out.framesPerSecond = value.value("framesPerSecond", 0.0);
    out.audioInbound = value.value("audioInbound", 0);
    out.dataChannels = value.value("dataChannels", 0);
    for (const auto& t : value.value("transceivers", Json::array())) out.transceivers.push_back(t.get<std::string>());
    return out;
}

// The means are in red, green, blue order, each from 0 to 255. There is no value until the video
// has a size and a current frame to draw.
std::optional<std::array<double, 3>> GuestPage::colourMean() {
    const Json value = page_.evaluate(kColourMean);
    if (!value.is_array() || value.size() != 3) return std::nullopt;
    return std::array<double, 3>{value[0].get<double>(), value[1].get<double>(), value[2].get<double>()};
}

}  // namespace morlane::test
