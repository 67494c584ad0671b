/*
 * Keeps a mutex-guarded count of failures per peer, bounded in size.
 */
#include "web/PeerFailures.h"

#include <algorithm>

int PeerFailures::failuresOf(const std::string& peer) const {
    std::lock_guard<std::mutex> guard(lock);
    auto found = peers.find(peer);
    return found == peers.end() ? 0 : found->second.count;
}

int PeerFailures::count(const std::string& peer) {
    std::lock_guard<std::mutex> guard(lock);
    // Only a new peer needs room; one already listed must not push another out. The search for the
    // oldest entry is linear, but runs only when the table is full.
    if (peers.size() >= kPeersKept && !peers.count(peer))
        peers.erase(std::min_element(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
            return a.second.last < b.second.last;
        }));
    Failures& entry = peers[peer];
    entry.last = std::chrono::steady_clock::now();
    return ++entry.count;
}

void PeerFailures::forget(const std::string& peer) {
    std::lock_guard<std::mutex> guard(lock);
    peers.erase(peer);
}
