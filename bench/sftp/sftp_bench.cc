// Times synchronisations of a local origin tree into fresh folders on an SFTP server, and
// logins to that server.
//
//   sftp_bench --origin DIR --host H --port P --user U --keys DIR --remote DIR
//              [--password X] [--scp true|false] [--runs N] [--logins N]
//
// --keys is the keys folder (private key and known_hosts); --remote the server folder in which
// each run makes a new target folder. --scp is stored as the server's "supports.scp" (default
// "false": SFTP uploads). Every regular file below the origin becomes a "modified" item; only
// Synchronize is timed. Output: one line per run, "median <seconds>", the file and byte
// counts, then the median login time over --logins logins (connect and disconnect).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "connections/sftp/sftp_connection.h"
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
               "sftp_bench: %s\nusage: sftp_bench --origin DIR --host H --port P --user U "
               "--keys DIR --remote DIR [--password X] [--scp true|false] [--runs N] "
               "[--logins N]\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string origin, host, user, password, keys, remote, scp = "false";
  int port = 0, runs = 3, logins = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--origin") origin = next();
    else if (a == "--host") host = next();
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--user") user = next();
    else if (a == "--password") password = next();
    else if (a == "--keys") keys = next();
    else if (a == "--remote") remote = next();
    else if (a == "--scp") scp = next();
    else if (a == "--runs") runs = std::atoi(next().c_str());
    else if (a == "--logins") logins = std::atoi(next().c_str());
    else usage(("unknown argument " + a).c_str());
  }
  if (origin.empty() || host.empty() || port <= 0 || user.empty() || keys.empty() ||
      remote.empty() || runs < 1) {
    usage("missing or bad arguments");
  }
  origin = fs::absolute(origin).lexically_normal().string();
  while (origin.size() > 1 && origin.back() == '/') origin.pop_back();

  std::uintmax_t bytes = 0;
  std::error_code ec;
  std::vector<engine::SimulateFileItem> items = bench::FilesToCopy(origin, bytes, ec);
  if (ec) usage(("cannot read origin: " + ec.message()).c_str());

  auto provider = std::make_shared<connections::PublicKeyAuthProvider>(log::Logger::Discard(), keys);
  auto connector = connections::NewSyncConnector(log::Logger::Discard(), provider);
  connector->SetConnectionFactory(model::Protocol::kSftp, connections::NewSFTPConnection);
  model::SyncServer from;
  from.Protocol = model::Protocol::kLocal;
  from.Directory = origin;
  model::SyncServer server;
  server.Protocol = model::Protocol::kSftp;
  server.Hostname = host;
  server.Port = static_cast<std::uint32_t>(port);
  server.User = user;
  server.Password = password;
  server.Extra["supports.scp"] = scp;

  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    model::SyncServer to = server;
    to.Directory = remote + "/sync-" + std::to_string(::getpid()) + "-" + std::to_string(run);
    engine::Synchronizer synchronizer(
        log::Logger::Discard(), *connector,
        [](model::SyncOperation, const std::string&, std::int64_t, std::int64_t) {},
        rules::PermissionTable());
    const auto start = std::chrono::steady_clock::now();
    engine::SynchronizeResult result = synchronizer.Synchronize(from, to, items);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!bench::RunSucceeded("sftp_bench", run, result, items.size())) return 1;
    seconds.push_back(s);
    std::printf("run %d: %.3f s\n", run + 1, s);
    std::fflush(stdout);
  }
  std::printf("files %zu bytes %ju\nmedian %.3f\n", items.size(), bytes, bench::Median(seconds));

  std::vector<double> loginTimes;
  server.Extra["supports.scp"] = "false";  // a login, not a probe
  for (int i = 0; i < logins; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto c = connector->ConnectUnmanaged(server, false);
    if (c.error) {
      std::fprintf(stderr, "sftp_bench: login failed: %s\n", c.error.Message().c_str());
      return 1;
    }
    c.connection->Close();
    loginTimes.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (logins > 0) std::printf("login median %.3f\n", bench::Median(loginTimes));
  connector->Shutdown();
  return 0;
}
