#pragma once

#include <string_view>

namespace morlane {

// The steps of a launch on the way to its first window, as debug lines "launch: <step> at
// <ms> ms" in the "launch" category, counted from the process's start (the kernel's start time of
// the process, so the loading of the libraries is inside the first figure). Each step is written
// once: a later mark of the same step is ignored, so a view may mark what it draws on every paint.
void markLaunchStep(std::string_view step);

// Milliseconds since the process started.
double millisecondsSinceProcessStart();

}  // namespace morlane
