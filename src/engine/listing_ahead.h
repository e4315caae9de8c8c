#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "connections/sync_connection.h"
#include "connections/sync_connector.h"
#include "log/manager.h"
#include "model/sync_server.h"
#include "util/result.h"

namespace quorvane::engine {

// Lists the folders of a remote tree ahead of a walk that takes them one at a time, on further
// pooled connections to the same server, so that the round trips of many folders overlap.
// What the walk gets is exactly what its own ReadDir would give; only the waiting overlaps.
//
// The walk says which folders it is going to want (Want), in the order it will want them, and
// then takes each (Take). A folder no helper has started yet is listed on the walk's own
// connection, so the walk never waits for a helper that is not there: helpers that cannot
// connect (a server that allows no more sessions) just leave the work to the others. Helpers
// with nothing wanted to do list the folders found in wanted ones ahead of being asked (a
// folder a rule leaves out is then listed once, never walked).
//
// Helpers start with Start() or as work queues up, up to `connections - 1` of them; each takes a connection
// from the pool and confines it to `root`. A helper whose listing fails on its link (not on the
// folder) stops and gives the folder back to the walk. The walk side (Want, Take) is one
// thread; the destructor stops the helpers and returns their connections.
class ListingAhead {
 public:
  using Listing = util::Result<std::vector<connections::DirEntry>>;

  ListingAhead(log::Logger& logger, connections::SyncConnector& connector,
               const model::SyncServer& server, std::string root, int connections,
               std::function<bool()> cancelled);
  ListingAhead(const ListingAhead&) = delete;
  ListingAhead& operator=(const ListingAhead&) = delete;
  ~ListingAhead();

  // Starts every helper now, so that their logins overlap with the walk's first steps. `learnt`
  // is the server record as the walk's own connection has it after its login (with the facts it
  // learnt, so that helpers need not find them out again).
  void Start(const model::SyncServer& learnt);
  // Folders the walk will take, first wanted first; they go before those wanted earlier (a
  // depth-first walk wants the children of its current folder next).
  void Want(const std::vector<std::string>& paths);
  // The listing of `path`: a helper's, waiting for one under way, or listed on `own`.
  Listing Take(const std::string& path, connections::SyncConnection& own);

  // How many helpers connected (tests, logs).
  int HelpersConnected() const;

 private:
  enum class State { kQueued, kListing, kDone };
  struct Slot {
    State state = State::kQueued;
    // The walk asked for it; else it is a guess.
    bool wanted = false;
    Listing listing{std::vector<connections::DirEntry>()};
    // The folders in a listed guess, to be guessed in turn once the walk wants it.
    std::vector<std::string> folders;
  };
  // Queues the folders of a wanted listing as guesses. Under mu.
  void guess(std::vector<std::string> folders);

  void helper();
  // Starts helpers until there are `wanted` (at most maxHelpers). Called under mu.
  void startHelpers(std::size_t wanted);

  log::Logger& logger;
  connections::SyncConnector& connector;
  model::SyncServer server;  // under mu once helpers run
  const std::string root;
  const int maxHelpers;
  const std::function<bool()> cancelled;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::deque<std::string> queue;  // folders wanted and not started, next first
  // Folders in wanted folders, listed when nothing wanted waits: a depth-first walk asks for a
  // folder's children only once it reaches the folder, which would leave the helpers idle.
  // One level deep: a guess's own folders are guessed only once the walk wants the guess.
  std::deque<std::string> guesses;
  std::unordered_map<std::string, Slot> slots;
  std::vector<std::thread> helpers;
  int helpersIdle = 0;
  int helpersConnected = 0;
  bool stopping = false;
};

}  // namespace quorvane::engine
