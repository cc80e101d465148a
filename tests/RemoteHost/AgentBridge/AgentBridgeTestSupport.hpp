#pragma once

#include <string>

namespace morlane::testing {

// The process's one Qt application object (the bridge's thread and the push relay run Qt event
// loops), made on first use on the calling thread.
void ensureApplication();

// The text in single quotes for sh (the tests' texts hold no single quote).
inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace morlane::testing
