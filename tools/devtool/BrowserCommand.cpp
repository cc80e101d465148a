// morlane-devtool browser mark: marks one raw frame as it would go to an enrolled browser.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "RemoteHost/Browser/BrowserFrameMarker.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "tools/JsonLines.hpp"
#include "tools/devtool/CommandLine.hpp"
#include "tools/devtool/DevtoolCommands.hpp"

namespace morlane::devtool {

// The checks go from cheap to costly: size and format first, then the buffer, the input file and
// the marking. Each failure returns with its own message before the next stage begins.
int browserMark(std::span<const std::string> arguments, std::istream&, std::ostream& out, std::ostream& err) {
    const CommandLine line({
        .command = "morlane-devtool browser mark",
        .summary = "Appends the 48-row token band to one raw frame and prints the token (one JSON line).",
        .options =
            {
                {"--in", "FILE", "the raw frame: tightly packed BGRA, or NV12 (luma then interleaved CbCr)", true},
                {"--size", "WxH", "the frame size; width 88 to 4096, height 1 to 4096 (even for nv12)", true},
                {"--format", "bgra|nv12", "the frame's layout", true},
                {"--out", "FILE", "the marked frame, tightly packed BGRA of W x (H + 48)", true},
            },
    });
    int status = exitSuccess;
    const auto parsed = line.parse(arguments, out, err, status);
    if (!parsed) return status;

    int width = 0;
    int height = 0;
    char x = 0;
    const std::string size = *parsed->value("--size");
    // All three fields must be read and the separator must be a lower-case x: "640x480" passes,
    // "640*480" and "640" do not. The upper limit keeps the later `width * 4` far from overflow,
    // at most 65536. A size accepted here can still be refused when the buffer is made or the
    // frame is marked.
    if (std::sscanf(size.c_str(), "%d%c%d", &width, &x, &height) != 3 || x != 'x' || width < 1 || height < 1 ||
        width > 16384 || height > 16384) {
        return line.usageError(err, "--size must be WxH");
    }
    const std::string format = *parsed->value("--format");
    if (format != "bgra" && format != "nv12") return line.usageError(err, "--format must be bgra or nv12");
    // NV12 holds one chroma pair for each block of 2 x 2 pixels, so an odd side would leave a
    // partial block.
    if (format == "nv12" && (width % 2 != 0 || height % 2 != 0)) return line.usageError(err, "nv12 needs an even size");

    auto source = PixelBuffer::make(width, height, format == "bgra" ? PixelFormat::bgra : PixelFormat::nv12);
    if (!source) return line.failure(err, "the frame size is not supported");
    std::ifstream in(*parsed->value("--in"), std::ios::binary);
    if (!in) return line.failure(err, "cannot open the input file");
    // The whole file is read first, so its length can be compared exactly with what the frame
    // needs.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Rows are tightly packed in the file; the buffer's rows are padded.
    std::size_t offset = 0;
    for (int plane = 0; plane < source->planeCount(); ++plane) {
        // Both NV12 planes have `width` bytes in a row, since chroma stores half as many samples
        // of two bytes each. For 640x480 that is 480 + 240 rows of 640 bytes, 460800 in all; BGRA
        // needs 480 rows of 2560, 1228800 in all.
        const auto rowBytes = static_cast<std::size_t>(format == "bgra" ? width * 4 : width);
        for (int row = 0; row < source->planeHeight(plane); ++row) {
            // Tested before every row, so the copy never reads past the end of the data.
            if (offset + rowBytes > bytes.size()) return line.failure(err, "the input file is shorter than the frame");
            std::memcpy(source->plane(plane) + static_cast<std::ptrdiff_t>(row) * source->stride(plane),
                        bytes.data() + offset, rowBytes);
            offset += rowBytes;
        }
    }
    // Leftover bytes mean that the size or format does not describe this file, so it is refused
    // rather than cut.
    if (offset != bytes.size()) return line.failure(err, "the input file is longer than the frame");

    BrowserFrameMarker marker;
    BrowserFrameMarker::Marked marked;
    try {
        marked = marker.mark(*source);
    } catch (const RemoteError& error) {
        return line.failure(err, std::string("the frame cannot be marked: ") + RemoteError::name(error.kind()));
    }
    // Opened, and so emptied, only once the marking has succeeded; a failure before this point
    // leaves an existing file as it was.
    std::ofstream output(*parsed->value("--out"), std::ios::binary | std::ios::trunc);
    // Writes the visible part of each row and leaves out the padding. The height is the marked
    // buffer's, so rows added by the marker are included. The loop stops at the first failed
    // write.
    for (int row = 0; row < marked.buffer->height() && output; ++row) {
        output.write(reinterpret_cast<const char*>(marked.buffer->plane(0)) +
                         static_cast<std::ptrdiff_t>(row) * marked.buffer->stride(0),
                     static_cast<std::streamsize>(width) * 4);
    }
    // Closing flushes what is still buffered and can fail itself, for example on a full disk, so
    // the stream is tested after it.
    output.close();
    if (!output) return line.failure(err, "cannot write the output file");
    tools::EventPrinter(out).print("marked", {{"token", marked.token.text()},
                                              {"width", marked.buffer->width()},
                                              {"height", marked.buffer->height()}});
    return exitSuccess;
}

}  // namespace morlane::devtool
