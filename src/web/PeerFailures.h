// Wrong passwords per peer address, across connections (a browser opens one
// per form), so that guessing is slowed as for protocol logins. The table
// forgets a peer on its right password and, when full, the peer whose last
// failure is oldest.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

class PeerFailures {
public:
    static constexpr size_t kPeersKept = 4096;

    int failuresOf(const std::string& peer) const;
    // Counts one more failure of `peer`; returns its count.
    int count(const std::string& peer);
    void forget(const std::string& peer);

private:
    struct Failures {
        int count = 0;
        std::chrono::steady_clock::time_point last;
    };
    mutable std::mutex lock;  // guards `peers`; a leaf lock, nothing waits holding it
    std::map<std::string, Failures> peers;
};
