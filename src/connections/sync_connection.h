#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/file_types.h"
#include "log/manager.h"
#include "model/enums.h"
#include "model/sync_server.h"
#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorvane::connections {

class SyncConnector;
// Public-key authentication for SFTP logins; defined with the SFTP connection.
class PublicKeyAuthProvider;

// Whether a path counts as hidden, and whether it is a system item that must never be shown
// or synchronised.
struct HiddenState {
  bool Hidden = false;
  bool System = false;
};

// What a store gives the new file besides its content.
struct StoreAttrs {
  // Permission bits (the low 9 bits); none: as the side makes new files.
  std::optional<FileMode> Mode;
  // Modification time, and the access time where the side has one; zero: left as written.
  util::Time ModTime;
};

// What StoreWith achieved.
struct StoreOutcome {
  // The content could not be stored: the old file is as it was.
  util::Error Error;
  // The content is stored, but the permission bits, or the time, could not be set.
  util::Error ModeError;
  util::Error TimeError;
  // The new file is still on its way into place; the `done` given to StoreWith tells how that
  // ended. Never set together with Error.
  bool Pending = false;
};

// A store whose link was lost before it finished: the temporary file it was writing, and the
// file that was to become.
struct UnfinishedStore {
  std::string Temp;
  std::string Path;
};

// Stores of at least this size that a lost link broke off are kept for ResumeStore; smaller
// ones are sent again from the start.
constexpr std::int64_t kResumableStore = 16 << 20;

// ResumeStore cannot continue what the temporary file holds: store afresh.
extern const util::Error kErrCannotResume;

// The size of a ResumeStore source that can be continued part way: a plain file read from its
// start. None for any other stream.
std::optional<std::int64_t> ResumableSourceSize(const ReadStream& source);
// What a ResumeStore that cannot resume returns: kErrCannotResume, with a file source put back
// at its start.
StoreOutcome CannotResume(const ReadStream& source);

// The end of a pending store: no error once the new file is in place, else why it is not (the
// old file is then as it was).
using StoreDone = std::function<void(const util::Error&)>;

// Every access to a project side's files. Paths are in the side's own form. Failures come
// classified as ConnectionError (err.As<ConnectionError>()) unless an operation says otherwise.
// A connection is used by one thread at a time. Users call Close() on every way out and drop
// their pointer afterwards.
class SyncConnection : public std::enable_shared_from_this<SyncConnection> {
 public:
  SyncConnection() = default;
  SyncConnection(const SyncConnection&) = delete;
  SyncConnection& operator=(const SyncConnection&) = delete;
  virtual ~SyncConnection() = default;

  // Opens the link when it is not open yet.
  virtual util::Error Connect() = 0;
  // Ends the caller's use: a pooled connection goes back to the pool, any other is
  // disconnected.
  virtual void Close() = 0;
  virtual model::Protocol Protocol() const = 0;
  // Starts recording a protocol transcript (remote kinds only).
  virtual void EnableDiagnostics() = 0;
  virtual std::string Diagnostics() const = 0;

  // A folder's entries, never "." or "..".
  virtual util::Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  // Information about one path, following symbolic links where the protocol can.
  virtual util::Result<FileInfo> Stat(const std::string& path) = 0;
  // Information about the item itself: a symbolic link there is reported as a link
  // (FileMode::kSymlink in Mode, IsDir false), never followed.
  virtual util::Result<FileInfo> Lstat(const std::string& path) = 0;
  // Confines the following operations to `root` and the items below it, until Close(): a path
  // outside it fails with "path outside the project folder: <path>", and no symbolic link below
  // it is followed ("symbolic link in path: <path>"). `root` itself may be a link to a folder.
  // An empty root lifts the confinement.
  virtual util::Error SetRoot(const std::string& root) = 0;
  virtual util::Result<util::Time> ModTime(const std::string& path) = 0;
  virtual util::Result<HiddenState> IsHidden(const std::string& path) = 0;
  // Whether two names or paths denote the same item under the side's case rules.
  virtual bool EqualsPath(std::string_view a, std::string_view b) const = 0;
  // Joins with the side's separator and cleans the result.
  virtual std::string PathJoin(const std::vector<std::string>& elements) const = 0;
  virtual std::string PathDir(const std::string& path) const = 0;
  virtual util::Result<std::string> Getwd() = 0;
  virtual util::Result<std::string> GetHomeDir() = 0;
  // Creates the folder and every missing parent; an existing folder is success.
  virtual util::Error MkdirAll(const std::string& path) = 0;
  // Deletes one file or one empty folder.
  virtual util::Error Remove(const std::string& path) = 0;
  // Writes the whole stream as the file's new content.
  virtual util::Error Store(const std::string& path, ReadStream& source) = 0;
  // Store with the new file's attributes. Kinds that can send them with the upload do so,
  // without round trips of their own; the others store, then call Chmod and Chtime (the
  // default). When `done` is given, a kind may return before the last step of the store has
  // been answered (Pending), so that it overlaps with the next operation; it then calls `done`
  // exactly once, from within a later call on this connection: at the latest the next
  // operation, FinishStores() or Close(). `done` must not call the connection.
  virtual StoreOutcome StoreWith(const std::string& path, ReadStream& source,
                                 const StoreAttrs& attrs, const StoreDone& done = {});
  // Waits for the pending store, if any, and reports it to its `done`.
  virtual void FinishStores() {}
  // The stores this connection began and could neither finish nor remove (its link was lost),
  // handed over once, so that a new connection can resume or remove them.
  virtual std::vector<UnfinishedStore> TakeUnfinishedStores() { return {}; }
  // Carries on the store into `path` that a lost link left in the temporary file `temp`, from
  // what the server holds of it, and puts the file in place with `attrs` as StoreWith does.
  // `source` is a file holding the same content as the broken store's, read from its start;
  // only what the server does not hold yet is read and sent. Fails with kErrCannotResume when
  // the temporary file cannot be continued (nothing was changed: the caller stores afresh);
  // any other failure is that of a store. Kinds that cannot resume always fail so.
  virtual StoreOutcome ResumeStore(const std::string& temp, const std::string& path,
                                   ReadStream& source, const StoreAttrs& attrs) {
    (void)temp, (void)path, (void)source, (void)attrs;
    return {kErrCannotResume, {}, {}, false};
  }
  // Copies the whole file into the sink. Errors come as raised, not classified.
  virtual util::Error Retrieve(const std::string& path, WriteStream& sink) = 0;
  // The caller closes the stream.
  virtual util::Result<std::unique_ptr<ReadCloser>> OpenRead(const std::string& path) = 0;
  // Sets the modification time (and the access time where the protocol has one).
  virtual util::Error Chtime(const std::string& path, const util::Time& time) = 0;
  // Sets the permission bits (the low 9 bits of `mode`).
  virtual util::Error Chmod(const std::string& path, FileMode mode) = 0;
};

// What a connector hands to a connection kind's factory.
struct ConnectionContext {
  log::Logger* logger = nullptr;
  // The connection's own copy of the server record.
  model::SyncServer server;
  // The connector that made the connection; returnConnection() goes there.
  SyncConnector* owner = nullptr;
  // The pool key: server.Key(), or "local".
  std::string key;
  // Created for the pool.
  bool managed = false;
  // For SFTP logins; may be null.
  std::shared_ptr<PublicKeyAuthProvider> publicKeyAuthProvider;
};

// A connection the pool can hold. Carries the fields every kind shares; a kind implements the
// SyncConnection operations, Disconnect(), and (for kinds that learn facts about their server)
// ReportsServerUpdates().
class managedSyncConnection : public SyncConnection {
 public:
  explicit managedSyncConnection(ConnectionContext context);

  const std::string& Key() const { return key; }
  util::Time LastAccess() const;
  // Marks the connection accessed at `now` (the connector's clock).
  void Accessed(const util::Time& now);
  // Closes the link for good. Errors are only logged.
  virtual void Disconnect() = 0;
  // Whether the connector's server-updated callback wants this kind's server record when the
  // connection comes back to the pool (SFTP: the "supports.scp" fact).
  virtual bool ReportsServerUpdates() const { return false; }
  // A copy of the connection's server record.
  virtual model::SyncServer ServerRecord() const { return syncServer; }
  bool Managed() const { return managed; }
  // Marks the link as failed: the pool disconnects the connection when it comes back instead
  // of handing it out again.
  void MarkBroken() { broken.store(true); }
  bool Broken() const { return broken.load(); }
  // A cheap exchange with the server (its working folder), to find out whether a connection
  // that sat in the pool still has its link.
  virtual util::Error CheckAlive() { return Getwd().error(); }

  // Managed: back to the owner's pool. Unmanaged: Disconnect(). Lifts the confinement.
  void Close() override;

  // Keeps the cleaned root; paths are then checked by text (confine). Kinds that can do
  // better (local: descriptor walks without following links) extend it.
  util::Error SetRoot(const std::string& root) override;
  const std::string& Root() const { return root_; }

 protected:
  // Nothing without a root; else an error unless `path`, cleaned, is the root or below it.
  util::Error confine(const std::string& path) const;

  log::Logger& logger;
  model::SyncServer syncServer;
  SyncConnector* owner;
  std::string key;
  bool managed;

 private:
  friend class SyncConnector;
  mutable std::mutex muLastAccess;
  util::Time lastAccess;
  // Set while the connection sits in the pool; guards against a second return.
  std::atomic<bool> pooled{false};
  std::atomic<bool> broken{false};
  // When the connection last went back to the pool (the connector's clock).
  util::Time returnedAt;
  std::string root_;
};

// `server` with the facts `connection` has learnt about it (Extra, such as "supports.scp"), so
// that further connections need not find them out again. Kinds that learn nothing add none.
model::SyncServer LearntRecord(const SyncConnection& connection, const model::SyncServer& server);

// Whether a login to this server still finds out a fact about it that the record keeps (an
// SFTP server's SCP support): further connections then wait for the first one's findings.
bool LearnsOnLogin(const model::SyncServer& server);

// A whole number the server record carries in Extra[key], when it is one from `least` to `most`.
std::optional<int> ServerNumber(const model::SyncServer& server, const std::string& key, int least,
                                int most);
// How long a connection to the server waits for an answer before it counts the link as lost:
// the record's Extra["timeout"] in seconds (1 to 3600), else `fallback`.
std::chrono::seconds ReplyTimeout(const model::SyncServer& server, std::chrono::seconds fallback);

// Whether a failure is one of the link to the server (lost, refused, timed out) rather than
// one of the item: the same operation may succeed on a new connection.
bool LinkLost(const util::Error& err);
// Marks a pooled connection broken (MarkBroken); other kinds are left as they are.
void MarkBroken(SyncConnection& connection);

// Whether a name is one of the temporary files a store writes beside its target
// (".quorvane-" then 16 hexadecimal digits then ".tmp"). Such files are never items of a
// project: listings used for a project leave them out, and a run may remove stale ones.
bool IsStoreTempName(std::string_view name);
// A fresh such name (random, so that concurrent stores never share one). Every kind's store
// writes under these names, so that a listing of any side knows its leftovers.
std::string NewStoreTempName();

// A source stream that can stop a long store between blocks. Stores that move bytes past
// Read() (kernel copies) ask Interrupted() at least every few megabytes and end the store with
// its error, leaving the old target file as it was; Read() reports the same error.
class InterruptibleSource {
 public:
  virtual ~InterruptibleSource() = default;
  virtual util::Error Interrupted() const = 0;
};

// "symbolic link in path: <path>"; "path outside the project folder: <path>".
util::Error SymlinkInPathError(const std::string& path);
util::Error OutsideRootError(const std::string& path);

}  // namespace quorvane::connections
