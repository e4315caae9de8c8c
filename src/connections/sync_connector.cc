/*
 * Lends out server connections and takes them back, so that one login can serve several users in
 * turn. Connect pops an idle connection of the server's key or dials a new one; the user's Close
 * leads through returnConnection back to the list, or straight to Disconnect. Two mutexes split
 * the state: muActiveConnections guards the idle lists and the shutdown flag, muSettings the
 * factories, clock, callback and defaults. Factories, callbacks and dialling run with neither
 * held. The free functions at the top classify errors, read numbers from server records and test
 * upload sources.
 */
#include "connections/sync_connector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "connections/errors.h"
#include "connections/ftp/ftp_connection.h"
#include "connections/local_connection.h"
#include "util/strings.h"

namespace quorvane::connections {

StoreOutcome SyncConnection::StoreWith(const std::string& path, ReadStream& source,
                                       const StoreAttrs& attrs, const StoreDone&) {
  StoreOutcome out;
  out.Error = Store(path, source);
  // Mode and time are set only on a file that was stored. Their failures go into separate fields,
  // so a refused Chmod neither fails the store nor stops Chtime.
  if (out.Error) return out;
  if (attrs.Mode) out.ModeError = Chmod(path, *attrs.Mode);
  if (!attrs.ModTime.IsZero()) out.TimeError = Chtime(path, attrs.ModTime);
  return out;
}

// Returns a copy of `server` with the connection's Extra entries laid over it: on an equal key the
// connection's value wins, other keys stay. A connection that is not a managed one yields the
// plain copy.
model::SyncServer LearntRecord(const SyncConnection& connection,
                               const model::SyncServer& server) {
  model::SyncServer learnt = server;
  if (const auto* managed = dynamic_cast<const managedSyncConnection*>(&connection)) {
    // Only the facts: a pooled connection's own record may come from another project's side
    // on the same server, with another folder.
    const model::SyncServer own = managed->ServerRecord();
    for (const auto& [key, value] : own.Extra) learnt.Extra[key] = value;
  }
  return learnt;
}

bool LearnsOnLogin(const model::SyncServer& server) {
  // The presence of the key is what counts, not its value: even a recorded negative answer means
  // there is nothing left to learn.
  return server.Protocol == model::Protocol::kSftp && server.Extra.count("supports.scp") == 0;
}

const util::Error kErrCannotResume = util::Error::New("the upload cannot be resumed");

// Gives a size only for a regular file whose descriptor stands at offset 0. Pipes, streams without
// a descriptor and files already partly read give nullopt, because their size would not equal the
// bytes still to be sent.
std::optional<std::int64_t> ResumableSourceSize(const ReadStream& source) {
  struct stat st {};
  const int fd = source.Fd();
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::lseek(fd, 0, SEEK_CUR) != 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(st.st_size);
}

StoreOutcome CannotResume(const ReadStream& source) {
  // Rewinds the source so that the caller can still send the whole file from its first byte after
  // this refusal.
  if (source.Fd() >= 0) ::lseek(source.Fd(), 0, SEEK_SET);
  StoreOutcome out;
  out.Error = kErrCannotResume;
  return out;
}

// Reads Extra[key] as a whole decimal number from `least` to `most`, both included. With 1 to 16,
// "8" gives 8, while "", "8x", " 8", "17" and a number too big for int all give nullopt, the same
// as a missing key.
std::optional<int> ServerNumber(const model::SyncServer& server, const std::string& key, int least,
                                int most) {
  auto it = server.Extra.find(key);
  if (it == server.Extra.end()) return std::nullopt;
  const std::string& text = it->second;
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops quietly at the first character that is no digit, so the end pointer must be
  // compared too; otherwise "8x" would pass as 8.
  if (ec != std::errc() || end != text.data() + text.size() || n < least || n > most) {
    return std::nullopt;
  }
  return n;
}

std::chrono::seconds ReplyTimeout(const model::SyncServer& server, std::chrono::seconds fallback) {
  const std::optional<int> seconds = ServerNumber(server, "timeout", 1, 3600);
  return seconds ? std::chrono::seconds(*seconds) : fallback;
}

bool LinkLost(const util::Error& err) {
  // Tested first, so that an error which also matches LinkError is not taken for a lost link:
  // dialling again would meet the same changed key.
  if (!err || err.As<HostKeyChangedError>() != nullptr) return false;
  if (err.As<LinkError>() != nullptr) return true;
  // FTP: no reply at all (the transport failed), or the server closing the session (421) or
  // the data connection (425, 426).
  if (const auto* reply = err.As<FtpReplyError>()) {
    return reply->Code == 0 || reply->Code == 421 || reply->Code == 425 || reply->Code == 426;
  }
  return false;
}

void MarkBroken(SyncConnection& connection) {
  // returnConnection asks Broken() when the user closes, which is where a marked connection is
  // kept out of the pool. Connections of other types are ignored.
  if (auto* managed = dynamic_cast<managedSyncConnection*>(&connection)) managed->MarkBroken();
}

managedSyncConnection::managedSyncConnection(ConnectionContext context)
    : logger(context.logger != nullptr ? *context.logger : log::Logger::Discard()),
      syncServer(std::move(context.server)),
      owner(context.owner),
      key(std::move(context.key)),
      managed(context.managed) {}

util::Time managedSyncConnection::LastAccess() const {
  // The idle closer reads this mark on its own thread while a user may be setting it.
  std::lock_guard<std::mutex> lock(muLastAccess);
  return lastAccess;
}

void managedSyncConnection::Accessed(const util::Time& now) {
  std::lock_guard<std::mutex> lock(muLastAccess);
  lastAccess = now;
}

void managedSyncConnection::Close() {
  // The folder limit belongs to one user. It is cleared before the hand-over, since the next user
  // may take the connection as soon as it is in the pool.
  root_.clear();
  if (managed && owner != nullptr) {
    owner->returnConnection(shared_from_this());
  } else {
    Disconnect();
  }
}

util::Error managedSyncConnection::SetRoot(const std::string& root) {
  // An empty root switches confinement off. Any other is cleaned once here, so that confine
  // compares two paths in the same form.
  root_ = root.empty() ? std::string() : util::CleanSlashPath(root);
  return {};
}

util::Error managedSyncConnection::confine(const std::string& path) const {
  if (root_.empty()) return {};
  const std::string clean = util::CleanSlashPath(path);
  if (clean == root_) return {};
  // The slash test keeps siblings out: with root "/srv/app", "/srv/app/x" has '/' at index 8 and
  // passes, while "/srv/app2/x" has '2' there and fails. Root "/" needs its own case, because the
  // character after it is already part of a name.
  const bool below = root_ == "/" ? clean.starts_with("/")
                                  : clean.size() > root_.size() && clean.starts_with(root_) &&
                                        clean[root_.size()] == '/';
  return below ? util::Error() : OutsideRootError(path);
}

util::Error SymlinkInPathError(const std::string& path) {
  return util::Error::New("symbolic link in path: " + path);
}

util::Error OutsideRootError(const std::string& path) {
  return util::Error::New("path outside the project folder: " + path);
}

SyncConnector::SyncConnector(log::Logger& logger,
                             std::shared_ptr<PublicKeyAuthProvider> publicKeyAuthProvider)
    : logger(logger),
      publicKeyAuthProvider(std::move(publicKeyAuthProvider)),
      clock([] { return util::Time::Now(); }) {
  factories[model::Protocol::kLocal] = NewLocalConnection;
  connectionsDefault[model::Protocol::kSftp] = kDefaultSftpConnections;
  connectionsDefault[model::Protocol::kFtp] = kDefaultFtpConnections;
}

SyncConnector::~SyncConnector() {
  bool done;
  {
    // The flag is copied and the lock released before Shutdown runs, since Shutdown locks this
    // same non-recursive mutex.
    std::lock_guard<std::mutex> lock(muActiveConnections);
    done = shutDown;
  }
  if (!done) Shutdown();
  // Background disconnects use the `disconnects` group, a member, so the object must outlive them,
  // including those started after an earlier Shutdown.
  disconnects.Wait();
}

std::unique_ptr<SyncConnector> NewSyncConnector(
    log::Logger& logger, std::shared_ptr<PublicKeyAuthProvider> publicKeyAuthProvider) {
  auto connector = std::make_unique<SyncConnector>(logger, std::move(publicKeyAuthProvider));
  SyncConnector* self = connector.get();
  connector->closeIdleConnTask = util::scheduleDelayed(
      [self] { self->closeIdleConnections(); }, std::chrono::seconds(30), std::chrono::seconds(10));
  return connector;
}

void SyncConnector::SetConnectionFactory(model::Protocol protocol, ConnectionFactory factory) {
  std::lock_guard<std::mutex> lock(muSettings);
  if (factory) {
    factories[protocol.Number()] = std::move(factory);
  } else {
    factories.erase(protocol.Number());
  }
}

void SyncConnector::SetClock(Clock c) {
  std::lock_guard<std::mutex> lock(muSettings);
  // An empty clock restores the system time, so Now never calls an empty function.
  clock = c ? std::move(c) : Clock([] { return util::Time::Now(); });
}

void SyncConnector::SetConnectionsDefault(model::Protocol protocol, int connections) {
  std::lock_guard<std::mutex> lock(muSettings);
  // Out-of-range values are pulled to the nearest bound: 0 becomes 1 and 40 becomes 16. A record's
  // own "connections" value is treated differently: out of range, it is ignored.
  connectionsDefault[protocol.Number()] = std::clamp(connections, 1, kMaxConnectionsPerRun);
}

void SyncConnector::SetReconnectPolicy(const ReconnectPolicy& policy) {
  std::lock_guard<std::mutex> lock(muSettings);
  reconnectPolicy = policy;
}

ReconnectPolicy SyncConnector::GetReconnectPolicy() const {
  std::lock_guard<std::mutex> lock(muSettings);
  return reconnectPolicy;
}

int SyncConnector::ConnectionsFor(const model::SyncServer& server) const {
  if (server.Protocol == model::Protocol::kLocal) return 1;
  if (auto n = ServerNumber(server, "connections", 1, kMaxConnectionsPerRun)) return *n;
  std::lock_guard<std::mutex> lock(muSettings);
  auto it = connectionsDefault.find(server.Protocol.Number());
  return it == connectionsDefault.end() ? 1 : it->second;
}

util::Time SyncConnector::Now() const {
  Clock c;
  {
    std::lock_guard<std::mutex> lock(muSettings);
    // Copied out so that the clock runs unlocked; one that reads the connector's settings would
    // otherwise deadlock.
    c = clock;
  }
  return c();
}

void SyncConnector::OnConnectionServerUpdated(
    std::function<void(const model::SyncServer&)> callback) {
  std::lock_guard<std::mutex> lock(muSettings);
  connectionServerUpdatedCallback = std::move(callback);
}

// Builds a connection without dialling; the callers run Connect on it where needed. The factory is
// copied under the lock and called outside it, so replacing a factory meanwhile does not disturb
// this call.
util::Result<std::shared_ptr<managedSyncConnection>> SyncConnector::createConnection(
    const model::SyncServer& server, bool managed) {
  ConnectionFactory factory;
  {
    std::lock_guard<std::mutex> lock(muSettings);
    auto it = factories.find(server.Protocol.Number());
    if (it != factories.end()) factory = it->second;
  }
  if (!factory) {
    ProtocolError pe;
    pe.Msg = "Unsupported protocol";
    pe.Protocol = server.Protocol;
    return pe.ToError();
  }
  ConnectionContext context;
  context.logger = &logger;
  context.server = server.Clone();
  context.owner = this;
  const bool local = server.Protocol == model::Protocol::kLocal;
  // Local connections have no link worth keeping: never pooled.
  context.key = local ? std::string("local") : server.Key();
  context.managed = local ? false : managed;
  context.publicKeyAuthProvider = publicKeyAuthProvider;
  auto created = factory(std::move(context));
  if (!created.ok()) return created.error();
  std::shared_ptr<managedSyncConnection> connection = std::move(created).value();
  if (!connection) return util::Error::New("connection factory returned no connection");
  // A last access left at zero would count as expired in removeIdleConnections, so the mark is set
  // from the start.
  connection->Accessed(Now());
  return connection;
}

util::Result<std::shared_ptr<SyncConnection>> SyncConnector::Connect(
    const model::SyncServer& server) {
  if (server.Protocol == model::Protocol::kLocal) {
    auto created = createConnection(server, false);
    if (!created.ok()) return created.error();
    return std::shared_ptr<SyncConnection>(std::move(created).value());
  }
  const std::string key = server.Key();
  // Each pass takes one idle connection out for good, so dead ones are used up until a live one is
  // found or the list is empty and a new one is dialled. CheckAlive and Disconnect run after the
  // lock is released, so a slow link does not block other users.
  for (;;) {
    const util::Time now = Now();
    std::shared_ptr<managedSyncConnection> connection;
    {
      std::lock_guard<std::mutex> lock(muActiveConnections);
      auto it = activeConnections.find(key);
      if (it == activeConnections.end() || it->second.empty()) break;
      connection = it->second.front();
      it->second.pop_front();
      if (it->second.empty()) activeConnections.erase(it);
      // Cleared so that this user's Close can put the connection back; left true, returnConnection
      // would take it for a second Close.
      connection->pooled = false;
    }
    // A server or a router may have closed a link that sat idle for a while: look before
    // handing it out, and dial afresh when it is gone.
    const std::int64_t idleNs = now.UnixNanos() - connection->returnedAt.UnixNanos();
    // One returned 3 s ago is handed out unchecked, one returned 5 s ago is checked. A negative
    // idle time means the clock was set back and says nothing about the real wait, so it is
    // checked too.
    if (idleNs >= std::chrono::nanoseconds(kIdleCheckAfter).count() || idleNs < 0) {
      if (util::Error err = connection->CheckAlive()) {
        logger.Infof("Pooled connection is gone, dialling again: %s: %v", key, err);
        connection->Disconnect();
        continue;
      }
    }
    connection->Accessed(now);
    logger.Debugf("Connection retrieved from pool: %s", key);
    return std::shared_ptr<SyncConnection>(std::move(connection));
  }
  auto created = createConnection(server, true);
  if (!created.ok()) return created.error();
  std::shared_ptr<managedSyncConnection> connection = std::move(created).value();
  if (util::Error err = connection->Connect()) return err;
  logger.Debugf("Connection created: %s", key);
  return std::shared_ptr<SyncConnection>(std::move(connection));
}

util::Result<std::shared_ptr<SyncConnection>> SyncConnector::Redial(
    const model::SyncServer& server) {
  if (server.Protocol == model::Protocol::kLocal) return Connect(server);
  const std::string key = server.Key();
  std::list<std::shared_ptr<managedSyncConnection>> idle;
  {
    std::lock_guard<std::mutex> lock(muActiveConnections);
    if (auto it = activeConnections.find(key); it != activeConnections.end()) {
      // The whole list is moved out under the lock, so no other Connect can pick one of these
      // links while they are being closed.
      idle = std::move(it->second);
      activeConnections.erase(it);
    }
  }
  for (const auto& connection : idle) startDisconnect(disconnects, connection);
  auto created = createConnection(server, true);
  if (!created.ok()) return created.error();
  std::shared_ptr<managedSyncConnection> connection = std::move(created).value();
  if (util::Error err = connection->Connect()) return err;
  logger.Debugf("Connection created again: %s", key);
  return std::shared_ptr<SyncConnection>(std::move(connection));
}

ConnectResult SyncConnector::ConnectUnmanaged(const model::SyncServer& server, bool diagnostics) {
  auto created = createConnection(server, false);
  if (!created.ok()) return {nullptr, created.error()};
  std::shared_ptr<managedSyncConnection> connection = std::move(created).value();
  // Must come before Connect, or the login would be missing from the transcript.
  if (diagnostics) connection->EnableDiagnostics();
  if (util::Error err = connection->Connect()) {
    if (diagnostics) return {std::move(connection), err};
    return {nullptr, err};
  }
  return {std::move(connection), {}};
}

void SyncConnector::returnConnection(const std::shared_ptr<SyncConnection>& connection) {
  if (!connection || connection->Protocol() == model::Protocol::kLocal) return;
  auto managed = std::dynamic_pointer_cast<managedSyncConnection>(connection);
  if (!managed) return;
  // A second Close of the same connection must not put it in the pool twice: two users would
  // then share one link.
  if (managed->pooled.exchange(true)) {
    logger.Warnf("Connection already returned to pool: %s", managed->Key());
    return;
  }
  if (managed->Broken()) {
    // Its link failed: never handed out again. Closed in the background, since saying goodbye
    // on a link that went silent waits for the link's time-out.
    logger.Debugf("Connection with a failed link closed: %s", managed->Key());
    startDisconnect(disconnects, managed);
    return;
  }
  logger.Debugf("Connection returned to pool: %s", managed->Key());
  // Set before the connection enters the list, because Connect reads it without a lock once it has
  // popped the connection.
  managed->returnedAt = Now();
  std::function<void(const model::SyncServer&)> callback;
  {
    std::lock_guard<std::mutex> lock(muSettings);
    callback = connectionServerUpdatedCallback;
  }
  // Runs before the connection is back in the list, so no new user can be working on it while its
  // record is read. No connector lock is held, so the callback may call the connector.
  if (callback && managed->ReportsServerUpdates()) callback(managed->ServerRecord());
  {
    std::lock_guard<std::mutex> lock(muActiveConnections);
    // Tested under the mutex that Shutdown holds while setting it: a connection is either in the
    // list in time for Shutdown to close it, or is disconnected here.
    if (!shutDown) {
      activeConnections[managed->Key()].push_back(managed);
      return;
    }
  }
  // After Shutdown nothing would ever close an idle connection again.
  managed->Disconnect();
}

// Only unlinks the connections; the caller must disconnect them, which keeps slow goodbyes outside
// the lock.
std::vector<std::shared_ptr<managedSyncConnection>> SyncConnector::removeIdleConnections() {
  const util::Time now = Now();
  std::vector<std::shared_ptr<managedSyncConnection>> result;
  std::lock_guard<std::mutex> lock(muActiveConnections);
  for (auto it = activeConnections.begin(); it != activeConnections.end();) {
    auto& list = it->second;
    for (auto c = list.begin(); c != list.end();) {
      const util::Time last = (*c)->LastAccess();
      bool expired = last.IsZero();
      if (!expired) {
        auto age = now.Sub(last);
        // The distance counts in either direction, so a clock set back by an hour does not keep
        // connections for an extra hour. At exactly 60 s one still stays.
        if (age < std::chrono::nanoseconds::zero()) age = -age;
        expired = age > kIdleExpiry;
      }
      if (expired) {
        (*c)->pooled = false;
        result.push_back(std::move(*c));
        c = list.erase(c);
      } else {
        ++c;
      }
    }
    // Trims from the front, the longest returned: of 23 left after expiry, the first 3 go and the
    // 20 most recently returned stay.
    while (list.size() > static_cast<std::size_t>(maxActiveConnectionsServer)) {
      list.front()->pooled = false;
      result.push_back(std::move(list.front()));
      list.pop_front();
    }
    if (list.empty()) {
      it = activeConnections.erase(it);
    } else {
      ++it;
    }
  }
  return result;
}

void SyncConnector::closeIdleConnections() {
  for (auto& connection : removeIdleConnections()) startDisconnect(disconnects, connection);
}

void SyncConnector::startDisconnect(util::TaskGroup& group,
                                    const std::shared_ptr<managedSyncConnection>& connection) {
  try {
    // The lambda copies the shared pointer, which keeps the connection alive until its disconnect
    // has finished, even after the pool dropped it.
    group.Go([connection] { connection->Disconnect(); });
  } catch (const std::system_error&) {
    // No thread to spare: disconnect here rather than leak the link.
    connection->Disconnect();
  }
}

void SyncConnector::Shutdown() {
  // Joined before the lock is taken: the task locks the same mutex in removeIdleConnections, so
  // joining it under the lock could wait forever.
  if (closeIdleConnTask) closeIdleConnTask->StopAndJoin();
  {
    // Held until every disconnect is done, so that nothing is taken or returned meanwhile.
    std::lock_guard<std::mutex> lock(muActiveConnections);
    shutDown = true;
    util::TaskGroup pooled;
    for (auto& [key, list] : activeConnections) {
      for (auto& connection : list) {
        connection->pooled = false;
        startDisconnect(pooled, connection);
      }
    }
    activeConnections.clear();
    const bool any = pooled.Size() > 0;
    // Waits with muActiveConnections held, so a Disconnect that called back into the pool would
    // deadlock here.
    pooled.Wait();
    if (any) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  disconnects.Wait();
}

// Returns a snapshot that shares ownership. The connections remain in the pool and may be handed
// to a user at any moment, so callers should look at them, not use them.
std::vector<std::shared_ptr<managedSyncConnection>> SyncConnector::IdleConnections(
    const std::string& key) {
  std::lock_guard<std::mutex> lock(muActiveConnections);
  auto it = activeConnections.find(key);
  if (it == activeConnections.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace quorvane::connections
