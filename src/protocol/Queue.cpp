/*
 * Keeps keys in arrival order in a vector and searches it from the front, with the mutex held for
 * the whole of each operation.
 */
#include "protocol/Queue.h"

#include <algorithm>

#include "foundation/Exception.h"

void Queue::add(int key) {
    std::lock_guard<std::mutex> guard(mutex);
    // With at most 1000 keys the ranks run from 0 to 999, so none equals kAbsent.
    if (static_cast<int>(keys.size()) >= kCapacity)
        throw new Exception("too many users at the same time");
    keys.push_back(key);
}

int Queue::rank(int key) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = std::find(keys.begin(), keys.end(), key);
    return found == keys.end() ? kAbsent : static_cast<int>(found - keys.begin());
}

void Queue::remove(int key) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = std::find(keys.begin(), keys.end(), key);
    // Later keys move up one rank; removing 5 from 5, 7, 5 leaves 7, 5.
    if (found != keys.end())
        keys.erase(found);
}

int Queue::size() {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<int>(keys.size());
}
