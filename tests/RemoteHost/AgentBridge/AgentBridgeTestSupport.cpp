/*
 * Builds the shared Qt application once, from static argument storage that it keeps referring to.
 */
#include "AgentBridgeTestSupport.hpp"

#include <QCoreApplication>

namespace morlane::testing {

void ensureApplication() {
    static int argc = 1;
    static char name[] = "agent-bridge-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

}  // namespace morlane::testing
