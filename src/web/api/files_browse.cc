/*
 * Builds the folder browser's answers from one connection, with the look-ups that may hang at a
 * local root moved to threads. GetFiles takes a folder from GetFilesList and goes deeper by
 * calling itself, except at the local root, where listVolumesContent fans out over the volumes.
 * FindPath calls GetFiles level by level and hangs the listings into the tree it returns. Volume
 * labels and volume contents both go through runWithin, which hands back what is ready at the
 * limit and leaves late threads to finish on state they share.
 */
#include "web/api/files_browse.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "connections/errors.h"
#include "connections/local_connection.h"
#include "util/strings.h"

namespace quorvane::web::api {

namespace {

// Runs every job on a thread of its own and waits until all have ended or `limit` has passed;
// the results of the jobs that ended by then. Jobs still running end on their own later, so
// they must own everything they use.
template <typename T>
std::vector<std::optional<T>> runWithin(std::vector<std::function<T()>> jobs,
                                        std::chrono::milliseconds limit) {
  // Held by shared_ptr from the caller and from the threads, so a job that ends after the limit
  // still has a place to write to.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<T>> results;
    std::size_t left = 0;
  };
  auto state = std::make_shared<State>();
  // The slots are made before a thread starts: results[i] belongs to jobs[i] and the vector is not
  // resized afterwards.
  state->results.resize(jobs.size());
  state->left = jobs.size();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    std::thread([state, i, job = std::move(jobs[i])] {
      // The job runs outside the lock, so the jobs run in parallel and a hanging one does not
      // block the caller's wait. An exception must not leave the job, since that would end the
      // process.
      T value = job();
      std::lock_guard lock(state->mu);
      state->results[i] = std::move(value);
      --state->left;
      state->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(state->mu);
  // The predicate is tested first, so an empty job list returns at once.
  state->cv.wait_for(lock, limit, [&] { return state->left == 0; });
  // This is a copy, taken while the lock is still held, because late threads may go on writing to
  // the shared vector.
  return state->results;
}

bool permissionDenied(const util::Error& err) {
  const auto* ce = err.As<connections::ConnectionError>();
  return ce != nullptr && ce->Cause == connections::SyncErrorCause::CausePermissionDenied;
}

// The connection decides when two names are equal. The pointer goes into `list` and is valid until
// that vector changes; null means no match.
FileEntry* findEntry(std::vector<FileEntry>& list, const std::string& name,
                     const connections::SyncConnection& c) {
  for (FileEntry& e : list) {
    if (c.EqualsPath(e.name, name)) return &e;
  }
  return nullptr;
}

// Drops the empty parts that leading, trailing or doubled slashes leave: "/c//d" gives "c" and
// "d".
std::vector<std::string> nonEmptyParts(std::string_view path) {
  std::vector<std::string> out;
  for (std::string& p : util::Split(path, "/")) {
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

LocalVolumes LocalVolumes::System(platform::UsbDriveRegistry* usb) {
  LocalVolumes v;
  v.drives = [] { return platform::GetDrives(); };
  v.volumeName = [](const std::string& drive) { return platform::GetVolumeName(drive); };
  v.driveType = [](const std::string& drive) { return platform::GetDriveType(drive); };
  // The lambda keeps the bare pointer, so a registry that is passed must outlive this object and
  // its copies.
  v.isUsb = [usb](const std::string& drive) { return usb != nullptr && usb->IsUsbDrive(drive); };
  return v;
}

std::string FallbackDriveLabel(int driveType, bool usb) {
  // The USB test comes before the remote one, so a drive that is both gets "External Disk".
  if (driveType == platform::kDriveRemovable || usb) return "External Disk";
  if (driveType == platform::kDriveRemote) return "Network Drive";
  return "Local Disk";
}

std::vector<std::string> DriveLabels(const std::vector<std::string>& drives,
                                     const LocalVolumes& volumes, log::Logger& logger) {
  std::vector<std::function<util::Result<std::string>()>> jobs;
  for (const std::string& drive : drives) {
    // The job holds copies of the function and the drive name, because it may still run after this
    // function has returned.
    jobs.push_back([name = volumes.volumeName, drive] { return name(drive); });
  }
  auto names = runWithin(std::move(jobs), volumes.labelLimit);
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < drives.size(); ++i) {
    // An empty slot means the look-up missed the limit; it is turned into an error so that it
    // takes the same path as a failed one.
    util::Result<std::string> name =
        names[i] ? *names[i]
                 : util::Result<std::string>(
                       util::Error::Format("timeout getting volume name for %s", drives[i]));
    // A name that was read but is empty gets the fallback too, just without a log line.
    if (name.ok() && !name->empty()) {
      labels.push_back(*name);
      continue;
    }
    if (!name.ok()) logger.Debugf("Volume name of %s: %v", drives[i], name.error());
    // Type and USB look-ups run on the calling thread, outside the label limit.
    const int type = volumes.driveType(drives[i]);
    // Only fixed volumes need the USB registry: removable ones are external anyway.
    const bool usb = type != platform::kDriveRemovable && volumes.isUsb(drives[i]);
    labels.push_back(FallbackDriveLabel(type, usb));
  }
  return labels;
}

void SortedFiles(std::vector<FileEntry>& list) {
  std::sort(list.begin(), list.end(), [](const FileEntry& a, const FileEntry& b) {
    // When one entry is a folder and the other is not, the folder wins whatever the names: folder
    // "Z" comes before file "a". Names that differ only in case count as equal, and std::sort
    // promises no order between them.
    if (a.dir != b.dir) return a.dir;
    return util::ToLower(a.name) < util::ToLower(b.name);
  });
}

bool AcceptablePath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  // Whole elements are compared, so "a/../b" is refused while "a..b" passes. The loop also runs
  // with start equal to the size, for the empty element after a trailing separator; then start
  // moves past the size and the loop ends. An empty path is accepted.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// The connection and the logger are kept as references and must outlive the browser. Whether it is
// local is settled here once, from the protocol.
FileBrowser::FileBrowser(connections::SyncConnection& connection, log::Logger& logger,
                         LocalVolumes volumes)
    : c_(connection),
      logger_(logger),
      volumes_(std::move(volumes)),
      local_(connection.Protocol() == model::Protocol::kLocal) {}

util::Result<std::vector<FileEntry>> FileBrowser::GetFilesList(const std::string& path) {
  std::vector<FileEntry> list;
  if (path.empty()) {
    // A server has a single root entry, made up without asking the connection.
    if (!local_) {
      FileEntry root;
      root.name = "/";
      root.dir = true;
      list.push_back(std::move(root));
      return list;
    }
    auto drives = volumes_.drives();
    if (!drives.ok()) return drives.error();
    std::vector<std::string> labels = DriveLabels(*drives, volumes_, logger_);
    for (std::size_t i = 0; i < drives->size(); ++i) {
      FileEntry e;
      e.name = (*drives)[i];
      e.dir = true;
      e.lbl = labels[i];
      list.push_back(std::move(e));
    }
    // Sorting has to wait until the labels are attached, because labels[i] matches the drives by
    // index.
    SortedFiles(list);
    return list;
  }
  auto entries = c_.ReadDir(path);
  if (!entries.ok()) return entries.error();
  list.reserve(entries->size());
  for (const connections::DirEntry& d : *entries) {
    // A failed hidden look-up does not lose the entry: it is listed as not hidden. Entries known
    // to be system items are left out.
    auto hidden = c_.IsHidden(c_.PathJoin({path, d.Name()}));
    if (hidden.ok() && hidden->System) continue;
    FileEntry e;
    e.name = d.Name();
    e.dir = d.IsDir();
    e.sl = (d.Type().Bits() & connections::FileMode::kSymlink) != 0;
    e.hidden = hidden.ok() && hidden->Hidden;
    list.push_back(std::move(e));
  }
  SortedFiles(list);
  return list;
}

util::Result<std::vector<FileEntry>> FileBrowser::GetFiles(const std::string& path, int depth) {
  auto list = GetFilesList(path);
  // A failure of the requested folder itself goes to the caller; failures further down are just
  // logged.
  if (!list.ok() || depth < 2) return list;
  if (local_ && path.empty()) {
    listVolumesContent(*list);
    return list;
  }
  for (FileEntry& e : *list) {
    // Symbolic links are not followed, so a link back to a parent folder cannot send the recursion
    // round in circles.
    if (!e.dir || e.sl) continue;
    const std::string child = c_.PathJoin({path, e.name});
    // With depth 3, the children are listed with depth 2 and their folders with depth 1, where the
    // recursion stops.
    auto content = GetFiles(child, depth - 1);
    if (!content.ok()) {
      logger_.Warnf("Could not list files for %s : %v", child, content.error());
      continue;
    }
    e.files = std::move(*content);
  }
  return list;
}

void FileBrowser::listVolumesContent(std::vector<FileEntry>& root) {
  // "/" is listed here; every other volume on a task of its own with a fresh connection, so a
  // network volume that hangs cannot hold the answer.
  std::vector<std::function<util::Result<std::vector<FileEntry>>()>> jobs;
  // waiting[i], jobs[i] and results[i] belong together. The pointers go into `root`, which must
  // not be resized until the results are stored.
  std::vector<FileEntry*> waiting;
  for (FileEntry& e : root) {
    if (e.name == "/") {
      // The path is not empty and the depth is 1, so this call cannot come back into
      // listVolumesContent.
      auto content = GetFiles("/", 1);
      if (content.ok()) {
        e.files = std::move(*content);
      } else {
        logger_.Warnf("Could not list files for %s : %v", e.name, content.error());
      }
      continue;
    }
    waiting.push_back(&e);
    jobs.push_back([&logger = logger_, path = e.name]() -> util::Result<std::vector<FileEntry>> {
      connections::ConnectionContext context;
      context.logger = &logger;
      context.server.Protocol = model::Protocol::kLocal;
      context.key = "local";
      auto conn = connections::NewLocalConnection(std::move(context));
      if (!conn.ok()) return conn.error();
      // The empty volumes do no harm: they are used for an empty path, and this browser is asked
      // for a named volume.
      FileBrowser browser(**conn, logger, {});
      auto content = browser.GetFiles(path, 1);
      (*conn)->Close();
      return content;
    });
  }
  auto results = runWithin(std::move(jobs), volumes_.listLimit);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    // Three outcomes are told apart: no slot filled in time, a listing that failed, and a listing.
    // The first two leave `files` null.
    if (!results[i]) {
      logger_.Warnf("Could not list files for %s : %v", waiting[i]->name,
                    "no answer in time");
    } else if (!results[i]->ok()) {
      logger_.Warnf("Could not list files for %s : %v", waiting[i]->name, results[i]->error());
    } else {
      waiting[i]->files = std::move(**results[i]);
    }
  }
}

std::vector<std::string> FileBrowser::split(const std::string& path) const {
  std::string clean = path;
  if (!clean.empty() && clean[0] == '/') clean = util::CleanSlashPath(clean);
  // "/" stands for one step, the root entry. Splitting it at the slash would give two empty parts
  // and so one step too many.
  if (clean == "/") return {""};
  return util::Split(clean, "/");
}

// Walks down one part at a time. For "/home/user" on a server the parts are "", "home" and "user":
// the rounds list the root, "/" and "/home", and leave `current` at "/home/user" and `name` at
// "user". The target itself is not listed by the loop.
util::Result<std::vector<FileEntry>> FileBrowser::FindPath(const std::string& rawTarget,
                                                           bool expandTarget) {
  std::string target = rawTarget;
  if (!target.empty() && target[0] == '/') target = util::CleanSlashPath(target);
  std::vector<FileEntry> root;
  // Points to the deepest listing so far, inside the tree under `root`. Levels already filled must
  // not be resized or replaced while it is in use.
  std::vector<FileEntry>* last = nullptr;
  std::string current;  // C: the folder listed next; empty for the root
  std::string name;     // N: its name in the last listing
  bool deniedOnTheWay = false;
  for (const std::string& part : split(target)) {
    auto listing = GetFiles(current, 1);
    if (!listing.ok()) {
      // Without a first listing there is no tree to return, so this is the error case; later
      // failures end the walk and keep what was found.
      if (last == nullptr) return listing.error();
      deniedOnTheWay = permissionDenied(listing.error());
      break;
    }
    if (last == nullptr) {
      root = std::move(*listing);
      last = &root;
    } else {
      FileEntry* entry = findEntry(*last, name, c_);
      // The folder can be listed but its parent's listing does not show it, as with system items,
      // so there is nowhere to hang it.
      if (entry == nullptr) break;
      entry->files = std::move(*listing);
      last = &*entry->files;
    }
    current = c_.PathJoin({current, part});
    if (current.empty()) current = "/";
    name = part.empty() ? "/" : part;
  }

  if (deniedOnTheWay) {
    // A folder on the way cannot be read, yet the target may be: bridge the gap with single
    // entries so that the browser can still show and select the target.
    auto targetListing = GetFiles(target, 1);
    std::vector<std::string> rest;
    // With target "/a/b/c/d" and "/a/b" denied, `current` is "/a/b" and `rest` becomes "c", "d".
    // The prefix test keeps the cut from falling at a wrong place when the joined path is spelled
    // differently.
    if (util::StartsWith(target, current)) rest = nonEmptyParts(target.substr(current.size()));
    if (targetListing.ok() && rest.size() >= 2) {
      for (const std::string& q : rest) {
        FileEntry* entry = findEntry(*last, name, c_);
        if (entry == nullptr) break;
        FileEntry child;
        child.name = q;
        child.dir = true;
        // Continuing the example, "b" gets the single child "c", and in the next round "c" gets
        // "d".
        entry->files = std::vector<FileEntry>{std::move(child)};
        last = &*entry->files;
        name = q;
      }
      // `name` is now the target's own name, so `current` has to follow for the expansion below.
      current = target;
    }
  }

  if (expandTarget && last != nullptr && !last->empty()) {
    if (FileEntry* entry = findEntry(*last, name, c_)) {
      auto content = GetFiles(current, 1);
      // A target that cannot be listed keeps null content; the rest of the tree is still returned.
      if (content.ok()) entry->files = std::move(*content);
    }
  }
  return root;
}

// Probes with Stat and creates nothing. For "/srv/data/" the base is "data", and the names tried
// are "data", "data (2)" and so on.
util::Result<FreeFolder> FreeFolderName(connections::SyncConnection& c, const std::string& dir) {
  // Trailing slashes would leave an empty base; the size test keeps a lone "/" whole.
  std::string_view trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  std::string base(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  // For "/" nothing follows the last slash, so the root stands as its own name.
  if (base.empty()) base = "/";
  const std::string parent = c.PathDir(std::string(trimmed));
  // The base itself, then "<base> (2)" to "<base> (98)".
  for (int n = 1; n <= 98; ++n) {
    const std::string name = n == 1 ? base : util::Sprintf("%s (%d)", base, n);
    const std::string full = c.PathJoin({parent, name});
    if (!c.Stat(full).ok()) return FreeFolder{full, name};
  }
  return util::Error::Format("no free folder name for %s", dir);
}

}  // namespace quorvane::web::api
