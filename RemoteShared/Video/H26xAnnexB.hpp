#pragma once

#include <optional>
#include <vector>

#include "Foundation/Bytes.hpp"

namespace morlane {

// Byte-level helpers for H.264 and HEVC Annex-B streams.
namespace H26xAnnexB {

// The NAL units of an Annex-B stream without their start codes, in order; nullopt when the
// stream is empty, over 16 MiB, does not begin with a start code, has an empty unit or more
// than 4096 start codes.
std::optional<std::vector<Bytes>> split(ByteView stream);

// The payload with emulation-prevention bytes removed.
Bytes rbsp(ByteView payload);

}  // namespace H26xAnnexB

}  // namespace morlane
