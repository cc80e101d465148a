#pragma once

// The encoder evidence record belongs to the video encoder; the host stream summary carries it.
#include "RemoteShared/Video/VideoEncoderEvidence.hpp"
