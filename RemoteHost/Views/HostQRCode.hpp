#pragma once

// The pairing invitation as a QR symbol in the palette: one pixel per module, dark modules in
// void (5, 5, 5) on bone (237, 232, 223), no quiet zone. Callers scale it without smoothing.

#include <QImage>
#include <QString>
#include <optional>

namespace morlane::HostQRCode {

// The UTF-8 bytes of `text` as a byte-mode symbol at error correction M in the smallest version
// that holds them; nothing when no version can (or the encoder fails).
std::optional<QImage> image(const QString& text);

}  // namespace morlane::HostQRCode
