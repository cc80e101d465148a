// The progress views are defined in their header; this file gives them their meta-object code.
#include "RemoteHost/Views/HostSetupProgress.hpp"
