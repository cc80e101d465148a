#pragma once

// One fuzz input through the readers of received H.264/HEVC bytes: the Annex-B splitter, the
// emulation-prevention remover, the 4:4:4 SPS parser and the configurations' SPS checks, and
// the length-prefix converter. Every reader must refuse or accept without fault, and what it
// accepts must hold together. Returns false when a property fails.

#include <cstddef>
#include <cstdint>

#include "RemoteShared/Video/H264AnnexB.hpp"
#include "RemoteShared/Video/H26xAnnexB.hpp"
#include "RemoteShared/Video/HEVC444SPS.hpp"
#include "RemoteShared/Video/OwnedHEVCConfiguration.hpp"
#include "RemoteShared/Video/OwnedEncoderConfiguration.hpp"

namespace morlane::fuzz {

inline bool videoBitstreamFuzzBody(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    if (const auto units = H26xAnnexB::split(input)) {
        std::size_t total = 0;
        for (const auto& unit : *units) {
            if (unit.empty()) return false;
            total += unit.size();
            if (H26xAnnexB::rbsp(unit).size() > unit.size()) return false;
            if (const auto sps = HEVC444SPS::parse(unit)) {
                if (sps->width < 1 || sps->width > 4096 || sps->height < 1 || sps->height > 4096) return false;
                if (sps->displayWidth < 1 || sps->displayWidth > sps->width) return false;
                if (sps->displayHeight < 1 || sps->displayHeight > sps->height) return false;
                if (sps->level > 153) return false;
            }
            const bool main444 = OwnedHEVCConfiguration(153, 1, 4).acceptsSPS(unit);
            if (main444 && !HEVC444SPS::parse(unit)) return false;
            OwnedHEVCConfiguration(153, 1, 1).acceptsSPS(unit);
            const bool high = OwnedEncoderConfiguration(OwnedEncoderConfiguration::Profile::high, 52).acceptsSPS(unit);
            if (OwnedEncoderConfiguration(OwnedEncoderConfiguration::Profile::constrainedHigh, 52).acceptsSPS(unit) && !high) {
                return false;
            }
        }
        if (total > size) return false;
    }
    if (size > 0) {
        const int lengthBytes = data[0] % 5;
        const auto out = H264AnnexB::convert(input.subspan(1), lengthBytes, {});
        if (out) {
            if (out->size() < 5 || (*out)[0] != 0 || (*out)[1] != 0 || (*out)[2] != 0 || (*out)[3] != 1) return false;
            // Every unit the converter wrote comes back from the splitter unless its payload
            // itself holds a start-code pattern.
            if (!H26xAnnexB::split(*out)) {
                bool embedded = false;
                for (std::size_t i = 4; i + 2 < out->size(); ++i) {
                    if ((*out)[i] == 0 && (*out)[i + 1] == 0 && (*out)[i + 2] <= 1) embedded = true;
                }
                if (!embedded) return false;
            }
        }
    }
    return true;
}

}  // namespace morlane::fuzz
