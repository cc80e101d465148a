/*
 * Turns a text into a QR symbol through libqrencode and copies its modules into an image, one
 * pixel each.
 */
#include "RemoteHost/Views/HostQRCode.hpp"

#include <qrencode.h>

#include <memory>

namespace morlane::HostQRCode {

std::optional<QImage> image(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    // A null symbol means the encoder failed; QRcode_free runs on both return paths.
    if (!code || code->width <= 0) return std::nullopt;
    const int n = code->width;
    QImage out(n, n, QImage::Format_RGB32);
    const QRgb dark = qRgb(5, 5, 5);
    const QRgb light = qRgb(237, 232, 223);
    for (int y = 0; y < n; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        // Bit 0 holds the module's colour; the higher bits describe its role and are masked off.
        for (int x = 0; x < n; ++x) line[x] = (code->data[y * n + x] & 1) ? dark : light;
    }
    return out;
}

}  // namespace morlane::HostQRCode
