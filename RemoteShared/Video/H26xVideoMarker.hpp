#pragma once

#include <optional>
#include <string_view>

#include "Foundation/Bytes.hpp"
#include "RemoteShared/Video/VideoFrameTag.hpp"

namespace morlane {

// The in-band frame tag: one SEI NAL unit (user data unregistered, payload type 5) carrying
// the identifier "MORLANEVIDEO0001" and the tag's JSON, placed in front of an Annex-B access
// unit. Stateless; both operations may run on any thread.
namespace H26xVideoMarker {

inline constexpr std::string_view identifier = "MORLANEVIDEO0001";
inline constexpr std::size_t maximumJsonBytes = 1024;
inline constexpr std::size_t maximumAccessUnitBytes = 0xFFF800;  // 16 MiB less 2 KiB

// The marker followed by every byte of `accessUnit`; nullopt when the tag is invalid, its JSON
// exceeds 1024 bytes or the access unit exceeds 16,775,168 bytes.
std::optional<Bytes> append(const VideoFrameTag& tag, ByteView accessUnit, bool hevc);

// The one valid tag the access unit carries; nullopt when there is none, more than one, or
// any examined SEI unit is malformed.
std::optional<VideoFrameTag> read(ByteView accessUnit, bool hevc);

}  // namespace H26xVideoMarker

}  // namespace morlane
