// The thread of one accepted connection. It tells from what the peer sends
// first (and when) whether the connection is a protocol session in plain
// text, one over TLS, or an HTTP request, and serves it. The thread owns the
// socket; when it ends it deletes itself and so closes the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Thread.h"

class Connection;
class ServerSocket;
class Socket;

class Dravnel : public Thread {
public:
    // How long a silent peer is waited for before the server speaks first.
    // It also bounds the whole first line and the TLS handshake.
    static constexpr std::chrono::milliseconds kFirstBytesWait{10000};
    // Connection threads running at once; the accept loop refuses more.
    static constexpr int kMaxConnectionThreads = 1000;
    // System threads kept waiting for the next connection after theirs ended.
    static constexpr int kIdleConnectionThreads = 64;
    // The first byte of a TLS handshake record: a browser asking for HTTPS.
    static constexpr int kTlsHandshakeRecord = 0x16;

    explicit Dravnel(std::unique_ptr<Socket> socket);
    ~Dravnel() override;

    void run() override;

    // The daemon's accept loop: accepts for ever and starts one Dravnel
    // thread per connection, run on a system thread that an earlier
    // connection left (see ThreadPool) or a new one. A failed accept is
    // logged and accepting goes on.
    [[noreturn]] static void serveForever(ServerSocket& listener);

    // Replaces the wait for a silent peer, so tests need not wait ten seconds.
    static void setFirstBytesWait(std::chrono::milliseconds wait);
    // Replaces the protocol session object a connection runs (tests; null:
    // the edition's ServerElite). `socket` is borrowed, as by Connection.
    using SessionFactory = std::function<std::unique_ptr<Connection>(Socket* socket)>;
    static void setSessionFactory(SessionFactory factory);
    // Replaces kMaxConnectionThreads, so tests need not open a thousand.
    static void setMaxConnectionThreads(int maximum);
    static int liveConnectionThreads();

private:
    void classify();
    // Logs and returns true when the first line missed its deadline.
    bool firstLineLate();
    // Reads up to the first line's LF; false at end of input or deadline.
    bool skipRestOfFirstLine();
    void switchToTls(const std::string& readAhead);
    // True when the peer's first byte opens a TLS handshake (not consumed).
    bool startsWithTlsHandshake();
    // HTTP over TLS with the daemon's certificate, then one request served.
    void serveHttpOverTls();
    static void refuse(Socket& connection);
    void runSession(Socket& connection);
    void answerNotImplemented(const std::string& method);
    void writePlain(const char* text);

    std::unique_ptr<Socket> socket;
    std::chrono::steady_clock::time_point firstLineDeadline;
    static std::atomic<long> firstBytesWaitMs;
    // Guards sessionFactory; a leaf lock.
    static std::mutex factoryLock;
    static SessionFactory sessionFactory;
    static std::atomic<int> maxConnectionThreads;
    // Dravnel objects alive; counted down after their connection is closed.
    static std::atomic<int> connectionThreads;
};
