/*
 * Gives each log category one shared instance, built on first use and common to all files that
 * include it.
 */
#pragma once

#include "Foundation/Log.hpp"

namespace morlane {

// The session coordinator's log categories.
inline const Log& sessionLog() {
    static const Log log("session");
    return log;
}
inline const Log& inputLog() {
    static const Log log("input");
    return log;
}
inline const Log& localProofLog() {
    static const Log log("localproof");
    return log;
}

}  // namespace morlane
