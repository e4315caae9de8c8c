/*
 * Turns two texts into a unified diff and runs the background comparisons that fetch those texts
 * from a project's two sides. The diff half is a chain of plain functions: texts are split into
 * lines, lines become change runs, and the runs are printed as hunks. The other half answers a
 * request from a map of comparisons, or registers a new one and hands it to a task. That task
 * fetches both sides in parallel threads, diffs them and publishes the outcome under the
 * comparison's own mutex, where later requests read it as a snapshot. The map has a separate
 * mutex, which is not held while files are fetched.
 */
#include "projects/file_diff.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dtl/dtl.hpp>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/counting_streams.h"
#include "platform/temp_file.h"
#include "util/strings.h"

namespace quorvane::projects {

// --- unified diff ------------------------------------------------------------------------------

namespace {

// Unchanged lines shown on each side of a change.
constexpr std::size_t kContext = 3;

// "start,count" of one side of a hunk header; an empty side names the line before it.
std::string hunkRange(std::size_t start, std::size_t count) {
  // Indices count from 0 and the header counts from 1, so the index of an empty side is already
  // the number of the line before it. With start 4, a count of 0 gives "4,0", 1 gives "5" and 3
  // gives "5,3".
  if (count == 0) return util::Sprintf("%d,0", start);
  if (count == 1) return util::Sprintf("%d", start + 1);
  return util::Sprintf("%d,%d", start + 1, count);
}

// A line brings its own "\n", so nothing is added after it. Only a last line without one gets a
// line break and the marker, which keeps the next diff line from running into it.
void appendLine(std::string& out, char prefix, std::string_view line) {
  out.push_back(prefix);
  out.append(line);
  if (line.empty() || line.back() != '\n') out.append("\n\\ No newline at end of file\n");
}

}  // namespace

// The views point into `text`, which must outlive them. "a\nb" gives "a\n" and "b", "a\n" gives
// one line, and an empty text gives none.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

std::vector<LineChange> LineChanges(const std::vector<std::string_view>& a,
                                    const std::vector<std::string_view>& b) {
  // Lines become numbers first: the edit search then compares integers, not texts.
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(a.size() + b.size());
  // One map serves both texts, so equal lines get equal numbers on both sides. A new line takes
  // the map's size before insertion, and a repeated one gets back its first number: "x\n", "y\n",
  // "x\n" become 0, 1, 0. The line end is part of the key, so "x" and "x\n" differ.
  auto number = [&ids](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (std::string_view l : lines) {
      out.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
    }
    return out;
  };
  std::vector<int> na = number(a);
  std::vector<int> nb = number(b);

  std::vector<LineChange> changes;
  // Identical texts skip the edit search.
  if (na == nb) return changes;
  dtl::Diff<int, std::vector<int>> diff(na, nb);
  // The mode for long sequences has to be set before compose() runs the search.
  diff.onHuge();
  diff.compose();

  // ai and bi are the next unread lines of a and b. Neighbouring deletions and insertions gather
  // in one open change, and a common line closes it. For x, y, z against x, Y, z the script is
  // common, delete, add, common, which yields the single change {1, 1, 1, 1}.
  std::size_t ai = 0, bi = 0;
  LineChange cur;
  bool open = false;
  auto flush = [&] {
    if (open) changes.push_back(cur);
    open = false;
  };
  for (const auto& [elem, info] : diff.getSes().getSequence()) {
    (void)elem;
    if (info.type == dtl::SES_COMMON) {
      flush();
      ++ai;
      ++bi;
      continue;
    }
    if (!open) {
      cur = LineChange{ai, 0, bi, 0};
      open = true;
    }
    if (info.type == dtl::SES_DELETE) {
      ++cur.aCount;
      ++ai;
    } else {
      ++cur.bCount;
      ++bi;
    }
  }
  // A change that reaches the end of the texts has no common line after it to close it.
  flush();
  return changes;
}

std::string FormatUnified(std::string_view path, const std::vector<std::string_view>& a,
                          const std::vector<std::string_view>& b,
                          const std::vector<LineChange>& changes) {
  std::string out;
  if (changes.empty()) return out;
  out.append("--- ").append(path).append("\n+++ ").append(path).append("\n");
  std::size_t i = 0;
  while (i < changes.size()) {
    // One hunk: this change and every following one whose leading context meets this
    // hunk's trailing context.
    std::size_t j = i;
    while (j + 1 < changes.size() &&
           changes[j + 1].aStart - (changes[j].aStart + changes[j].aCount) <= 2 * kContext) {
      ++j;
    }
    // The minimum keeps the unsigned start from wrapping near the top of the text. The lines
    // before a change are common to both sides, so b steps back by as many lines as a. With 10 old
    // lines and change {4, 1, 4, 2}, a runs from 1 to 8 and b from 1 to 9, printed as "@@ -2,7
    // +2,8 @@".
    const std::size_t aFrom = changes[i].aStart - std::min(changes[i].aStart, kContext);
    const std::size_t bFrom = changes[i].bStart - (changes[i].aStart - aFrom);
    const std::size_t aLast = changes[j].aStart + changes[j].aCount;
    const std::size_t aTo = std::min(a.size(), aLast + kContext);
    const std::size_t bTo = changes[j].bStart + changes[j].bCount + (aTo - aLast);
    out.append("@@ -")
        .append(hunkRange(aFrom, aTo - aFrom))
        .append(" +")
        .append(hunkRange(bFrom, bTo - bFrom))
        .append(" @@\n");
    // pos walks through a alone. Context lines are equal on both sides, so they can be taken from
    // a, and b is read just for inserted lines.
    std::size_t pos = aFrom;
    for (std::size_t k = i; k <= j; ++k) {
      const LineChange& c = changes[k];
      for (; pos < c.aStart; ++pos) appendLine(out, ' ', a[pos]);
      for (std::size_t n = 0; n < c.aCount; ++n) appendLine(out, '-', a[c.aStart + n]);
      for (std::size_t n = 0; n < c.bCount; ++n) appendLine(out, '+', b[c.bStart + n]);
      pos = c.aStart + c.aCount;
    }
    // Trailing context, already cut at the end of a by aTo.
    for (; pos < aTo; ++pos) appendLine(out, ' ', a[pos]);
    i = j + 1;
  }
  return out;
}

// The target is the old side: "-" marks lines found in the destination copy, "+" those the origin
// copy would bring. The line views refer to the two arguments and are used up before the call
// returns.
std::string UnifiedDiff(std::string_view path, std::string_view target, std::string_view origin) {
  if (target == origin) return {};
  std::vector<std::string_view> a = SplitLines(target);
  std::vector<std::string_view> b = SplitLines(origin);
  return FormatUnified(path, a, b, LineChanges(a, b));
}

// The path goes in exactly as requested, so "a.txt" and "/a.txt" are two keys although DiffFiles
// looks up the same item for both.
std::string FileDiffKey(model::ProjectId project, model::ProjectSyncId syncId,
                        std::string_view path) {
  return project.HashId() + "-" + syncId.String() + "-" + std::string(path);
}

// --- comparisons -------------------------------------------------------------------------------

namespace {

// A temporary file of the comparison: created owner-only and kept open, so what is read back
// is the file that was written, whatever happens to the name meanwhile.
struct TempFile {
  // -1 and an empty name mean there is no file, as for a local side.
  int fd = -1;
  std::string name;

  TempFile() = default;
  // Two copies would close the same descriptor and unlink the same name.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Covers the ways out that never reach an explicit Remove, such as the second file failing to be
  // created after the first.
  ~TempFile() { Remove(nullptr); }

  // Call it at most once per object: a second call would overwrite fd and name without closing the
  // first file. On failure both keep their empty values, so Remove has nothing to do.
  util::Error Create() {
    auto file = platform::CreateOpenTempFile("quorvane-", ".tmp");
    if (!file.ok()) return file.error();
    fd = file->fd;
    name = std::move(file->path);
    return {};
  }
  // Closes and removes the file once; logs the outcome when given a logger.
  void Remove(log::Logger* logger) {
    // Resetting fd and name makes a repeated call harmless, which matters because fetchAndCompare
    // calls Remove and the destructor calls it again.
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (name.empty()) return;
    if (::unlink(name.c_str()) == 0) {
      if (logger) logger->Debugf("Temp file deleted: %s", name);
    } else if (logger) {
      logger->Warnf("Could not delete temp file %s: %v", name, std::strerror(errno));
    }
    name.clear();
  }
};

util::Error tooLarge() {
  return util::Error::Format("the file has grown beyond %d bytes", kMaxDiffFileSize);
}

// Collects a copy in memory, refusing more than the size limit.
class MemorySink : public engine::WriteCloser {
 public:
  util::Error Write(const char* data, std::size_t size) override {
    // Checked before appending, so a refused block leaves the collected text as it was. Exactly
    // kMaxDiffFileSize bytes still pass.
    if (static_cast<std::int64_t>(data_.size() + size) > kMaxDiffFileSize) return tooLarge();
    data_.append(data, size);
    return {};
  }
  util::Error Close() override { return {}; }
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
};

// Writes a remote copy into its temporary file, refusing more than the size limit.
class FileSink : public engine::WriteCloser {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  util::Error Write(const char* data, std::size_t size) override {
    // The simulated size was checked before the download, but the file may have grown since, so
    // the limit is applied again to the bytes that really arrive.
    if (written_ + static_cast<std::int64_t>(size) > kMaxDiffFileSize) return tooLarge();
    while (size > 0) {
      // pwrite may take fewer bytes than asked, hence the loop, and a call interrupted by a signal
      // is repeated. The position comes from written_, so the descriptor's own file offset stays
      // at 0.
      ssize_t n = ::pwrite(fd_, data, size, written_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return util::Error::Format("write: %s", std::strerror(errno));
      data += n;
      size -= static_cast<std::size_t>(n);
      written_ += n;
    }
    return {};
  }
  util::Error Close() override { return {}; }

 private:
  // Borrowed: the TempFile owns the descriptor and must outlive the sink.
  int fd_;
  std::int64_t written_ = 0;
};

// Reads by explicit offset from 0 and through the descriptor, not the name. The size is tested
// after each block, so at most one buffer beyond the limit is held before the read is refused.
util::Result<std::string> readBack(int fd) {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Error::Format("read: %s", std::strerror(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
    if (static_cast<std::int64_t>(out.size()) > kMaxDiffFileSize) return tooLarge();
  }
}

}  // namespace

// One registered comparison, shared by the map and its running task, so it outlives removal from
// the map while the task still uses it. The project, ids, paths and sizes are filled in before
// registration and stay fixed, so they are read without the mutex. The temporary files belong to
// the task once it has started.
struct FileDiffs::Comparison {
  model::Project Project;
  model::ProjectSyncId SyncId;
  std::string Path;      // as requested
  std::string ItemPath;  // below the project folders, without the leading "/"
  TempFile OriginTempFile, DestinationTempFile;  // open only for remote sides
  // Sizes recorded by the simulation, used as the expected total for the percentage.
  std::int64_t OriginSize = 0, DestinationSize = 0;

  mutable std::shared_mutex mu;  // guards the fields below
  model::DiffStatus diffStatus = model::DiffStatus::kFetching;
  bool filesEqual = false;
  std::string diff;
  bool originConnected = false, destinationConnected = false;
  std::int64_t originDownloaded = 0, destinationDownloaded = 0;

  // Copies the guarded state under a shared lock. Success means that a comparison exists, so it is
  // true even when the status is kError.
  DiffResult Snapshot() const {
    std::shared_lock lock(mu);
    DiffResult r;
    r.Success = true;
    r.DiffStatus = diffStatus;
    r.FilesEqual = filesEqual;
    r.Diff = diff;
    // Only remote sides count towards the bytes. Those make up 80 percent, and each connected side
    // adds 10, a local one included. With a remote origin of 1000 bytes, 500 of them fetched, a
    // local target and both sides connected, the result is 40 + 10 + 10 = 60.
    std::int64_t total = 0, done = 0;
    if (Project.Origin.Protocol != model::Protocol::kLocal) {
      total += OriginSize;
      done += originDownloaded;
    }
    if (Project.Target.Protocol != model::Protocol::kLocal) {
      total += DestinationSize;
      done += destinationDownloaded;
    }
    // Two local sides, or remote files of size 0, leave nothing to divide by.
    if (total == 0) {
      r.DownloadPercent = 100;
    } else {
      // Sizes come from the simulation: a copy that grew since can push this above 100.
      std::int64_t pct = static_cast<std::int64_t>(static_cast<double>(done) /
                                                   static_cast<double>(total) * 80.0) +
                         (originConnected ? 10 : 0) + (destinationConnected ? 10 : 0);
      // Clamped before narrowing: three times the expected bytes would give 260, which an 8-bit
      // value would turn into 4.
      r.DownloadPercent = static_cast<std::uint8_t>(std::clamp<std::int64_t>(pct, 0, 100));
    }
    return r;
  }

  bool Finished() const {
    std::shared_lock lock(mu);
    return diffStatus != model::DiffStatus::kFetching;
  }
};

FileDiffs::FileDiffs(log::Logger& logger, connections::SyncConnector& connector, RunOf runOf)
    : logger(logger), connector(connector), runOf(std::move(runOf)) {}

// Running tasks use this object's logger and connector.
FileDiffs::~FileDiffs() { tasks.Wait(); }

std::size_t FileDiffs::Size() const {
  std::shared_lock lock(muDiffFiles);
  return diffFiles.size();
}

// Works in three steps: collect the project ids, ask for their current runs, then erase. runOf is
// called with no lock on the map held, so locks it takes are never nested inside muDiffFiles.
void FileDiffs::releaseReplaced() {
  std::map<model::ProjectId, model::ProjectSyncId> current;
  {
    std::shared_lock lock(muDiffFiles);
    for (const auto& [key, c] : diffFiles) current.emplace(c->Project.Id, model::ProjectSyncId());
  }
  // A project without a run keeps the default id, so comparisons made for a different run id count
  // as replaced.
  for (auto& [id, syncId] : current) {
    if (auto run = runOf(id)) syncId = run->SyncId;
  }
  std::unique_lock lock(muDiffFiles);
  for (auto it = diffFiles.begin(); it != diffFiles.end();) {
    auto cur = current.find(it->second->Project.Id);
    // A project first registered between the two locks is not in `current`, and its comparisons
    // are kept.
    bool replaced = cur != current.end() && cur->second != it->second->SyncId;
    // An unfinished comparison stays, so requests for its key still find it. A finished one may
    // still be deleting its temporary files, and the task's own pointer keeps it alive for that.
    if (replaced && it->second->Finished()) {
      it = diffFiles.erase(it);
    } else {
      ++it;
    }
  }
}

DiffResult FileDiffs::DiffFiles(const std::optional<model::Project>& project,
                                model::ProjectSyncId syncId, const std::string& path) {
  // A refusal has Success false and registers nothing, so the same request is examined afresh next
  // time.
  auto refused = [](model::DiffStatus status) {
    DiffResult r;
    r.DiffStatus = status;
    return r;
  };
  if (!project || path.empty()) return refused(model::DiffStatus::kFileNotFound);
  const std::string key = FileDiffKey(project->Id, syncId, path);
  {
    // A registered comparison is answered before the run is looked at, so polling costs one shared
    // lock and a copy.
    std::shared_lock lock(muDiffFiles);
    if (auto it = diffFiles.find(key); it != diffFiles.end()) return it->second->Snapshot();
  }

  std::optional<Run> run = runOf(project->Id);
  // A new comparison needs the project's current run to be the requested one, simulated and with
  // items.
  if (!run || run->SyncId != syncId || !run->Simulated || !run->Items || run->Items->empty()) {
    return refused(model::DiffStatus::kSimulateNotFound);
  }
  // Items are looked up with a leading "/". The path is known not to be empty here, so path[0]
  // exists.
  const std::string itemPath = path[0] == '/' ? path : "/" + path;
  const std::optional<std::size_t> found = run->Items->Find(itemPath);
  if (!found) return refused(model::DiffStatus::kFileNotFound);
  const engine::SimulateFileItem stored = (*run->Items)[*found];
  const engine::SimulateFileItem* item = &stored;
  if (item->OriginSize > kMaxDiffFileSize || item->DestinationSize > kMaxDiffFileSize) {
    return refused(model::DiffStatus::kFileTooBig);
  }

  // It locks muDiffFiles itself, so it has to run before the exclusive lock below is taken, or the
  // thread would block on itself.
  releaseReplaced();

  std::unique_lock lock(muDiffFiles);
  // Another request may have started it meanwhile: one comparison per key.
  if (auto it = diffFiles.find(key); it != diffFiles.end()) return it->second->Snapshot();
  auto c = std::make_shared<Comparison>();
  c->Project = *project;
  c->SyncId = syncId;
  c->Path = path;
  c->ItemPath = itemPath.substr(1);
  c->OriginSize = item->OriginSize;
  c->DestinationSize = item->DestinationSize;
  // Only remote sides need a file, as a local copy is collected in memory.
  for (auto [side, temp] : {std::pair{&c->Project.Origin, &c->OriginTempFile},
                            std::pair{&c->Project.Target, &c->DestinationTempFile}}) {
    if (side->Protocol == model::Protocol::kLocal) continue;
    if (util::Error err = temp->Create()) {
      logger.Errorf("Could not create temporary file: %v", err);
      // Nothing is registered: the comparison's files go with it, and a later request tries
      // again.
      return refused(model::DiffStatus::kError);
    }
  }
  // Registered after both files exist and under the lock that made the second lookup, so a key
  // never gets two tasks.
  diffFiles.emplace(key, c);
  lock.unlock();
  // The task holds its own shared pointer. `this` stays valid because the destructor waits for the
  // tasks.
  tasks.Go([this, c] { fetchAndCompare(c); });
  DiffResult r;
  r.Success = true;
  r.DiffStatus = model::DiffStatus::kFetching;
  return r;
}

namespace {

// Outcome of one side. Download and read-back errors are kept apart for the log, and text is
// meaningful when neither is set.
struct Fetched {
  util::Error download;
  util::Error read;
  std::string text;
};

}  // namespace

// Runs once per comparison, on a background task. Each way through ends in one call of finish,
// without which the status would stay kFetching and the comparison could never be released.
void FileDiffs::fetchAndCompare(std::shared_ptr<Comparison> c) {
  logger.Infof("Fetching files for diff: %s", c->Path);

  // `connected` and `downloaded` refer to fields of the comparison, so they are written under its
  // mutex while snapshots may be reading them.
  auto fetch = [this, &c](const model::SyncServer& side, TempFile& temp, bool& connected,
                          std::int64_t& downloaded) {
    Fetched out;
    auto conn = connector.Connect(side);
    if (!conn.ok()) {
      out.download = conn.error();
      return out;
    }
    std::shared_ptr<connections::SyncConnection> connection = *conn;
    // Closes the connection on each return below. It is declared after `connection`, so it runs
    // while that pointer still holds the object.
    struct Closer {
      connections::SyncConnection& c;
      ~Closer() { c.Close(); }
    } closer{*connection};
    // The copy is read through the project folder: no link below it is followed.
    if (util::Error err = connection->SetRoot(side.Directory)) {
      out.download = err;
      return out;
    }
    {
      std::unique_lock lock(c->mu);
      connected = true;
    }
    const std::string full = side.Protocol.PathJoin({side.Directory, c->ItemPath});
    if (side.Protocol == model::Protocol::kLocal) {
      auto sink = std::make_unique<MemorySink>();
      // The writer takes over the sink, so this pointer is kept to fetch the text. It is valid as
      // long as the writer is in scope.
      MemorySink* memory = sink.get();
      // No progress callback: local bytes do not count in the percentage.
      engine::ProgressWriter writer(std::move(sink), nullptr);
      out.download = connection->Retrieve(full, writer);
      (void)writer.Close();
      if (!out.download) out.text = memory->Take();
      return out;
    }
    engine::ProgressWriter writer(std::make_unique<FileSink>(temp.fd),
                                  [&c, &downloaded](std::int64_t total, bool) {
                                    std::unique_lock lock(c->mu);
                                    downloaded = total;
                                  });
    out.download = connection->Retrieve(full, writer);
    (void)writer.Close();
    if (out.download) return out;
    auto text = readBack(temp.fd);
    if (!text.ok()) {
      out.read = text.error();
    } else {
      out.text = std::move(*text);
    }
    return out;
  };

  // Each thread writes one of these, and they are read after both joins, so they need no lock.
  Fetched origin, destination;
  std::thread originTask([&] {
    origin = fetch(c->Project.Origin, c->OriginTempFile, c->originConnected, c->originDownloaded);
  });
  std::thread destinationTask([&] {
    destination = fetch(c->Project.Target, c->DestinationTempFile, c->destinationConnected,
                        c->destinationDownloaded);
  });
  originTask.join();
  destinationTask.join();

  // Publishes the diff and the status under one lock, so no snapshot sees kReady without its text.
  // A failure also has an empty diff, so filesEqual tests the status as well.
  auto finish = [&c](model::DiffStatus status, std::string diff) {
    std::unique_lock lock(c->mu);
    c->filesEqual = status == model::DiffStatus::kReady && diff.empty();
    c->diff = std::move(diff);
    c->diffStatus = status;
  };
  // Both download errors are logged when both sides fail, though the comparison gets one status.
  if (origin.download || destination.download) {
    if (origin.download) {
      logger.Warnf("Error downloading origin file '%s' for diff: %v", c->Path, origin.download);
    }
    if (destination.download) {
      logger.Warnf("Error downloading destination file '%s' for diff: %v", c->Path,
                   destination.download);
    }
    finish(model::DiffStatus::kError, {});
  } else if (origin.read) {
    logger.Warnf("Error reading origin file '%s' for diff: %v", c->Path, origin.read);
    finish(model::DiffStatus::kError, {});
  } else if (destination.read) {
    logger.Warnf("Error reading destination file '%s' for diff: %v", c->Path, destination.read);
    finish(model::DiffStatus::kError, {});
  } else {
    finish(model::DiffStatus::kReady, UnifiedDiff(c->Path, destination.text, origin.text));
    logger.Infof("Diff generated for file %s", c->Path);
  }
  // The texts are in memory by now. Without these calls the files would stay on disk until the
  // comparison is released. For a local side this does nothing.
  c->OriginTempFile.Remove(&logger);
  c->DestinationTempFile.Remove(&logger);
}

}  // namespace quorvane::projects
