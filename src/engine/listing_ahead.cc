#include "engine/listing_ahead.h"

#include <system_error>
#include <utility>

#include "connections/errors.h"

namespace quorvane::engine {

using connections::ConnectionError;
using connections::SyncErrorCause;

namespace {

// A failure of the link rather than of the folder: the folder may list fine on another one.
bool linkFailure(const util::Error& err) {
  const ConnectionError* ce = err.As<ConnectionError>();
  return ce != nullptr && ce->Cause == SyncErrorCause::CauseConnectionFailed;
}

}  // namespace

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
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      if (!slots.try_emplace(*it).second) continue;
      queue.push_front(*it);
    }
    startHelpers(queue.size());
  }
  changed.notify_all();
}

void ListingAhead::Start(const model::SyncServer& learnt) {
  std::lock_guard<std::mutex> lock(mu);
  if (helpers.empty()) server = learnt;
  startHelpers(static_cast<std::size_t>(maxHelpers));
}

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
        slots.erase(it);
        break;
      }
      if (it->second.state == State::kDone) {
        Listing listing = std::move(it->second.listing);
        slots.erase(it);
        return listing;
      }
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
  for (;;) {
    changed.wait(lock, [this] { return stopping || !queue.empty(); });
    if (stopping) break;
    std::string path = std::move(queue.front());
    queue.pop_front();
    auto it = slots.find(path);
    if (it == slots.end() || it->second.state != State::kQueued) continue;
    if (cancelled && cancelled()) {
      // Given back: the walk finds the cancellation itself.
      slots.erase(it);
      changed.notify_all();
      break;
    }
    it->second.state = State::kListing;
    lock.unlock();
    Listing listing = connection->ReadDir(path);
    const bool lost = !listing.ok() && linkFailure(listing.error());
    lock.lock();
    it = slots.find(path);
    if (lost) {
      logger.Debugf("Simulate: listing connection lost, %s is listed by the walk: %v", path,
                    listing.error());
      if (it != slots.end()) slots.erase(it);
      changed.notify_all();
      break;
    }
    if (it != slots.end()) {
      it->second.listing = std::move(listing);
      it->second.state = State::kDone;
    }
    changed.notify_all();
  }
  lock.unlock();
  connection->Close();
}

}  // namespace quorvane::engine
