#pragma once

// The field table of RemoteAction, shared by its coding and its validation.

#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

using RemoteActionTable = wire::Table<RemoteAction, RemoteAction::fieldCount>;

const RemoteActionTable& remoteActionTable();

}  // namespace morlane
