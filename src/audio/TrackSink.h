// Where the bytes of an audio track go on their way into the spool: the
// session's accounted write (size limit, store quota, disk errors). The
// converter code never writes track data to a descriptor itself.
#pragma once

class TrackSink {
public:
    virtual ~TrackSink() = default;
    // Appends `count` bytes to the open track file `fd`, all of them or none;
    // throws the store's and the session's failures.
    virtual void write(const char* bytes, int count, int fd) = 0;
};
