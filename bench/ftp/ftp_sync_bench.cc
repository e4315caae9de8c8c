// Times synchronisations of a local tree to an FTP server, the listing of the largest remote
// folder, and shows the commands one file costs.
//
//   ftp_sync_bench --host H --port P --user U --password-file F --origin DIR --target /DIR
//                  [--runs N]
//
// Every regular file below DIR becomes a "modified" item (as a simulation would give it); each
// run uploads into --target/run-<n>, a folder that does not exist yet. Output: one line per
// run, "median <seconds>", then "listing <seconds>" (median of 5 listings of the run folder
// with the most entries) and "commands per file: ..." for one more file stored, timed and
// given its permissions as the synchronizer does.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connections/ftp/ftp_connection.h"
#include "connections/sync_connector.h"
#include "engine/synchronizer.h"
#include "log/manager.h"
#include "rules/permission.h"
#include "sync_items.h"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "ftp_sync_bench: %s\nusage: ftp_sync_bench --host H --port P --user U "
               "--password-file F --origin DIR --target /DIR [--runs N]\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", user, passwordFile, origin, target;
  int port = 21, runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--host") host = next();
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--user") user = next();
    else if (a == "--password-file") passwordFile = next();
    else if (a == "--origin") origin = next();
    else if (a == "--target") target = next();
    else if (a == "--runs") runs = std::atoi(next().c_str());
    else usage(("unknown argument " + a).c_str());
  }
  if (user.empty() || passwordFile.empty() || origin.empty() || target.empty() || runs < 1)
    usage("missing or bad arguments");
  std::string password;
  std::getline(std::ifstream(passwordFile), password);
  origin = fs::absolute(origin).lexically_normal().string();
  while (origin.size() > 1 && origin.back() == '/') origin.pop_back();

  std::uintmax_t bytes = 0;
  std::error_code ec;
  std::vector<engine::SimulateFileItem> items = bench::FilesToCopy(origin, bytes, ec);
  if (items.empty()) usage("no files below the origin");

  auto connector = connections::NewSyncConnector(log::Logger::Discard(), nullptr);
  connector->SetConnectionFactory(model::Protocol::kFtp, connections::NewFtpConnection);
  model::SyncServer from;
  from.Protocol = model::Protocol::kLocal;
  from.Directory = origin;
  model::SyncServer to;
  to.Protocol = model::Protocol::kFtp;
  to.Hostname = host;
  to.Port = static_cast<std::uint32_t>(port);
  to.User = user;
  to.Password = password;

  // The synchronizer writes into an existing folder, as after a simulation.
  auto setup = connector->ConnectUnmanaged(to, false);
  if (setup.error) usage(("cannot connect: " + setup.error.Message()).c_str());
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    to.Directory = target + "/run-" + std::to_string(run);
    if (util::Error err = setup.connection->MkdirAll(to.Directory)) {
      usage(("cannot create " + to.Directory + ": " + err.Message()).c_str());
    }
    engine::Synchronizer synchronizer(
        log::Logger::Discard(), *connector,
        [](model::SyncOperation, const std::string&, std::int64_t, std::int64_t) {},
        rules::PermissionTable());
    const auto start = std::chrono::steady_clock::now();
    engine::SynchronizeResult result = synchronizer.Synchronize(from, to, items);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!bench::RunSucceeded("ftp_sync_bench", run, result, items.size())) return 1;
    seconds.push_back(s);
    std::printf("run %d: %.3f s  %.1f MiB/s\n", run + 1, s, bytes / s / (1 << 20));
    std::fflush(stdout);
  }
  std::printf("files %zu bytes %ju\nmedian %.3f\n", items.size(), bytes, bench::Median(seconds));

  // The folder with the most entries.
  std::string biggest = origin;
  std::size_t most = 0;
  for (auto it = fs::recursive_directory_iterator(origin, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    const auto n = static_cast<std::size_t>(
        std::distance(fs::directory_iterator(it->path()), fs::directory_iterator()));
    if (n > most) most = n, biggest = it->path().string();
  }
  const std::string remoteFolder =
      target + "/run-0" + (biggest == origin ? "" : "/" + fs::path(biggest).lexically_relative(origin).string());
  std::vector<double> listings;
  std::size_t listed = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto entries = setup.connection->ReadDir(remoteFolder);
    listings.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!entries.ok()) usage(("listing failed: " + entries.error().Message()).c_str());
    listed = entries->size();
  }
  std::printf("listing %.3f s for %zu entries\n", bench::Median(listings), listed);

  // One more file on a connection that knows the server already: the commands it costs.
  auto probe = connector->ConnectUnmanaged(to, true);
  if (!probe.error) {
    const std::string warm = target + "/run-0/.warm", file = target + "/run-0/.counted";
    connections::StringReadStream a("x"), b("y");
    (void)probe.connection->Store(warm, a);
    (void)probe.connection->Chtime(warm, util::Time::Now());
    (void)probe.connection->Chmod(warm, connections::FileMode(0644));
    const std::size_t from = probe.connection->Diagnostics().size();
    (void)probe.connection->Store(file, b);
    (void)probe.connection->Chtime(file, util::Time::Now());
    (void)probe.connection->Chmod(file, connections::FileMode(0644));
    std::istringstream lines(probe.connection->Diagnostics().substr(from));
    std::string line, sent;
    int count = 0;
    for (; std::getline(lines, line);) {
      if (!line.starts_with("> ")) continue;
      std::istringstream words(line.substr(2));
      std::string cmd, arg;
      words >> cmd;
      if (cmd == "SITE" && words >> arg) cmd += " " + arg;
      if (cmd == "EPSV" || cmd == "PASV" || cmd == "TYPE") continue;  // data-connection set-up
      sent += (sent.empty() ? "" : ", ") + cmd;
      ++count;
    }
    std::printf("commands per file: %d (%s)\n", count, sent.c_str());
    (void)probe.connection->Remove(warm);
    (void)probe.connection->Remove(file);
    probe.connection->Close();
  }
  setup.connection->Close();
  connector->Shutdown();
  return 0;
}
