/*
 * Keeps a mutex-guarded table of allowed first fragments, keyed by source, destination, IP ID and
 * protocol, with where each one's transport header ends and when it was recorded. Record adds or
 * refreshes an entry and Check gives the verdict for each trailing fragment. Entries leave on
 * Remove, when Check sees an overlap or an expired entry, or in the Cleanup sweep that the
 * constructor's ticker can run. When the table is full, new datagrams are not recorded, so their
 * trailing fragments are denied.
 */
#include "firewall/uspfilter/fragments.hpp"

#include <charconv>

#include "core/env.hpp"
#include "firewall/uspfilter/log.hpp"

namespace sl::firewall::uspfilter {

namespace {

size_t MaxEntriesFromEnv(Logger* logger) {
  constexpr const char* kName = "SL_FRAGMENT_MAX_ENTRIES";
  auto v = env::LookupNonEmpty(kName);
  if (!v) return FragmentTracker::kDefaultMaxEntries;
  long long n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // Parse errors, trailing characters and values of zero or below all give the default: "100x",
  // "0" and "-5" alike.
  if (ec != std::errc() || p != v->data() + v->size() || n <= 0) {
    if (logger) logger->Warnf("invalid %s=%q, using default", kName, *v);
    return FragmentTracker::kDefaultMaxEntries;
  }
  return static_cast<size_t>(n);
}

}  // namespace

FragmentTracker::FragmentTracker(std::shared_ptr<Logger> logger, conntrack::Clock clock, size_t maxEntries,
                                 bool startCleanup)
    : logger_(std::move(logger)),
      clock_(std::move(clock)),
      maxEntries_(maxEntries ? maxEntries : MaxEntriesFromEnv(logger_.get())) {
  if (startCleanup) cleanup_.Start(kCleanupInterval, [this] { Cleanup(); });
}

FragmentTracker::~FragmentTracker() { Close(); }

void FragmentTracker::Record(const FragmentKey& key, uint16_t headerEndOctets) {
  bool warn = false;
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = entries_.find(key);
    // Only new keys are refused at capacity; an existing key is still refreshed. atCapacity_ makes
    // the warning fire once per full spell, until Cleanup brings the table back below the limit.
    if (it == entries_.end() && entries_.size() >= maxEntries_) {
      if (!atCapacity_) {
        atCapacity_ = true;
        warn = true;
        size = entries_.size();
      }
    } else {
      // Overwrites any earlier entry for the key and restarts its timeout.
      entries_[key] = Entry{headerEndOctets, Now()};
    }
  }
  // Logged after the lock is released, so the table is not held while the message is formatted.
  if (warn && logger_) {
    logger_->Warnf(
        "fragment verdict table at capacity (%d/%d): trailing fragments of new datagrams will be dropped", size,
        maxEntries_);
  }
}

void FragmentTracker::Remove(const FragmentKey& key) {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.erase(key);
}

FragmentVerdict FragmentTracker::Check(const FragmentKey& key, uint16_t offset) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(key);
  // No recorded first fragment, which includes one refused at capacity: deny.
  if (it == entries_.end()) return FragmentVerdict::Deny;
  // Expiry is also checked here because the sweep may not have run yet; the stale entry is dropped
  // on the spot.
  if (Now() - it->second.recordedAt > kTimeout.count()) {
    entries_.erase(it);
    return FragmentVerdict::Deny;
  }
  // A trailing fragment starting inside the recorded span would overwrite the inspected header.
  // With headerEndOctets 3, offset 2 is an overlap and offset 3 is allowed. Erasing the entry
  // makes every later fragment of that datagram Deny.
  if (offset < it->second.headerEndOctets) {
    entries_.erase(it);
    return FragmentVerdict::Overlap;
  }
  return FragmentVerdict::Allow;
}

void FragmentTracker::Cleanup() {
  std::lock_guard<std::mutex> lk(mu_);
  int64_t now = Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.recordedAt > kTimeout.count()) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // Clearing the flag re-arms the capacity warning for the next time Record meets a full table.
  if (entries_.size() < maxEntries_) atCapacity_ = false;
}

void FragmentTracker::Close() {
  // The ticker is stopped before mu_ is taken, since a running Cleanup holds mu_ and Stop joins
  // its thread.
  cleanup_.Stop();
  std::lock_guard<std::mutex> lk(mu_);
  entries_.clear();
}

size_t FragmentTracker::Len() {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

}  // namespace sl::firewall::uspfilter
