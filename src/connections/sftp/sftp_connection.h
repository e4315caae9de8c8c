#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/sftp/public_key_auth.h"
#include "connections/sftp/sftp_pipe.h"
#include "connections/sync_connection.h"

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;
typedef struct _LIBSSH2_SFTP LIBSSH2_SFTP;
typedef struct _LIBSSH2_CHANNEL LIBSSH2_CHANNEL;

namespace quorvane::connections {

// AcceptHostKey's refusal: the server presents another key than the one the user confirmed.
extern const util::Error kErrHostKeyNotConfirmed;

// A folder on an SFTP server (libssh2), with SCP uploads where the server runs commands.
//
// Login: the password method with the record's password, then the user's private key (the
// password doubling as its passphrase); 10-second time-out. The server's host key is checked
// against "known_hosts" in the keys folder before any secret is sent: a host listed with other
// keys is refused (a connection failure whose source carries a HostKeyChangedError), an unlisted
// host is accepted, logged with its fingerprint and appended.
//
// SCP: the record's Extra["supports.scp"] decides ("true": SCP without probing; absent: probe
// with "echo OK" and store "true"/"false"; anything else: no SCP). SCP carries uploads of plain
// files of kScpMinSize bytes or more; the rest go over SFTP. An SCP channel serves one upload
// and is reopened after each; when reopening fails, uploads use SFTP from then on.
//
// Uploads never leave a truncated file where a good one stood: the data goes to a temporary
// name in the target folder that is then renamed over the target. Uploads over SFTP go through
// a second SFTP session of the connection's own (SftpPipe) that sends requests back to back: an
// upload is two round trips (open; writes, attributes and close), and its rename travels with
// the next request (StoreWith with `done`). Listings go through the same session: the open, then
// two reads at once (two round trips for a folder whose listing fits one answer). A server that
// refuses renames gets direct writes instead (remembered for the connection). A symbolic link at
// the target is replaced, never written through; Remove deletes a link itself.
//
// Errors: classified with sftpError (folder flag true for ReadDir and MkdirAll), except those
// of Retrieve and GetHomeDir. Paths are slash paths on the server. Used by one thread at a time.
class SFTPSyncConnection : public managedSyncConnection {
 public:
  SFTPSyncConnection(ConnectionContext context,
                     std::shared_ptr<PublicKeyAuthProvider> publicKeyAuthProvider);
  ~SFTPSyncConnection() override;

  util::Error Connect() override;
  void Disconnect() override;
  model::Protocol Protocol() const override { return model::Protocol::kSftp; }
  void EnableDiagnostics() override;
  std::string Diagnostics() const override;
  bool ReportsServerUpdates() const override { return true; }

  // The listing in the server's order, without "." and ".."; each entry's type is the full mode
  // word of the listing (a link is a link, never followed).
  util::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  util::Result<FileInfo> Stat(const std::string& path) override;
  util::Result<FileInfo> Lstat(const std::string& path) override;
  util::Result<util::Time> ModTime(const std::string& path) override;
  // (base name starts with ".", false).
  util::Result<HiddenState> IsHidden(const std::string& path) override;
  bool EqualsPath(std::string_view a, std::string_view b) const override { return a == b; }
  std::string PathJoin(const std::vector<std::string>& elements) const override;
  std::string PathDir(const std::string& path) const override;
  util::Result<std::string> Getwd() override;
  // "echo $HOME" on the server; its real path of "." when the shell does not expand it.
  util::Result<std::string> GetHomeDir() override;
  util::Error MkdirAll(const std::string& path) override;
  util::Error Remove(const std::string& path) override;
  util::Error Store(const std::string& path, ReadStream& source) override;
  // Mode and time go in the upload's requests (SFTP: one attribute request before the close).
  // With `done`, the rename of the upload is left on its way (Pending) and answered with the
  // next request; every other operation, FinishStores() and Close() wait for it first.
  StoreOutcome StoreWith(const std::string& path, ReadStream& source, const StoreAttrs& attrs,
                         const StoreDone& done = {}) override;
  void FinishStores() override;
  // Finishes a pending store first.
  void Close() override;
  std::vector<UnfinishedStore> TakeUnfinishedStores() override;
  StoreOutcome ResumeStore(const std::string& temp, const std::string& path, ReadStream& source,
                           const StoreAttrs& attrs) override;
  util::Error Retrieve(const std::string& path, WriteStream& sink) override;
  util::Result<std::unique_ptr<ReadCloser>> OpenRead(const std::string& path) override;
  // Access and modification time both set, in whole seconds (SFTP version 3).
  util::Error Chtime(const std::string& path, const util::Time& time) override;
  util::Error Chmod(const std::string& path, FileMode mode) override;

  // Records the host key the server presents now in place of the recorded one (see
  // ReplaceKnownHost), when its fingerprint (HostKeyFingerprint) is `fingerprint`: the one the
  // user was shown and confirmed. Dials and reads the key without logging in, and leaves the
  // connection closed. Refused with kErrHostKeyNotConfirmed when the server presents another
  // key; other errors as Connect's. The line of the known-hosts file that now holds the key.
  util::Result<int> AcceptHostKey(const std::string& fingerprint);

  // Whether uploads go over SCP now.
  bool UsesScp() const { return scpClient != nullptr; }
  // How many SCP channels were opened (tests: one per upload).
  int ScpChannelsOpened() const { return scpChannelsOpened; }
  // Whether the last Connect probed the server for SCP (tests).
  bool Probed() const { return probed; }
  // How often uploads over the request pipe waited for the server: its round trips (tests).
  int UploadRoundTrips() const { return pipe_ ? pipe_->Turns() : 0; }

  // Bytes handed to the SFTP layer per write call; libssh2 keeps them in flight as pipelined
  // requests, so this is the upload window. Measured: 1-2 MiB is fastest on loopback and at
  // 20 ms; libssh2 1.10 slows down with larger windows (it walks its request list per call).
  static constexpr std::size_t kWriteWindow = 2u << 20;
  // Bytes per write request of the upload session.
  static constexpr std::size_t kPipeChunk = 64u << 10;
  // What a resumed upload sends again of what the server already holds: the end of it may be
  // short of what was sent when the link broke.
  static constexpr std::uint64_t kResumeOverlap = 1u << 20;
  // The smallest upload sent over SCP when the server has it; smaller ones use SFTP.
  static constexpr std::int64_t kScpMinSize = 1 << 20;

 private:
  friend class SftpReadCloser;
  util::Error connect();
  // Dials the server and runs the SSH handshake (no login); errors classified.
  util::Error openSession(int port);
  // Checks the presented host key against the known-hosts file: a host listed with another
  // key fails with a HostKeyChangedError; an unlisted host is logged with its fingerprint and
  // recorded.
  util::Error checkHostKey(int port);
  // "<keys folder>/known_hosts".
  util::Result<std::string> knownHostsFile() const;
  util::Error authenticate();
  bool supportsScpConnections();
  void openScp(bool reopen);
  // Runs a command on a new channel; its standard output.
  util::Result<std::string> runCommand(const std::string& command);
  util::Error storeSftp(const std::string& path, ReadStream& source, bool direct);
  // The upload session, started on first use; null when the server refuses a second one.
  SftpPipe* uploadPipe();
  // mkdirAll over the upload session.
  util::Error mkdirPiped(SftpPipe& pipe, const std::string& path);
  // ReadDir over the upload session, its requests back to back.
  util::Result<std::vector<DirEntry>> readDirPiped(SftpPipe& pipe, const std::string& path);
  StoreOutcome storePiped(const std::string& path, ReadStream& source, const StoreAttrs& attrs,
                          const StoreDone& done);
  // A rename sent but not answered yet: the last step of a store.
  struct PendingStore {
    std::uint32_t id = 0;
    std::string tmp;
    std::string path;
    StoreAttrs attrs;
    bool posixRename = false;
    StoreDone done;
  };
  // Queues the rename of an upload's temporary file over `path` (replacing it where the server
  // can); the answer is awaited by finishRename.
  PendingStore sendRename(SftpPipe& pipe, const std::string& tmp, const std::string& path,
                          const StoreAttrs& attrs);
  // Waits for the rename's answer; when it failed, takes the ways a plain upload takes.
  util::Error finishRename(const PendingStore& pending);
  // Sets attributes the way Chmod and Chtime do (stores that did not carry them).
  void setAttrs(const std::string& path, const StoreAttrs& attrs, StoreOutcome& out);
  util::Error storeScp(const std::string& path, ReadStream& source, std::int64_t size);
  util::Error writeScp(const std::string& tmp, ReadStream& source, std::int64_t size);
  // Renames `tmp` over `path`; kRenameRefused when the server does not rename at all.
  util::Error replaceTarget(const std::string& tmp, const std::string& path);
  // Copies a file that is on the server over `to` (written in place): for servers without
  // renames.
  util::Error copyOnServer(const std::string& from, const std::string& to);
  util::Result<FileInfo> stat(const std::string& path, int type);
  util::Error mkdirAll(const std::string& path);
  // The libssh2 error of the last operation: an SFTP status or a transport failure.
  util::Error lastError(const std::string& what) const;
  // Cause 6 when a generic write failure came from a full file system.
  util::Error classifyWriteError(const util::Error& err, const std::string& tmp,
                                 const std::string& path);
  void logDiagnostics(const std::string& text);
  void closeAll();

  std::shared_ptr<PublicKeyAuthProvider> publicKeyAuthProvider;
  int sock = -1;
  LIBSSH2_SESSION* sshClient = nullptr;
  // Present while connected.
  LIBSSH2_SFTP* client = nullptr;
  // An open session channel kept ready for the next SCP upload.
  LIBSSH2_CHANNEL* scpClient = nullptr;
  int scpChannelsOpened = 0;
  bool probed = false;
  // The server refused renames once: uploads write the target directly.
  bool renameRefused = false;
  std::unique_ptr<SftpPipe> pipe_;
  // Starting the upload session failed: uploads use libssh2's SFTP client.
  bool pipeRefused = false;
  std::optional<PendingStore> pending_;
  // Temporary files of uploads over the pipe begun and not yet renamed or removed.
  std::vector<UnfinishedStore> unfinished_;
  void settled(const std::string& tmp);

  mutable std::mutex muDiagnostics;  // guards diagnosticsEnabled and diagsBuffer
  bool diagnosticsEnabled = false;
  std::string diagsBuffer;
};

// The connector's factory for protocol 3.
util::Result<std::shared_ptr<managedSyncConnection>> NewSFTPConnection(ConnectionContext context);

// "host:port" with the record's port when it lies in 1..65535, else 22.
std::string SftpAddress(const std::string& host, std::uint32_t port);
// The port in use for a record's port value.
int SftpPort(std::uint32_t port);
// IsHidden's rule on a slash path: the base name starts with ".".
bool SftpIsHidden(std::string_view path);
// Puts `text` in single quotes for a POSIX shell.
std::string ShellQuote(std::string_view text);

}  // namespace quorvane::connections
