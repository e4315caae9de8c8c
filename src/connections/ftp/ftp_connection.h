#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "connections/sync_connection.h"

namespace quorvane::connections {

// A refused FTP command or transfer: the server's reply code (0 when there was none) and text.
class FtpReplyError : public util::ErrorDetail {
 public:
  FtpReplyError(int code, std::string text) : Code(code), Text(std::move(text)) {}
  int Code;
  std::string Text;
};

// Classifies an FTP error: reply 430 or 530 is an authentication failure, anything else a
// connection failure. Success stays success.
util::Error ftpError(const util::Error& error, const std::string& path);

namespace ftp {
class Control;
class Handle;
struct ListedEntry;
}

// A project side on a plain FTP server. The login, listings, single commands and uploads with
// attributes go over one control connection spoken directly (ftp::Control), whose commands
// need not wait for each other's replies. Downloads, resumed and plain stores go through
// libcurl: each of its control connections is one curl easy handle, and up to 10 are kept
// logged in and idle between uses, so that a download streaming through OpenRead does not hold
// up other operations. Paths are slash paths on the server; relative ones are taken from the
// login folder.
//
// What the server understands (FEAT, SITE UTIME, SITE CHMOD, the listing format, whether a
// rename replaces an existing file) is learnt during use and kept for the life of the
// connection. The password never reaches a log or the transcript.
class FTPSyncConnection : public managedSyncConnection {
 public:
  explicit FTPSyncConnection(ConnectionContext context);
  ~FTPSyncConnection() override;

  util::Error Connect() override;
  void Disconnect() override;
  model::Protocol Protocol() const override { return model::Protocol::kFtp; }
  void EnableDiagnostics() override;
  std::string Diagnostics() const override;

  util::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  util::Result<FileInfo> Stat(const std::string& path) override;
  util::Result<FileInfo> Lstat(const std::string& path) override;
  util::Result<util::Time> ModTime(const std::string& path) override;
  util::Result<HiddenState> IsHidden(const std::string& path) override;
  // Names compare without case (Unicode case folding).
  bool EqualsPath(std::string_view a, std::string_view b) const override;
  std::string PathJoin(const std::vector<std::string>& elements) const override;
  std::string PathDir(const std::string& path) const override;
  util::Result<std::string> Getwd() override;
  util::Result<std::string> GetHomeDir() override;
  util::Error MkdirAll(const std::string& path) override;
  util::Error Remove(const std::string& path) override;
  // Uploads under a temporary name in the target folder and renames it over the target, so a
  // failed upload leaves the previous file; on servers whose rename cannot replace a file the
  // upload goes straight to the target.
  util::Error Store(const std::string& path, ReadStream& source) override;
  // As Store, with the mode and time set on the temporary file before the rename. The upload
  // goes over a control connection of its own that sends the data without waiting for the
  // server's go-ahead and the mode, time and rename commands back to back: three round trips
  // a file where one command at a time costs seven. Without a rename that replaces, or when
  // the server takes no further connection, Store then Chmod and Chtime.
  // With `done`, the replies to the mode, time and rename commands are left on their way
  // (Pending) with the request for the next upload's data port: two round trips a file. Every
  // other operation, FinishStores() and Close() read them first.
  StoreOutcome StoreWith(const std::string& path, ReadStream& source, const StoreAttrs& attrs,
                         const StoreDone& done = {}) override;
  void FinishStores() override;
  // Finishes a pending store first.
  void Close() override;
  // What a resumed upload reads back of what the server holds, to compare with the file.
  static constexpr std::int64_t kResumeCheck = 1 << 20;
  std::vector<UnfinishedStore> TakeUnfinishedStores() override;
  StoreOutcome ResumeStore(const std::string& temp, const std::string& path, ReadStream& source,
                           const StoreAttrs& attrs) override;
  util::Error Retrieve(const std::string& path, WriteStream& sink) override;
  // Streams the download; never fails to open: a failed download fails the stream's next read.
  util::Result<std::unique_ptr<ReadCloser>> OpenRead(const std::string& path) override;
  util::Error Chtime(const std::string& path, const util::Time& time) override;
  util::Error Chmod(const std::string& path, FileMode mode) override;

  enum class FeatureSupport : std::uint8_t { kUnprobed = 0, kSupported = 1, kUnsupported = 2 };
  enum class ListingFormat : std::uint8_t { kUndetermined = 0, kStandard = 1, kWindows = 2 };

  // Internal operations, public for tests.
  struct Reply {
    int code = 0;
    std::string text;
  };
  // One command on a control connection; 100 to 299 is success, anything else fails with
  // "FTP command failed with status %d: %s".
  util::Result<Reply> sendRawCommand(const std::string& command, Reply* reply = nullptr);
  std::map<std::string, std::string> getFeatures();
  bool supportsSiteUtime();
  bool supportsSiteChmod();
  ListingFormat dirListing() const;
  // The entries of a folder that could be read (see listDir).
  util::Result<std::vector<FileInfo>> readDir(const std::string& path);
  util::Result<std::string> findExistingPath(const std::string& path);
  // The log sink of the client's protocol log: one line with the 7-byte client prefix.
  std::size_t Write(std::string_view bytes);

  // Prefix of the client's log lines; the transcript leaves it out.
  static constexpr std::string_view kLogPrefix = "[curl] ";

 private:
  // Temporary files of stores whose link went before they could be removed.
  std::vector<UnfinishedStore> unfinished_;
  friend class ftp::Handle;
  struct Transfer;

  util::Result<std::unique_ptr<ftp::Handle>> acquire();
  // A handle from acquire(), prepared for `path` (see Handle::prepare).
  util::Result<std::unique_ptr<ftp::Handle>> acquirePrepared(const std::string& path,
                                                             bool folder);
  void release(std::unique_ptr<ftp::Handle> handle);
  std::string url(const std::string& path, bool folder) const;
  util::Result<std::string> fetchListing(const std::string& path, const char* command);
  static constexpr std::size_t kMaxListing = 512u << 20;
  static util::Error listingProblem(const std::string& path, bool overflowed,
                                    const std::string& closingLower);
  // Every entry of a folder with a usable name (ftp::isUsableName, a link's " -> target" taken
  // off), those whose listing line could not be read with their error. Fails when the folder
  // cannot be listed or a line of its listing shows no name.
  util::Result<std::vector<ftp::ListedEntry>> listDir(const std::string& path);
  util::Result<std::vector<ftp::ListedEntry>> readDirWindowsFormat(const std::string& path,
                                                                   const std::string& data);
  util::Result<FileInfo> stat(const std::string& path, bool followLinks);
  util::Result<FileInfo> mlst(const std::string& path);
  // Uploads `source` into `path` (appended to what it holds with `append`), then runs the
  // commands; `postFailed` tells whether those failed.
  util::Error storeTo(const std::string& path, ReadStream& source, std::int64_t* consumed,
                      const std::vector<std::string>& postCommands, bool* postFailed,
                      bool append = false);
  util::Result<std::string> absolute(const std::string& path);
  // Renames over an existing file (where renameSupport says it may).
  util::Error renameFile(const std::string& from, const std::string& to);
  // Whether a rename may replace a file, learnt once with two empty files in `folder`.
  FeatureSupport renameSupport(const std::string& folder);
  // renameSupport's probe with the files `a` and `b` over a control connection; kUnprobed when
  // its link failed.
  FeatureSupport probeRename(ftp::Control& control, const std::string& a, const std::string& b);
  // The file's content from byte `from` on.
  util::Error retrieve(const std::string& path, WriteStream& sink, std::int64_t from = 0);
  // An upload whose finishing commands are sent (see StoreWith) and not yet answered.
  struct FinishingStore {
    std::unique_ptr<ftp::Control> control;
    std::string temp;
    std::string path;
    std::vector<std::string> commands;  // in the order sent
    std::string timeSet;                // the time command among them; empty when none
    util::Time modTime;                 // the time asked for; zero: none
    std::int64_t sent = 0;
    StoreDone done;
  };
  // Reads the replies of a store's finishing commands; the outcome of the store.
  StoreOutcome finishStore(FinishingStore& store);
  std::optional<FinishingStore> pending_;
  // The loss of the uploads' control connection: later stores fail with it at once.
  util::Error lostLink_;

  // Whether protocol log lines are wanted (debug log or transcript).
  bool wantsLog() const;
  // The command that sets the time of `path` as Chtime would first try it; empty when the
  // server offers none.
  std::string timeCommand(const util::Time& time, const std::string& path);
  // The control connection for uploads, dialled when there is none; nullptr when the server
  // refused one (then for the life of this connection) or could not be reached.
  std::unique_ptr<ftp::Control> takeControl();
  // Dials and logs in a new control connection.
  util::Result<std::unique_ptr<ftp::Control>> openControl();
  void giveBackControl(std::unique_ptr<ftp::Control> control);
  // Removes the temporary file of a failed store, or, when the link went, leaves it for the
  // next connection (TakeUnfinishedStores).
  void dropTemp(const std::string& temp, const std::string& path, std::int64_t sent,
                const util::Error& cause, ftp::Control* control);

  std::string address;  // "host:port"

  mutable std::mutex muHandles;  // guards the two fields below
  bool connected = false;
  std::vector<std::unique_ptr<ftp::Handle>> idleHandles;

  std::mutex muControl;  // guards the two fields below
  std::unique_ptr<ftp::Control> control_;
  bool controlRefused_ = false;

  mutable std::shared_mutex muFeatures;  // guards the six fields below
  std::string loginFolder_;  // what PWD answered; empty until asked
  std::optional<std::map<std::string, std::string>> features;
  FeatureSupport siteUtimeSupported = FeatureSupport::kUnprobed;
  FeatureSupport siteChmodSupported = FeatureSupport::kUnprobed;
  FeatureSupport renameReplaces = FeatureSupport::kUnprobed;
  ListingFormat dirListing_ = ListingFormat::kUndetermined;

  mutable std::mutex muDiagnostics;  // guards the two fields below
  bool diagnosticsEnabled = false;
  std::string diagsBuffer;
};

// The connector's factory for protocol 2.
util::Result<std::shared_ptr<managedSyncConnection>> NewFtpConnection(ConnectionContext context);

}  // namespace quorvane::connections
