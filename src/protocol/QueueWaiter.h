// Whoever waits in a queue (a spool session slot, a writer, a reader): it is
// told its place whenever that improves, and between two looks at the queue
// it lets the time pass watching for a reason to give up. A protocol
// connection tells its client and reads its input; a job without a
// connection looks at its record.
#pragma once

class QueueWaiter {
public:
    virtual ~QueueWaiter() = default;
    // The place in the queue improved to `rank` (1: next).
    virtual void rankChanged(int rank) = 0;
    // Lets up to `milliseconds` pass; true when the wait is to end.
    virtual bool waitCancelled(int milliseconds) = 0;
};
