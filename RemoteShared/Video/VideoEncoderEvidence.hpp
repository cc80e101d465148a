#pragma once

// The encoder evidence is one record, kept with the other wire records.
#include "RemoteShared/Records/VideoEncoderEvidence.hpp"
