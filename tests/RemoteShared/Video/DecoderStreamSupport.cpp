/*
 * Helpers that produce HEVC test streams and cut them into the pieces a decoder test feeds in. A
 * stream is encoded by the command-line tool into a temporary file, read back into memory and
 * split into access units, which can then be wrapped as WebRTC images. Both the splitting and the
 * IDR check read the NAL unit headers directly.
 */
#include "DecoderStreamSupport.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "RemoteShared/Video/H26xAnnexB.hpp"

namespace morlane::testing {

std::string temporaryPath(const std::string& name) {
    // The process id keeps test processes running at the same time from overwriting each other's
    // files.
    return "/tmp/morlane-decoder-test-" + std::to_string(getpid()) + "-" + name;
}

void saveBytes(const std::string& path, ByteView bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes loadBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

Bytes devtoolStream(const std::string& codec, int width, int height, int frames, const std::string& keyAt) {
    const std::string path = temporaryPath(codec + "-" + std::to_string(frames) + keyAt + ".265");
    std::string command = std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool encode --codec " + codec +
                          " --encoder owned --size " + std::to_string(width) + "x" + std::to_string(height) +
                          " --fps 30 --kbps 3000 --frames " + std::to_string(frames) + " --out " + path;
    if (!keyAt.empty()) command += " --key-at " + keyAt;
    if (!commandOutput(command + " >/dev/null")) return {};
    auto bytes = loadBytes(path);
    std::remove(path.c_str());
    return bytes;
}

std::vector<Bytes> hevcAccessUnits(ByteView stream) {
    std::vector<Bytes> units;
    const auto nals = H26xAnnexB::split(stream);
    if (!nals) return units;
    Bytes current;
    bool sawSlice = false;
    for (const auto& nal : *nals) {
        // The type is the six bits below the top bit of the first header byte: 0x26 gives 19, an
        // IDR slice, and 0x40 gives 32, a VPS. Types below 32 carry picture data.
        const int type = (nal[0] >> 1) & 0x3F;
        const bool vcl = type < 32;
        // The bit after the two-byte header marks the first slice segment of a picture, so further
        // slices of the same picture stay in the current unit.
        const bool firstSlice = vcl && nal.size() > 2 && (nal[2] & 0x80) != 0;
        // Parameter sets ahead of a picture must travel with it, so a unit is closed only once it
        // holds a slice. VPS, SPS, PPS, IDR, P becomes two units: the first four together, then P.
        if (sawSlice && (!vcl || firstSlice)) {
            units.push_back(std::move(current));
            current.clear();
            sawSlice = false;
        }
        current.insert(current.end(), {0, 0, 0, 1});
        current.insert(current.end(), nal.begin(), nal.end());
        if (vcl) sawSlice = true;
    }
    if (!current.empty()) units.push_back(std::move(current));
    return units;
}

webrtc::EncodedImage encodedImage(const Bytes& accessUnit, std::uint32_t rtp, std::int64_t captureMs, bool key) {
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(accessUnit.data(), accessUnit.size()));
    image.SetTimestamp(rtp);
    image.capture_time_ms_ = captureMs;
    image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    return image;
}

bool hasIDR(const Bytes& accessUnit) {
    const auto nals = H26xAnnexB::split(accessUnit);
    if (!nals) return false;
    for (const auto& nal : *nals) {
        const int type = (nal[0] >> 1) & 0x3F;
        if (type == 19 || type == 20) return true;
    }
    return false;
}

}  // namespace morlane::testing
