// The web start arguments of the client program: a browser fetches
// "Skivara.jnlp?a&b", the arguments are kept for the fetching address, and
// the .jnlp file that address fetches within 20 seconds carries them as
// <argument> elements. One process-wide store.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>

class ClientArguments {
public:
    // Arguments held this long make a new request with arguments wait.
    static constexpr int kHoldSeconds = 10;
    // Arguments are inserted for this long after they were stored.
    static constexpr int kServeSeconds = 20;

    static ClientArguments& instance();

    // When `path` holds ".jnlp?": shortens it to end with ".jnlp" and stores
    // the argument list for `peer`, after waiting until arguments stored
    // less than kHoldSeconds ago have had their time. Each piece between
    // "&" becomes one element, XML-escaped.
    void store(const std::string& peer, std::string& path);
    // Inserts the arguments stored for `peer` less than kServeSeconds ago
    // before the first "<argument>" of `page`; returns what was inserted.
    std::string insertInto(const std::string& peer, std::string& page);

    // For tests: the clock and the one-second pause of the wait, and a
    // fresh store.
    void setClock(std::function<time_t()> now, std::function<void()> pause);
    void clear();

    // "&", "<", ">", double and single quotes as XML entities.
    static std::string escapeXml(const std::string& text);

private:
    ClientArguments();

    // The client-arguments lock: guards the fields below; a leaf lock, never
    // held while waiting.
    std::mutex lock;
    std::string storedPeer;
    std::string storedArguments;
    time_t storedTime = 0;
    std::function<time_t()> now;
    std::function<void()> pause;
};
