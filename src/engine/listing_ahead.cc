/*
 * Shares folder listings between one walking thread and a set of helper threads through a map of
 * slots, guarded by one mutex. Want and guess put a path in the map as queued; a helper marks it
 * as being listed, reads the folder without the lock and stores the result as done. Take removes
 * the slot and hands the result over, or lists the folder itself when no helper has begun. The
 * path queues are only hints: the slot's state decides whether a queued path still needs work.
 */
#include "engine/listing_ahead.h"

#include <system_error>
#include <utility>

namespace quorvane::engine {

namespace {

// Folders known at once, wanted or guessed: a bound on the memory that guesses may take.
constexpr std::size_t kMaxSlots = 16384;

}  // namespace

// The walk's own connection counts as one of `connections`: 4 allows three helpers, while 1 or
// less allows none, so Want returns at once and Take lists everything on the walk's connection.
ListingAhead::ListingAhead(log::Logger& logger, connections::SyncConnector& connector,
                           const model::SyncServer& server, std::string root, int connections,
                           std::function<bool()> cancelled)
    : logger(logger),
      connector(connector),
      server(server),
      root(std::move(root)),
      maxHelpers(connections > 1 ? connections - 1 : 0),
      cancelled(std::move(cancelled)) {}

ListingAhead::~ListingAhead() {
  {
    // Set under the lock, so that a helper between testing its condition and going to sleep cannot
    // miss the wake-up. The lock must be free again before the joins, because helpers need it to
    // finish.
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  changed.notify_all();
  for (std::thread& t : helpers) t.join();
}

int ListingAhead::HelpersConnected() const {
  std::lock_guard<std::mutex> lock(mu);
  return helpersConnected;
}

void ListingAhead::Want(const std::vector<std::string>& paths) {
  if (maxHelpers == 0 || paths.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Goes backwards because each path is pushed to the front: for a, b, c the pushes are c, b, a,
    // which leaves a first.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      auto [slot, added] = slots.try_emplace(*it);
      if (!added && slot->second.wanted) continue;
      slot->second.wanted = true;
      if (slot->second.state == State::kQueued) {
        // A guess not started yet is wanted now; its place among the guesses is skipped.
        queue.push_front(*it);
      } else if (slot->second.state == State::kDone) {
        // The guess was listed before it was wanted, so its folders were held back in the slot and
        // become guesses only now.
        guess(std::move(slot->second.folders));
      }
    }
    startHelpers(queue.size());
  }
  changed.notify_all();
}

void ListingAhead::guess(std::vector<std::string> folders) {
  for (std::string& folder : folders) {
    // The bound stops guesses only; wanted paths are added regardless. A folder dropped here gets
    // its slot when the walk wants it.
    if (slots.size() >= kMaxSlots) return;
    if (slots.try_emplace(folder).second) guesses.push_back(std::move(folder));
  }
}

void ListingAhead::Start(const model::SyncServer& learnt) {
  std::lock_guard<std::mutex> lock(mu);
  if (helpers.empty()) server = learnt;
  startHelpers(static_cast<std::size_t>(maxHelpers));
}

// Helpers that have ended stay in the vector until the destructor joins them, so they still count
// towards the limit and are not replaced.
void ListingAhead::startHelpers(std::size_t wanted) {
  // Paths the walk took itself stay in the queue until a helper passes them; counting them
  // only starts a helper a little early.
  while (static_cast<int>(helpers.size()) < maxHelpers && wanted > helpers.size()) {
    try {
      helpers.emplace_back([this] { helper(); });
    } catch (const std::system_error&) {
      return;  // no thread to spare: the walk lists on its own connection
    }
  }
}

ListingAhead::Listing ListingAhead::Take(const std::string& path,
                                         connections::SyncConnection& own) {
  {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      auto it = slots.find(path);
      if (it == slots.end()) break;
      if (it->second.state == State::kQueued) {
        // The path itself stays in its queue; the helper that pops it finds no queued slot and
        // moves on.
        slots.erase(it);
        break;
      }
      if (it->second.state == State::kDone) {
        Listing listing = std::move(it->second.listing);
        slots.erase(it);
        return listing;
      }
      // A helper is listing this folder. The slot is looked up afresh after each wake-up, since
      // the helper may have erased it on a lost link, which sends the walk to its own connection.
      changed.wait(lock);
    }
  }
  return own.ReadDir(path);
}

void ListingAhead::helper() {
  model::SyncServer record;
  {
    std::lock_guard<std::mutex> lock(mu);
    record = server;
  }
  auto connected = connector.Connect(record);
  if (!connected.ok()) {
    logger.Debugf("Simulate: no further connection for listing ahead: %v", connected.error());
    return;
  }
  std::shared_ptr<connections::SyncConnection> connection = std::move(connected).value();
  if (util::Error err = connection->SetRoot(root)) {
    logger.Debugf("Simulate: listing connection could not be confined: %v", err);
    connection->Close();
    return;
  }
  std::unique_lock<std::mutex> lock(mu);
  ++helpersConnected;
  bool redialled = false;
  for (;;) {
    changed.wait(lock, [this] { return stopping || !queue.empty() || !guesses.empty(); });
    if (stopping) break;
    std::deque<std::string>& from = queue.empty() ? guesses : queue;
    std::string path = std::move(from.front());
    from.pop_front();
    auto it = slots.find(path);
    if (it == slots.end() || it->second.state != State::kQueued) continue;
    // Runs with mu held, so the callback must not call into this object.
    if (cancelled && cancelled()) {
      // Given back: the walk finds the cancellation itself.
      slots.erase(it);
      changed.notify_all();
      break;
    }
    // Must be set before unlocking: it makes Take wait for this listing instead of reading the
    // folder a second time.
    it->second.state = State::kListing;
    lock.unlock();
    Listing listing = connection->ReadDir(path);
    // Only a lost link gives the folder back; any other error is stored as the listing and reaches
    // the walk through Take.
    const bool lost = !listing.ok() && connections::LinkLost(listing.error());
    std::vector<std::string> folders;
    if (listing.ok()) {
      for (const connections::DirEntry& entry : *listing) {
        if (entry.Type().IsDir()) folders.push_back(connection->PathJoin({path, entry.Name()}));
      }
    }
    lock.lock();
    // Looked up again because insertions made while the lock was free may have rehashed the map
    // and invalidated the iterator.
    it = slots.find(path);
    if (lost) {
      // Given back to the walk, and listed no more on this link; one new one is tried.
      logger.Debugf("Simulate: listing connection lost, %s is listed by the walk: %v", path,
                    listing.error());
      if (it != slots.end()) slots.erase(it);
      changed.notify_all();
      lock.unlock();
      connections::MarkBroken(*connection);
      connection->Close();
      connection.reset();
      if (redialled) {
        // Every way out of the loop must hold the lock, as the unlock after it throws otherwise.
        lock.lock();
        break;
      }
      redialled = true;
      auto again = connector.Redial(record);
      if (!again.ok() || (*again)->SetRoot(root)) {
        if (again.ok()) (*again)->Close();
        lock.lock();
        break;
      }
      connection = std::move(again).value();
      lock.lock();
      continue;
    }
    if (it != slots.end()) {
      it->second.listing = std::move(listing);
      it->second.state = State::kDone;
      // Want may have marked the slot while it was being listed, so this is read only after
      // locking again.
      if (it->second.wanted) {
        guess(std::move(folders));
      } else {
        it->second.folders = std::move(folders);
      }
    }
    changed.notify_all();
  }
  lock.unlock();
  if (connection) connection->Close();
}

}  // namespace quorvane::engine
