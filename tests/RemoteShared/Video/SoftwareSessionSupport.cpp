/*
 * Feeds generated screen frames to a compression session, collects what it produces, and reads
 * facts about an encoded file back through ffprobe. The encoder delivers results by callback, so
 * encoding gathers them in a mutex-guarded block and returns after the last completion or a
 * timeout. A test can then write bytes to a scratch path and pass that path to the probe
 * functions, which parse ffprobe's text line by line.
 */
#include "RemoteShared/Video/SoftwareSessionSupport.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Video/SyntheticScreen.hpp"

namespace morlane::testing {

EncodedStream encodeSynthetic(CompressionSession& session, int width, int height, int fps, int frames,
                              const std::set<int>& forceKey) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        int done = 0;
        EncodedStream stream;
    };
    // Shared ownership keeps the block alive for callbacks that arrive after the wait below has
    // timed out and this function has returned.
    auto shared = std::make_shared<Shared>();
    SyntheticScreen screen(width, height);
    // Integer microseconds: 60 fps gives 16666, so frame 3 is stamped 49998. fps must not be zero.
    const std::int64_t frameUs = 1'000'000 / fps;
    int submitted = 0;
    for (int n = 0; n < frames; ++n) {
        FrameEncodeOptions options;
        options.forceKeyFrame = forceKey.count(n) > 0;
        const OSStatus status = session.encodeFrame(
            screen.frame(n), n * frameUs, frameUs, options,
            [shared](OSStatus s, std::uint32_t, std::optional<CodedSample> sample) {
                std::lock_guard lock(shared->mutex);
                shared->stream.statuses.push_back(s);
                // A completion without a sample still adds a status, so samples can be shorter
                // than statuses.
                if (sample) shared->stream.samples.push_back(std::move(*sample));
                ++shared->done;
                shared->cv.notify_all();
            });
        // A frame refused at submission is not counted, so the wait does not expect a completion
        // for it.
        if (status == CompressionStatus::noErr) ++submitted;
    }
    std::unique_lock lock(shared->mutex);
    shared->cv.wait_for(lock, std::chrono::seconds(60), [&] { return shared->done == submitted; });
    // Copied while the lock is held, since a late callback could still append. After a timeout
    // this holds just what has arrived.
    return shared->stream;
}

std::string scratchPath(const std::string& name) {
    // The process id keeps test processes that run in parallel out of each other's files.
    const auto folder = std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" / std::to_string(getpid());
    std::filesystem::create_directories(folder);
    return (folder / name).string();
}

void writeFile(const std::string& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<bool> probeKeyFrames(const std::string& path, const std::string& format) {
    const std::string text = runCommand("ffprobe -v error -f " + format + " -i '" + path +
                                        "' -select_streams v:0 -show_entries frame=key_frame -of csv=p=0");
    std::vector<bool> keys;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        // csv=p=0 drops the section name, so a line starts with the flag itself.
        keys.push_back(line[0] == '1');
    }
    return keys;
}

std::map<std::string, std::string> probeStream(const std::string& path, const std::string& format) {
    const std::string text = runCommand("ffprobe -v error -f " + format + " -i '" + path +
                                        "' -select_streams v:0 -show_entries "
                                        "stream=codec_name,profile,level,pix_fmt,has_b_frames,width,height,r_frame_rate,"
                                        "color_primaries,color_transfer,color_space -of default=nw=1");
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        // Splits at the first '=': "width=1920" becomes width -> 1920. Other lines are skipped.
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

}  // namespace morlane::testing
