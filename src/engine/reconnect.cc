/*
 * Obtains a connection to a server despite a failing link. ConnectPersistently makes one ordinary
 * attempt and passes on a success or a failure unrelated to the link; otherwise it hands over to
 * Reconnect, which redials in a loop with growing waits until a deadline. Both block the calling
 * thread.
 */
#include "engine/reconnect.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "model/errors.h"

namespace quorvane::engine {

util::Result<std::shared_ptr<connections::SyncConnection>> Reconnect(
    connections::SyncConnector& connector, const model::SyncServer& server,
    const std::string& root, const std::function<bool()>& cancelled, log::Logger& logger) {
  using Clock = std::chrono::steady_clock;
  connections::ReconnectPolicy policy = connector.GetReconnectPolicy();
  // A record may set how long its server is waited for.
  if (auto seconds = connections::ServerNumber(server, "reconnectSeconds", 0, 86400)) {
    policy.total = std::chrono::seconds(*seconds);
  }
  const Clock::time_point deadline = Clock::now() + policy.total;
  std::chrono::milliseconds wait{0};
  util::Error last;
  // The first wait is zero, so the first try comes at once. Waits are cut off at the deadline,
  // which leaves room for a last try there; a try already under way is not interrupted.
  for (int attempt = 1;; ++attempt) {
    // Waits in slices, so that a cancellation is seen within a tenth of a second.
    const Clock::time_point until = std::min(deadline, Clock::now() + wait);
    while (Clock::now() < until) {
      if (cancelled && cancelled()) return model::kErrCancelled;
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100),
                                                            until - Clock::now()));
    }
    // Asked again because the loop above is skipped when there is nothing to wait for.
    if (cancelled && cancelled()) return model::kErrCancelled;
    auto connected = connector.Redial(server);
    if (connected.ok()) {
      std::shared_ptr<connections::SyncConnection> connection = std::move(connected).value();
      util::Error err = connection->SetRoot(root);
      if (!err) {
        logger.Infof("Reconnected to %s after %d tries", server.Hostname, attempt);
        return connection;
      }
      connections::MarkBroken(*connection);
      connection->Close();
      // A failed confinement is judged like a failed dial: it is tried again only if the link was
      // lost.
      last = err;
    } else {
      last = connected.error();
    }
    if (!connections::LinkLost(last)) return last;
    logger.Infof("Reconnecting to %s, try %d failed: %v", server.Hostname, attempt, last);
    // Checked only after a failure, so even a total of 0 allows one try.
    if (Clock::now() >= deadline) return last;
    // With a first wait of 1 s and a longest of 5 s, the waits run 0, 1, 2, 4, 5, 5 s.
    wait = wait.count() == 0 ? policy.first : std::min(wait * 2, policy.longest);
  }
}

util::Result<std::shared_ptr<connections::SyncConnection>> ConnectPersistently(
    connections::SyncConnector& connector, const model::SyncServer& server,
    const std::function<bool()>& cancelled, log::Logger& logger) {
  auto connected = connector.Connect(server);
  if (connected.ok() || !connections::LinkLost(connected.error())) return connected;
  logger.Infof("Connecting to %s failed on the link, trying again: %v", server.Hostname,
               connected.error());
  return Reconnect(connector, server, std::string(), cancelled, logger);
}

}  // namespace quorvane::engine
