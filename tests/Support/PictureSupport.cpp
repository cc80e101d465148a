/*
 * Decodes two image files with ImageMagick commands and compares them pixel by pixel in
 * premultiplied RGBA. Both files pass through readPicture, and an unreadable file or a different
 * size ends the comparison early. Otherwise the pixels outside the tolerance are counted and the
 * first is described, while an empty result means a match.
 */
#include "Support/PictureSupport.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Support/CommandSupport.hpp"

namespace morlane::testing {

namespace {

struct Picture {
    int width = 0;
    int height = 0;
    std::string rgba;  // 8 bits a channel, rows top down

    // Red, green, blue scaled by alpha, and alpha: the colour the pixel adds to what lies below.
    std::vector<int> premultiplied(int x, int y) const {
        // Rows follow each other at four bytes a pixel: with width 10, pixel (3, 2) starts at (2 *
        // 10 + 3) * 4 = 92.
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        // Going through unsigned char keeps bytes above 127 from turning negative where char is
        // signed.
        const auto at = [&](std::size_t k) { return static_cast<int>(static_cast<unsigned char>(rgba[i + k])); };
        const int alpha = at(3);
        // Adding 127 rounds to the nearest level: 100 at alpha 129 gives (12900 + 127) / 255 = 51,
        // where plain division gives 50. Fully transparent pixels all become zero, whatever colour
        // they store.
        return {(at(0) * alpha + 127) / 255, (at(1) * alpha + 127) / 255, (at(2) * alpha + 127) / 255, alpha};
    }
};

std::string quoted(const std::string& text) {
    std::string out = "'";
    // A quote inside the text closes the string, adds an escaped quote and opens it again, so the
    // shell sees the whole path as one word.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::optional<Picture> readPicture(const std::string& file) {
    Picture picture;
    const std::string size = runCommand("identify -format '%w %h' " + quoted(file) + " 2>/dev/null");
    if (std::sscanf(size.c_str(), "%d %d", &picture.width, &picture.height) != 2) return std::nullopt;
    picture.rgba = runCommand("convert " + quoted(file) + " -depth 8 rgba:- 2>/dev/null");
    // The raw dump has no header, so its length is the check on the conversion: a 10x5 picture
    // must give exactly 200 bytes.
    if (picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4) return std::nullopt;
    return picture;
}

std::string describe(const std::vector<int>& c) {
    return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," + std::to_string(c[3]) + ")";
}

}  // namespace

std::optional<std::string> pictureDifference(const std::string& ours, const std::string& reference, int tolerance) {
    const auto a = readPicture(ours);
    if (!a) return "ImageMagick cannot read " + ours;
    const auto b = readPicture(reference);
    if (!b) return "ImageMagick cannot read " + reference;
    if (a->width != b->width || a->height != b->height) {
        return ours + " is " + std::to_string(a->width) + "x" + std::to_string(a->height) + ", " + reference + " is " +
               std::to_string(b->width) + "x" + std::to_string(b->height);
    }
    long apart = 0;
    std::string first;
    for (int y = 0; y < a->height; ++y) {
        for (int x = 0; x < a->width; ++x) {
            const auto p = a->premultiplied(x, y);
            const auto q = b->premultiplied(x, y);
            bool near = true;
            for (std::size_t k = 0; k < p.size(); ++k) near = near && std::abs(p[k] - q[k]) <= tolerance;
            if (near) continue;
            if (apart++ == 0) {
                first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " + describe(p) + " against " + describe(q);
            }
        }
    }
    if (apart == 0) return std::nullopt;
    return std::to_string(apart) + " pixels of " + ours + " differ from " + reference + " by more than " +
           std::to_string(tolerance) + " levels (premultiplied RGBA); the first, " + first;
}

}  // namespace morlane::testing
