// Remote runs with several connections at once, against real servers the tests start (sshd,
// pure-ftpd): the same results as one connection at a time, each failure reported once with
// the old target file intact, and nothing left behind by a cancellation. Then the same runs
// through a proxy that cuts, refuses and stalls: they reconnect and carry on, or end with one
// clear error when the server stays away.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connections/ftp/ftp_connection.h"
#include "connections/sftp/public_key_auth.h"
#include "connections/sftp/sftp_connection.h"
#include "connections/sync_connector.h"
#include "engine/sync_simulator.h"
#include "engine/synchronizer.h"
#include "log/manager.h"
#include "testing/fault_proxy.h"
#include "testing/ftp_server.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace quorvane::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::SynchronizeOperationResult;

// One remote peer: how a run reaches a folder, and where that folder lies on this machine's disk.
class RemotePeer {
 public:
  virtual ~RemotePeer() = default;
  virtual model::SyncServer Side(const std::string& folder) const = 0;
  virtual fs::path Disk(const std::string& folder) const = 0;
  // Makes what was written below `folder` by hand belong to the server's user.
  virtual void Own() const {}
};

class SshPeer : public RemotePeer {
 public:
  explicit SshPeer(const fs::path& keys) {
    testing::SshdServer::Options o;
    o.password = false;
    // SFTP inside sshd: no login shell per session, so that the many sessions of these runs
    // and their reconnects do not each pay for one.
    o.config = {"Subsystem sftp internal-sftp"};
    sshd = std::make_unique<testing::SshdServer>(o);
    if (!sshd->Error().empty()) return;
    const std::string pub = testing::GenerateKey(keys / "id_ed25519", "ed25519", "");
    if (!pub.empty()) sshd->Authorize(pub);
    fs::create_directories(sshd->Dir() / "remote");
  }
  std::string Error() const { return sshd->Error(); }
  model::SyncServer Side(const std::string& folder) const override {
    model::SyncServer s;
    s.Protocol = model::Protocol::kSftp;
    s.Hostname = "127.0.0.1";
    s.Port = static_cast<std::uint32_t>(sshd->Port());
    s.User = testing::SshdServer::CurrentUser();
    s.Extra["supports.scp"] = "false";
    s.Directory = Disk(folder).string();
    return s;
  }
  fs::path Disk(const std::string& folder) const override {
    return sshd->Dir() / "remote" / folder;
  }

 private:
  std::unique_ptr<testing::SshdServer> sshd;
};

class FtpPeer : public RemotePeer {
 public:
  FtpPeer() { server = testing::FtpServer::PureFtpd(&why); }
  std::string Error() const { return server ? std::string() : why; }
  model::SyncServer Side(const std::string& folder) const override {
    model::SyncServer s;
    s.Protocol = model::Protocol::kFtp;
    s.Hostname = "127.0.0.1";
    s.Port = static_cast<std::uint32_t>(server->port());
    s.User = server->user();
    s.Password = server->password();
    s.Directory = "/" + folder;
    return s;
  }
  fs::path Disk(const std::string& folder) const override { return server->root() / folder; }
  void Own() const override { server->Own(); }

 private:
  std::string why;
  std::unique_ptr<testing::FtpServer> server;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAt(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Every file below `root` by relative path, with its content; temporary files of stores are
// listed under their own names, so a leftover shows.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) {
      files[it->path().lexically_relative(root).string()] = readFile(it->path());
    }
  }
  return files;
}

bool hasTempFiles(const fs::path& root) {
  for (const auto& [name, content] : filesBelow(root)) {
    if (name.find(".quorvane-") != std::string::npos) return true;
  }
  return false;
}

// One file to copy per relative path, in path order.
std::vector<SimulateFileItem> copies(const std::map<std::string, std::string>& files) {
  std::vector<SimulateFileItem> items;
  for (const auto& [path, content] : files) {
    SimulateFileItem item;
    item.Path = path;
    item.Type = model::ProjectSyncFileType::kModified;
    items.push_back(item);
  }
  return items;
}

// A result line as the user sees it.
std::string line(const SynchronizeFileItem& item) {
  return item.RelativePath + " " + std::string(item.Operation.String()) + " " +
         std::to_string(item.Size) + " " + item.ErrorMessage;
}

class RemoteOverlapTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    fs::create_directories(home / ".ssh");
    auto provider =
        std::make_shared<connections::PublicKeyAuthProvider>(log::Logger::Discard(),
                                                             (home / ".ssh").string());
    connector = connections::NewSyncConnector(log::Logger::Discard(), provider);
    connector->SetConnectionFactory(model::Protocol::kSftp, connections::NewSFTPConnection);
    connector->SetConnectionFactory(model::Protocol::kFtp, connections::NewFtpConnection);
    if (GetParam() == "sftp") {
      auto ssh = std::make_unique<SshPeer>(home / ".ssh");
      ASSERT_TRUE(ssh->Error().empty()) << ssh->Error();
      peer = std::move(ssh);
    } else {
      auto ftp = std::make_unique<FtpPeer>();
      ASSERT_TRUE(ftp->Error().empty()) << ftp->Error();
      peer = std::move(ftp);
    }
  }
  void TearDown() override {
    if (connector) connector->Shutdown();
  }

  model::SyncServer origin() const {
    model::SyncServer s;
    s.Protocol = model::Protocol::kLocal;
    s.Directory = (home / "origin").string();
    return s;
  }
  model::SyncServer target(const std::string& folder, int connections) const {
    model::SyncServer s = peer->Side(folder);
    if (connections > 0) s.Extra["connections"] = std::to_string(connections);
    return s;
  }
  // The folder through a fault proxy in front of the server (its control connection, for FTP),
  // with reconnects tried as the waits say (first, longest, total).
  model::SyncServer throughProxy(const std::string& folder,
                                 std::chrono::milliseconds first = 50ms,
                                 std::chrono::milliseconds longest = 400ms,
                                 std::chrono::milliseconds total = 60s) {
    model::SyncServer s = peer->Side(folder);
    proxy = std::make_unique<testing::FaultProxy>(static_cast<int>(s.Port));
    EXPECT_NE(proxy->Port(), 0);
    s.Port = static_cast<std::uint32_t>(proxy->Port());
    connector->SetReconnectPolicy({first, longest, total});
    return s;
  }
  // Calls `fault` once the target folder holds `files` files (from a thread of its own, until
  // `done`).
  std::thread whenFiles(const fs::path& root, std::size_t files, std::atomic<bool>& done,
                        std::function<void()> fault) {
    return std::thread([root, files, &done, fault = std::move(fault)] {
      while (!done) {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
             it.increment(ec)) {
          n += it->is_regular_file() ? 1 : 0;
        }
        if (n >= files) {
          fault();
          return;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }

  // Origin files: `folders` top folders of three sub-folders of `files` files each, and two at
  // the top.
  std::map<std::string, std::string> makeOrigin(int folders, int files) {
    std::map<std::string, std::string> made;
    auto put = [&](const std::string& rel) {
      const std::string content = "content of " + rel + std::string(rel.size() * 37, 'x');
      home.WriteFile("origin/" + rel, content);
      made[rel] = content;
    };
    put("index.html");
    put("robots.txt");
    for (int d = 0; d < folders; ++d) {
      for (int s = 0; s < 3; ++s) {
        for (int f = 0; f < files; ++f) {
          put("d" + std::to_string(d) + "/s" + std::to_string(s) + "/f" + std::to_string(f) +
              ".txt");
        }
      }
    }
    return made;
  }

  SynchronizeResult sync(const model::SyncServer& to, const std::vector<SimulateFileItem>& items,
                         Synchronizer* synchronizer = nullptr) {
    Synchronizer own(
        log::Logger::Discard(), *connector,
        [](model::SyncOperation, const std::string&, std::int64_t, std::int64_t) {},
        rules::PermissionTable());
    return (synchronizer != nullptr ? *synchronizer : own).Synchronize(origin(), to, items);
  }

  SyncSimulateResult simulate(const model::SyncServer& to) {
    SyncSimulator simulator(log::Logger::Discard(), *connector, nullptr);
    return simulator.Simulate(origin(), to, model::FileChangeDetect::kTime, true, {});
  }

  testing::TempDir home;
  std::unique_ptr<connections::SyncConnector> connector;
  std::unique_ptr<RemotePeer> peer;
  std::unique_ptr<testing::FaultProxy> proxy;
};

// Differences as "<path> <cause>", in the order found.
std::vector<std::string> diffLines(const SyncSimulateResult& r) {
  std::vector<std::string> out;
  for (const auto& d : r.Diff) {
    const SimulateItem* item = d.Origin != nullptr ? d.Origin : d.Target;
    out.push_back(item->RelativePath() + " " + std::string(d.Cause.String()) +
                  (d.Problem != nullptr ? " " + *d.Problem : ""));
  }
  return out;
}

TEST_P(RemoteOverlapTest, ManyConnectionsGiveTheResultsOfOne) {
  const auto files = makeOrigin(4, 4);
  const auto items = copies(files);

  const SynchronizeResult one = sync(target("one", 1), items);
  const SynchronizeResult many = sync(target("many", 0), items);
  ASSERT_TRUE(one.Success) << one.ErrorMessage;
  ASSERT_TRUE(many.Success) << many.ErrorMessage;
  EXPECT_EQ(many.Copied, items.size());
  EXPECT_EQ(many.Errors, 0u);
  ASSERT_EQ(one.Items.size(), many.Items.size());
  for (std::size_t i = 0; i < one.Items.size(); ++i) {
    EXPECT_EQ(line(one.Items[i]), line(many.Items[i])) << i;
  }
  EXPECT_EQ(filesBelow(peer->Disk("many")), files);
  EXPECT_EQ(filesBelow(peer->Disk("one")), files);

  // Simulations of a changed pair: a newer origin file, a file gone from the target, an orphan
  // file and an orphan folder, a folder of the origin that the target lacks.
  home.WriteFile("origin/d1/s2/f0.txt", "changed");
  fs::last_write_time(home / "origin/d1/s2/f0.txt", fs::file_time_type::clock::now() + 1h);
  home.WriteFile("origin/d3/new/n.txt", "new");
  fs::remove(peer->Disk("many") / "d2/s1/f3.txt");
  writeAt(peer->Disk("many") / "d0/s0/orphan.txt", "orphan");
  writeAt(peer->Disk("many") / "gone/deep/x.txt", "x");
  peer->Own();
  const SyncSimulateResult simOne = simulate(target("many", 1));
  const SyncSimulateResult simMany = simulate(target("many", 0));
  ASSERT_TRUE(simOne.Success) << simOne.ErrorMessage;
  ASSERT_TRUE(simMany.Success) << simMany.ErrorMessage;
  EXPECT_EQ(diffLines(simOne), diffLines(simMany));
  std::set<std::string> changed;
  for (const std::string& l : diffLines(simMany)) {
    if (l.find("time equal") == std::string::npos) changed.insert(l);
  }
  EXPECT_EQ(changed.size(), 5u) << ::testing::PrintToString(changed);
}

TEST_P(RemoteOverlapTest, FailuresInAWindowAreReportedOnceAndKeepTheOldFiles) {
  auto files = makeOrigin(2, 3);
  // Where the origin has a file, the target has a folder with something in it.
  files["d0/s1/clash.txt"] = "a file";
  home.WriteFile("origin/d0/s1/clash.txt", "a file");
  writeAt(peer->Disk("t") / "d0/s1/clash.txt/inside.txt", "kept");
  // A file the server may not replace: its folder is not writable for the server's user.
  const bool asNobody = GetParam() == "ftp" && ::geteuid() == 0;
  if (asNobody) {
    files["locked/old.txt"] = "new";
    home.WriteFile("origin/locked/old.txt", "new");
    writeAt(peer->Disk("t") / "locked/old.txt", "old");
  }
  peer->Own();
  if (asNobody) fs::permissions(peer->Disk("t") / "locked", fs::perms(0555));
  const auto items = copies(files);

  const SynchronizeResult r = sync(target("t", 0), items);
  if (asNobody) fs::permissions(peer->Disk("t") / "locked", fs::perms(0755));
  ASSERT_TRUE(r.Success) << r.ErrorMessage;
  ASSERT_EQ(r.Items.size(), items.size());
  std::set<std::string> failed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(r.Items[i].RelativePath, "/" + items[i].Path) << i;
    if (r.Items[i].Operation == SynchronizeOperationResult::kCopyFailed) {
      EXPECT_FALSE(r.Items[i].ErrorMessage.empty());
      failed.insert(items[i].Path);
    } else {
      EXPECT_EQ(r.Items[i].Operation, SynchronizeOperationResult::kCopied) << items[i].Path;
      EXPECT_EQ(readFile(peer->Disk("t") / items[i].Path), files[items[i].Path]);
    }
  }
  std::set<std::string> expected{"d0/s1/clash.txt"};
  if (asNobody) expected.insert("locked/old.txt");
  EXPECT_EQ(failed, expected);
  EXPECT_EQ(r.Errors, expected.size());
  EXPECT_EQ(r.Copied, items.size() - expected.size());
  EXPECT_EQ(readFile(peer->Disk("t") / "d0/s1/clash.txt/inside.txt"), "kept");
  if (asNobody) {
    EXPECT_EQ(readFile(peer->Disk("t") / "locked/old.txt"), "old");
  }
  EXPECT_FALSE(hasTempFiles(peer->Disk("t")));
}

TEST_P(RemoteOverlapTest, FullDiskFailsOnlyWhatDoesNotFit) {
  std::string why;
  if (!testing::CanMount(&why)) GTEST_SKIP() << why;
  fs::create_directories(peer->Disk("t/full"));
  testing::TmpfsMount disk(peer->Disk("t/full"), "256k");
  ASSERT_TRUE(disk.ok());
  writeAt(peer->Disk("t/full/old.txt"), "old content");
  peer->Own();
  std::map<std::string, std::string> files;
  for (int i = 0; i < 8; ++i) {
    const std::string rel = "a/f" + std::to_string(i) + ".txt";
    files[rel] = std::string(1000 + i, 'a');
    home.WriteFile("origin/" + rel, files[rel]);
  }
  files["full/old.txt"] = std::string(400 << 10, 'n');
  home.WriteFile("origin/full/old.txt", files["full/old.txt"]);
  const auto items = copies(files);

  const SynchronizeResult r = sync(target("t", 0), items);
  ASSERT_TRUE(r.Success) << r.ErrorMessage;
  ASSERT_EQ(r.Items.size(), items.size());
  EXPECT_EQ(r.Copied, items.size() - 1);
  EXPECT_EQ(r.Errors, 1u);
  EXPECT_EQ(r.Items.back().RelativePath, "/full/old.txt");
  EXPECT_EQ(r.Items.back().Operation, SynchronizeOperationResult::kCopyFailed);
  EXPECT_EQ(readFile(peer->Disk("t/full/old.txt")), "old content");
  EXPECT_FALSE(hasTempFiles(peer->Disk("t")));
}

TEST_P(RemoteOverlapTest, CancelInTheMiddleLeavesNoTemporaryFiles) {
  const auto files = makeOrigin(20, 30);  // 1,802 files
  const auto items = copies(files);
  Synchronizer synchronizer(
      log::Logger::Discard(), *connector,
      [](model::SyncOperation, const std::string&, std::int64_t, std::int64_t) {},
      rules::PermissionTable());
  std::atomic<bool> done{false};
  std::thread canceller =
      whenFiles(peer->Disk("t"), 100, done, [&synchronizer] { synchronizer.Cancel(); });
  const SynchronizeResult r = sync(target("t", 0), items, &synchronizer);
  done = true;
  canceller.join();
  EXPECT_TRUE(r.Cancelled);
  EXPECT_LT(r.Copied, items.size());
  EXPECT_FALSE(hasTempFiles(peer->Disk("t")));
  for (const auto& [path, content] : filesBelow(peer->Disk("t"))) {
    EXPECT_EQ(content, files.at(path)) << path;
  }
}

TEST_P(RemoteOverlapTest, CutsDuringAnUploadAreRiddenOut) {
  const auto files = makeOrigin(10, 10);  // 302 files
  const auto items = copies(files);
  const model::SyncServer to = throughProxy("t");
  std::atomic<bool> done{false};
  std::vector<std::thread> cuts;
  for (std::size_t at : {40, 120, 200}) {
    cuts.push_back(whenFiles(peer->Disk("t"), at, done, [this] { proxy->CutAll(); }));
  }
  const SynchronizeResult r = sync(to, items);
  done = true;
  for (auto& t : cuts) t.join();
  ASSERT_TRUE(r.Success) << r.ErrorMessage << " " << r.ErrorDetails;
  EXPECT_EQ(r.Copied, items.size());
  EXPECT_EQ(r.Errors, 0u);
  ASSERT_EQ(r.Items.size(), items.size());
  EXPECT_TRUE(r.ErrorMessage.empty()) << r.ErrorMessage;
  // Every file whole, and nothing half-written left behind by the lost links.
  EXPECT_EQ(filesBelow(peer->Disk("t")), files);
  // More logins than one run's connections: the cuts were ridden out by dialling again.
  EXPECT_GT(proxy->Forwarded(), connector->ConnectionsFor(to));

  // A simulation right after a cut works at once, on new links.
  proxy->CutAll();
  const SyncSimulateResult sim = simulate(to);
  ASSERT_TRUE(sim.Success) << sim.ErrorMessage << " " << sim.ErrorDetails;
}

// A large upload cut in the middle goes on from what the server holds once the link is back:
// far fewer bytes than the file twice go out, and the file arrives whole.
TEST_P(RemoteOverlapTest, ALargeUploadCutInTheMiddleResumes) {
  constexpr std::size_t kSize = 64u << 20;
  std::string content(kSize, '\0');
  std::mt19937 random(7);
  for (std::size_t i = 0; i + 4 <= kSize; i += 4) {
    const std::uint32_t word = random();
    std::memcpy(content.data() + i, &word, 4);
  }
  home.WriteFile("origin/big.bin", content);
  const model::SyncServer to = throughProxy("t");
  if (GetParam() == "ftp") proxy->CarryFtpData(true);
  std::atomic<bool> done{false};
  std::thread cut([&] {
    while (!done && proxy->BytesToServer() < kSize / 2) std::this_thread::sleep_for(1ms);
    if (!done) proxy->CutAll();
  });
  SimulateFileItem item;
  item.Path = "big.bin";
  item.Type = model::ProjectSyncFileType::kModified;
  const SynchronizeResult r = sync(to, {item});
  done = true;
  cut.join();
  ASSERT_TRUE(r.Success) << r.ErrorMessage << " " << r.ErrorDetails;
  EXPECT_EQ(r.Copied, 1u);
  EXPECT_EQ(r.Errors, 0u);
  EXPECT_GT(proxy->Forwarded(), 1);  // the cut came before the end
  EXPECT_LT(proxy->BytesToServer(), kSize * 3 / 2);
  const auto files = filesBelow(peer->Disk("t"));
  ASSERT_EQ(files.size(), 1u);  // no temporary file left
  EXPECT_TRUE(files.count("big.bin") == 1 && files.at("big.bin") == content);
}

// Links that go silent for longer than the record's reply time-out count as lost: the run
// dials again and completes.
TEST_P(RemoteOverlapTest, AStallLongerThanTheReplyTimeOutIsACut) {
  const auto files = makeOrigin(3, 5);
  const auto items = copies(files);
  model::SyncServer to = throughProxy("t");
  to.Extra["timeout"] = "2";
  std::atomic<bool> done{false};
  std::thread stall = whenFiles(peer->Disk("t"), 10, done, [this] { proxy->StallCurrent(); });
  const SynchronizeResult r = sync(to, items);
  done = true;
  stall.join();
  ASSERT_TRUE(r.Success) << r.ErrorMessage << " " << r.ErrorDetails;
  EXPECT_EQ(r.Copied, items.size());
  EXPECT_EQ(r.Errors, 0u);
  EXPECT_EQ(filesBelow(peer->Disk("t")), files);
  EXPECT_GT(proxy->Forwarded(), connector->ConnectionsFor(to));
}

TEST_P(RemoteOverlapTest, AServerGoneForGoodEndsTheRunWithOneError) {
  const auto files = makeOrigin(10, 10);
  const auto items = copies(files);
  const model::SyncServer to = throughProxy("t", 50ms, 200ms, 1500ms);
  std::atomic<bool> done{false};
  std::thread gone = whenFiles(peer->Disk("t"), 40, done, [this] {
    proxy->Refuse(true);
    proxy->CutAll();
  });
  const auto started = std::chrono::steady_clock::now();
  const SynchronizeResult r = sync(to, items);
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  gone.join();
  EXPECT_LT(took, 30s);
  EXPECT_FALSE(r.ErrorMessage.empty());
  ASSERT_EQ(r.Items.size(), items.size());
  EXPECT_EQ(r.Copied + r.Errors, items.size());
  std::size_t notDone = 0;
  for (const auto& line : r.Items) {
    if (line.Operation == SynchronizeOperationResult::kCopied) continue;
    EXPECT_EQ(line.ErrorMessage, "Not done: the server could not be reached") << line.Path;
    ++notDone;
  }
  EXPECT_GT(notDone, 0u);
  // What arrived is whole.
  for (const auto& [path, content] : filesBelow(peer->Disk("t"))) {
    if (path.find(".quorvane-") != std::string::npos) continue;
    EXPECT_EQ(content, files.at(path)) << path;
  }
}

TEST_P(RemoteOverlapTest, CancelWhileWaitingToReconnect) {
  const auto files = makeOrigin(10, 10);
  const auto items = copies(files);
  const model::SyncServer to = throughProxy("t", 1s, 8s, 60s);
  Synchronizer synchronizer(
      log::Logger::Discard(), *connector,
      [](model::SyncOperation, const std::string&, std::int64_t, std::int64_t) {},
      rules::PermissionTable());
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread gone = whenFiles(peer->Disk("t"), 40, done, [&] {
    proxy->Refuse(true);
    proxy->CutAll();
    std::this_thread::sleep_for(1500ms);
    cancelledAt = std::chrono::steady_clock::now();
    synchronizer.Cancel();
  });
  const SynchronizeResult r = sync(to, items, &synchronizer);
  const auto ended = std::chrono::steady_clock::now();
  done = true;
  gone.join();
  EXPECT_TRUE(r.Cancelled);
  EXPECT_LT(ended - cancelledAt, 1s);
}

TEST_P(RemoteOverlapTest, AnIdleConnectionTheServerClosedIsReplacedSilently) {
  const auto files = makeOrigin(1, 2);
  const model::SyncServer to = throughProxy("t");
  ASSERT_TRUE(sync(to, copies(files)).Success);
  ASSERT_FALSE(connector->IdleConnections(to.Key()).empty());
  proxy->CutAll();
  // Time passes for the pool: its idle connections are looked at before they are handed out.
  connector->SetClock([] { return util::Time::Now().Add(std::chrono::seconds(30)); });
  const SyncSimulateResult sim = simulate(to);
  ASSERT_TRUE(sim.Success) << sim.ErrorMessage << " " << sim.ErrorDetails;
  connector->SetClock(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Peers, RemoteOverlapTest, ::testing::Values("sftp", "ftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorvane::engine
