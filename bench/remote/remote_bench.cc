// Times the simulate step and uploads against an SFTP or FTP server, for run_remote.sh, which
// sets the same runs beside rclone, rsync, lftp and scp.
//
//   remote_bench --mode simulate|upload --protocol sftp|ftp --host H --port P --user U
//                (--keys DIR | --password-file F) --remote DIR --origin DIR [--runs N]
//                [--connections N] [--scp true|false] [--expect-differing N]
//
// simulate: compares the local --origin with the server folder --remote, which holds a copy of
//   it (change detection by time, target orphans deleted), and checks that the result asks for
//   --expect-differing items (default 0) to be copied, deleted or looked at.
// upload: copies every regular file of --origin into a new folder below --remote per run
//   ("upload-<pid>-<run>", made by the synchronizer) and checks that every file was copied.
//
// --keys is the SFTP keys folder (private key and known_hosts); --password-file a file whose
// first line is the password (FTP, or SFTP password logins). --connections is stored as the
// server's "connections" (the connections per side; omitted: the protocol's default);
// --scp as its "supports.scp" (SFTP only, default "false": SFTP uploads).
//
// Every run uses a new connector, so it pays its logins as a command-line tool does; closing
// the pooled connections after the run is not timed. Output: one line per run, the item
// counts, then "median <seconds>".

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "connections/ftp/ftp_connection.h"
#include "connections/sftp/public_key_auth.h"
#include "connections/sftp/sftp_connection.h"
#include "connections/sync_connector.h"
#include "engine/simulate_results.h"
#include "engine/sync_simulator.h"
#include "engine/synchronizer.h"
#include "log/manager.h"
#include "rules/permission.h"
#include "rules/rule.h"
#include "sync_items.h"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "remote_bench: %s\nusage: remote_bench --mode simulate|upload --protocol sftp|ftp "
               "--host H --port P --user U (--keys DIR | --password-file F) --remote DIR "
               "--origin DIR [--runs N] [--connections N] [--scp true|false] "
               "[--expect-differing N]\n",
               why.c_str());
  std::exit(2);
}

// A whole decimal number from `min` up; anything else ends the program with its usage.
int parseCount(const std::string& flag, const std::string& text, int min) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min) {
    usage(flag + " needs a whole number of at least " + std::to_string(min) + ", not \"" + text +
          "\"");
  }
  return value;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Options {
  std::string mode, protocol, host, user, keys, passwordFile, remote, origin, scp;
  int port = 0, runs = 3, connections = 0, expectDiffering = 0;
};

// A connector for one run, with the factory of the server's protocol.
std::unique_ptr<connections::SyncConnector> newConnector(const Options& o) {
  std::shared_ptr<connections::PublicKeyAuthProvider> provider;
  if (!o.keys.empty()) {
    provider = std::make_shared<connections::PublicKeyAuthProvider>(log::Logger::Discard(), o.keys);
  }
  auto connector = connections::NewSyncConnector(log::Logger::Discard(), provider);
  connector->SetConnectionFactory(model::Protocol::kSftp, connections::NewSFTPConnection);
  connector->SetConnectionFactory(model::Protocol::kFtp, connections::NewFtpConnection);
  return connector;
}

// One simulation of the origin against its remote copy; the time, or a negative number when
// the run failed or found other differences than expected (said on stderr).
double simulateOnce(const Options& o, const model::SyncServer& from, const model::SyncServer& to,
                    int run) {
  auto connector = newConnector(o);
  engine::SyncSimulator simulator(log::Logger::Discard(), *connector,
                                  [](model::SyncOperation, const std::string&) {});
  const std::vector<rules::Rule> noRules;
  const auto start = std::chrono::steady_clock::now();
  engine::SyncSimulateResult result =
      simulator.Simulate(from, to, model::FileChangeDetect::kTime, true, noRules);
  const double s = secondsSince(start);
  connector->Shutdown();
  if (!result.Success) {
    std::fprintf(stderr, "remote_bench: run %d failed: %s %s\n", run + 1,
                 result.ErrorMessage.c_str(), result.ErrorDetails.c_str());
    return -1;
  }
  std::size_t problems = 0;
  for (const auto& d : result.Diff) problems += d.Problem != nullptr;
  const std::size_t scanned = result.OriginTree->ItemCount() + result.TargetTree->ItemCount();
  const engine::SimulateResults items = engine::SimulateResults::FromSimulation(result);
  std::size_t copies = 0, deletions = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const model::ProjectSyncFileType type = items.Type(i);
    copies += type == model::ProjectSyncFileType::kModified;
    deletions += type == model::ProjectSyncFileType::kDeleted;
  }
  const std::size_t differing = copies + deletions + problems;
  std::printf("run %d: %.3f s  items scanned %zu, differing %zu (copy %zu, delete %zu, "
              "problems %zu)\n",
              run + 1, s, scanned, differing, copies, deletions, problems);
  std::fflush(stdout);
  if (differing != static_cast<std::size_t>(o.expectDiffering)) {
    std::fprintf(stderr, "remote_bench: run %d: %zu differing items, expected %d\n", run + 1,
                 differing, o.expectDiffering);
    for (std::size_t i = 0, shown = 0; i < items.size() && shown < 5; ++i) {
      const model::ProjectSyncFileType type = items.Type(i);
      if (type != model::ProjectSyncFileType::kModified &&
          type != model::ProjectSyncFileType::kDeleted) {
        continue;
      }
      std::string path;
      items.AppendPath(i, path);
      std::fprintf(stderr, "  %s\n", path.c_str());
      ++shown;
    }
    return -1;
  }
  return s;
}

// One upload of `files` into a new folder below the remote folder; the time, or a negative
// number when an item was not copied (said on stderr).
double uploadOnce(const Options& o, const model::SyncServer& from, model::SyncServer to,
                  const std::vector<engine::SimulateFileItem>& files, int run) {
  to.Directory = o.remote + "/upload-" + std::to_string(::getpid()) + "-" + std::to_string(run);
  auto connector = newConnector(o);
  engine::Synchronizer synchronizer(
      log::Logger::Discard(), *connector,
      [](model::SyncOperation, const std::string&, std::int64_t, std::int64_t) {},
      rules::PermissionTable());
  const auto start = std::chrono::steady_clock::now();
  engine::SynchronizeResult result = synchronizer.Synchronize(from, to, files);
  const double s = secondsSince(start);
  connector->Shutdown();
  if (!bench::RunSucceeded("remote_bench", run + 1, result, files.size())) return -1;
  std::printf("run %d: %.3f s\n", run + 1, s);
  std::fflush(stdout);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--mode") o.mode = next();
    else if (a == "--protocol") o.protocol = next();
    else if (a == "--host") o.host = next();
    else if (a == "--port") o.port = parseCount(a, next(), 1);
    else if (a == "--user") o.user = next();
    else if (a == "--keys") o.keys = next();
    else if (a == "--password-file") o.passwordFile = next();
    else if (a == "--remote") o.remote = next();
    else if (a == "--origin") o.origin = next();
    else if (a == "--runs") o.runs = parseCount(a, next(), 1);
    else if (a == "--connections") o.connections = parseCount(a, next(), 1);
    else if (a == "--scp") o.scp = next();
    else if (a == "--expect-differing") o.expectDiffering = parseCount(a, next(), 0);
    else usage("unknown argument " + a);
  }
  if (o.mode != "simulate" && o.mode != "upload") usage("--mode must be simulate or upload");
  if (o.protocol != "sftp" && o.protocol != "ftp") usage("--protocol must be sftp or ftp");
  if (o.host.empty() || o.port == 0 || o.user.empty() || o.remote.empty() || o.origin.empty()) {
    usage("--host, --port, --user, --remote and --origin are needed");
  }
  if (o.port > 65535) usage("--port must be at most 65535");
  if (o.protocol == "sftp" && o.keys.empty()) usage("SFTP needs --keys");
  if (o.protocol == "ftp" && o.passwordFile.empty()) usage("FTP needs --password-file");
  if (o.protocol == "ftp" && !o.scp.empty()) usage("--scp is for SFTP only");
  if (!o.scp.empty() && o.scp != "true" && o.scp != "false") usage("--scp must be true or false");
  while (o.remote.size() > 1 && o.remote.back() == '/') o.remote.pop_back();

  std::string password;
  if (!o.passwordFile.empty()) {
    std::ifstream in(o.passwordFile);
    if (!in || !std::getline(in, password)) usage("cannot read " + o.passwordFile);
  }
  std::error_code ec;
  if (!fs::is_directory(o.origin, ec)) usage("the origin is not a folder: " + o.origin);
  o.origin = fs::absolute(o.origin).lexically_normal().string();
  while (o.origin.size() > 1 && o.origin.back() == '/') o.origin.pop_back();

  model::SyncServer from;
  from.Protocol = model::Protocol::kLocal;
  from.Directory = o.origin;
  model::SyncServer to;
  to.Protocol = o.protocol == "sftp" ? model::Protocol::kSftp : model::Protocol::kFtp;
  to.Hostname = o.host;
  to.Port = static_cast<std::uint32_t>(o.port);
  to.User = o.user;
  to.Password = password;
  to.Directory = o.remote;
  if (o.protocol == "sftp") to.Extra["supports.scp"] = o.scp.empty() ? "false" : o.scp;
  if (o.connections > 0) to.Extra["connections"] = std::to_string(o.connections);

  std::vector<engine::SimulateFileItem> files;
  std::uintmax_t bytes = 0;
  if (o.mode == "upload") {
    files = bench::FilesToCopy(o.origin, bytes, ec);
    if (ec) usage("cannot read the origin: " + ec.message());
    if (files.empty()) usage("no files below the origin");
    std::printf("files %zu bytes %ju\n", files.size(), bytes);
  }

  std::vector<double> seconds;
  for (int run = 0; run < o.runs; ++run) {
    const double s = o.mode == "simulate" ? simulateOnce(o, from, to, run)
                                          : uploadOnce(o, from, to, files, run);
    if (s < 0) return 1;
    seconds.push_back(s);
  }
  std::printf("median %.3f\n", bench::Median(seconds));
  return 0;
}
