#pragma once

#include <functional>
#include <memory>
#include <string>

#include "connections/sync_connection.h"
#include "connections/sync_connector.h"
#include "log/manager.h"
#include "model/sync_server.h"
#include "util/result.h"

namespace quorvane::engine {

// Dials `server` again after its link was lost, as the connector's ReconnectPolicy says: at
// once, then after waits that double, until a connection is made and confined to `root`, the
// policy's total time has passed since this call, or `cancelled` says so (asked every 100 ms
// while waiting). A failure that is not one of the link (a refused login, a folder gone) ends
// the tries at once. The last failure when no connection was made; kErrCancelled when
// cancelled.
util::Result<std::shared_ptr<connections::SyncConnection>> Reconnect(
    connections::SyncConnector& connector, const model::SyncServer& server,
    const std::string& root, const std::function<bool()>& cancelled, log::Logger& logger);

// Connect, and when that fails on the link (a connection dropped during its login), Reconnect
// with no confinement.
util::Result<std::shared_ptr<connections::SyncConnection>> ConnectPersistently(
    connections::SyncConnector& connector, const model::SyncServer& server,
    const std::function<bool()>& cancelled, log::Logger& logger);

}  // namespace quorvane::engine
