// A first-come queue of integer keys (connection numbers, job keys) with a
// fixed capacity. Used for the session queue of the store and, one per
// writer, inside WriterQueues.
#pragma once

#include <mutex>
#include <vector>

class Queue {
public:
    static constexpr int kCapacity = 1000;
    // The rank of a key that is not queued.
    static constexpr int kAbsent = 1000;

    Queue() = default;
    virtual ~Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends `key`; raises "too many users at the same time" when the queue
    // is full (nothing is added then).
    virtual void add(int key);
    // 0-based position of the first occurrence of `key`, or kAbsent.
    virtual int rank(int key);
    // Removes the first occurrence of `key`; an absent key is ignored.
    virtual void remove(int key);
    // Number of keys held.
    int size();

private:
    // Guards keys. Queue mutexes are taken after the store mutex and the set
    // mutex of WriterQueues, and hold no other lock but the log's.
    std::mutex mutex;
    std::vector<int> keys;
};
