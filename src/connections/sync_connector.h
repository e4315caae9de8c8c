#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connections/sync_connection.h"
#include "log/manager.h"
#include "model/enums.h"
#include "model/sync_server.h"
#include "util/error.h"
#include "util/result.h"
#include "util/task.h"
#include "util/task_group.h"
#include "util/time.h"

namespace quorvane::connections {

// Makes one connection of a kind (not yet connected). Fails with a classified error only when
// the record cannot be handled at all.
using ConnectionFactory =
    std::function<util::Result<std::shared_ptr<managedSyncConnection>>(ConnectionContext)>;

// A connection together with the error of its connect: ConnectUnmanaged with diagnostics
// returns both on a failed login, so that the caller can read the transcript and Close it.
struct ConnectResult {
  std::shared_ptr<SyncConnection> connection;
  util::Error error;
};

// How a run dials a server again after losing its link: at once, then after waits that double
// from `first` up to `longest`, until `total` has passed since the loss.
struct ReconnectPolicy {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{8000};
  std::chrono::milliseconds total{60000};
};

// Hands out connections to servers and keeps idle remote ones for reuse, per server key.
// The front of each key's list is the connection returned longest ago. A pooled connection is
// idle: it is in the pool or held by exactly one user, never both.
class SyncConnector {
 public:
  using Clock = std::function<util::Time()>;

  SyncConnector(log::Logger& logger, std::shared_ptr<PublicKeyAuthProvider> publicKeyAuthProvider);
  SyncConnector(const SyncConnector&) = delete;
  SyncConnector& operator=(const SyncConnector&) = delete;
  // Shuts down when Shutdown() was not called.
  ~SyncConnector();

  // Connection kinds register here (the local kind is built in; SFTP and FTP register theirs).
  // A protocol without a factory fails with ProtocolError "Unsupported protocol".
  void SetConnectionFactory(model::Protocol protocol, ConnectionFactory factory);
  // The clock of last-access marks and expiry checks (tests).
  void SetClock(Clock clock);

  // How many connections one run may hold at once to a server, to list folders and send files
  // side by side: the record's Extra["connections"] when it is a whole number from 1 to
  // kMaxConnectionsPerRun, else the default of its protocol. Local sides: always 1.
  int ConnectionsFor(const model::SyncServer& server) const;
  // The default of a protocol (clamped to 1..kMaxConnectionsPerRun).
  void SetConnectionsDefault(model::Protocol protocol, int connections);
  // How runs reconnect after a lost link.
  void SetReconnectPolicy(const ReconnectPolicy& policy);
  ReconnectPolicy GetReconnectPolicy() const;

  // A managed connection: an idle one of the server's key from the pool, else a new one,
  // connected. Local servers get a new local connection every time, never pooled.
  util::Result<std::shared_ptr<SyncConnection>> Connect(const model::SyncServer& server);
  // After a lost link: the idle connections of the server's key are disconnected (they most
  // likely lost theirs too), and a new connection for the pool is dialled.
  util::Result<std::shared_ptr<SyncConnection>> Redial(const model::SyncServer& server);
  // A new connection that never enters the pool. With `diagnostics`, the transcript covers the
  // whole login, and a failed connect returns the connection along with the error.
  ConnectResult ConnectUnmanaged(const model::SyncServer& server, bool diagnostics);
  // Receives a copy of a server record a connection learnt something about; replaces any
  // earlier callback. Runs on the thread that closes the connection.
  void OnConnectionServerUpdated(std::function<void(const model::SyncServer&)> callback);
  // Stops the idle task and disconnects every pooled connection once, waiting for all.
  void Shutdown();

  // Internal operations, public for the connection kinds and for tests.
  util::Result<std::shared_ptr<managedSyncConnection>> createConnection(
      const model::SyncServer& server, bool managed);
  // What a managed connection's Close() does.
  void returnConnection(const std::shared_ptr<SyncConnection>& connection);
  // Takes the expired connections (last access unset or more than 60 s from now) and those
  // beyond 20 idle per key out of the pool.
  std::vector<std::shared_ptr<managedSyncConnection>> removeIdleConnections();
  // removeIdleConnections, then one background disconnect per connection.
  void closeIdleConnections();
  // Idle connections of a key, front first (tests, diagnostics).
  std::vector<std::shared_ptr<managedSyncConnection>> IdleConnections(const std::string& key);
  util::Time Now() const;

  static constexpr int kMaxActiveConnectionsServer = 20;
  static constexpr std::chrono::seconds kIdleExpiry{60};
  // A pooled connection idle for this long is checked (CheckAlive) before it is handed out.
  static constexpr std::chrono::seconds kIdleCheckAfter{5};
  // A run's connections to one server. SFTP: OpenSSH lets 10 logins be under way at once
  // (MaxStartups) and beyond 8 connections a round trip no longer dominates a small file.
  // FTP: many servers allow 4 to 8 sessions per user.
  static constexpr int kDefaultSftpConnections = 8;
  static constexpr int kDefaultFtpConnections = 4;
  static constexpr int kMaxConnectionsPerRun = 16;

 private:
  friend std::unique_ptr<SyncConnector> NewSyncConnector(
      log::Logger& logger, std::shared_ptr<PublicKeyAuthProvider> publicKeyAuthProvider);
  // Disconnects on a task of `group`, or here when no thread can be started.
  static void startDisconnect(util::TaskGroup& group,
                              const std::shared_ptr<managedSyncConnection>& connection);

  log::Logger& logger;
  const int maxActiveConnectionsServer = kMaxActiveConnectionsServer;
  std::shared_ptr<PublicKeyAuthProvider> publicKeyAuthProvider;

  std::mutex muActiveConnections;
  std::map<std::string, std::list<std::shared_ptr<managedSyncConnection>>> activeConnections;
  bool shutDown = false;

  mutable std::mutex muSettings;  // guards the callback, factories, clock and defaults
  std::function<void(const model::SyncServer&)> connectionServerUpdatedCallback;
  std::map<std::uint8_t, ConnectionFactory> factories;
  Clock clock;
  std::map<std::uint8_t, int> connectionsDefault;
  ReconnectPolicy reconnectPolicy;

  util::TaskGroup disconnects;  // of evicted connections

  std::unique_ptr<util::Task> closeIdleConnTask;
};

// Creates the connector and starts its idle closer: first after 30 s, then every 10 s.
std::unique_ptr<SyncConnector> NewSyncConnector(
    log::Logger& logger, std::shared_ptr<PublicKeyAuthProvider> publicKeyAuthProvider);

}  // namespace quorvane::connections
