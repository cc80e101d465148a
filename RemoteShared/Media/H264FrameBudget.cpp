#include "RemoteShared/Media/H264FrameBudget.hpp"

namespace morlane {

H264FrameBudget H264FrameBudget::level(std::uint8_t levelIdc) {
    struct Row {
        std::uint8_t level;
        std::int64_t maxFS;
        std::int64_t maxMBPS;
    };
    static constexpr Row rows[] = {{10, 99, 1485},      {11, 396, 3000},     {12, 396, 6000},
                                   {13, 396, 11880},    {20, 396, 11880},    {21, 792, 19800},
                                   {22, 1620, 20250},   {30, 1620, 40500},   {31, 3600, 108000},
                                   {32, 5120, 216000},  {40, 8192, 245760},  {41, 8192, 245760},
                                   {42, 8704, 522240},  {50, 22080, 589824}, {51, 36864, 983040},
                                   {52, 36864, 2073600}};
    for (const auto& r : rows) {
        if (r.level == levelIdc) return {r.maxFS, r.maxMBPS, 4096};
    }
    return {3600, 108000, 4096};
}

}  // namespace morlane
