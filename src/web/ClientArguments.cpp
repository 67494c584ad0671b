/*
 * Holds one list of web start arguments at a time: store cuts it off a requested path and turns it
 * into XML elements, and insertInto puts these into a page for the same peer. As there is a single
 * slot, a second store waits while the first list is fresh.
 */
#include "web/ClientArguments.h"

#include <chrono>
#include <thread>

#include "foundation/Html.h"

ClientArguments& ClientArguments::instance() {
    static ClientArguments store;
    return store;
}

ClientArguments::ClientArguments() {
    setClock(nullptr, nullptr);
}

void ClientArguments::setClock(std::function<time_t()> clock, std::function<void()> wait) {
    std::lock_guard<std::mutex> guard(lock);
    now = clock ? std::move(clock) : [] { return time(nullptr); };
    pause = wait ? std::move(wait) : [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
}

void ClientArguments::clear() {
    std::lock_guard<std::mutex> guard(lock);
    storedPeer.clear();
    storedArguments.clear();
    storedTime = 0;
}

std::string ClientArguments::escapeXml(const std::string& text) {
    // The HTML escapes (&amp; &lt; &gt; &quot; &#39;) are the XML ones too.
    return Html::escape(text);
}

void ClientArguments::store(const std::string& peer, std::string& path) {
    const size_t marker = path.find(".jnlp?");
    if (marker == std::string::npos)
        return;
    // "x.jnlp?a&b" gives the list "a&b&" and leaves "x.jnlp" as the path.
    std::string list = path.substr(marker + 6) + "&";
    path.erase(marker + 5);

    std::unique_lock<std::mutex> guard(lock);
    while (!storedArguments.empty() && now() - storedTime <= kHoldSeconds) {
        // Copied under the lock, as setClock may replace it, and called without the lock. The
        // condition is then tested afresh, because another thread may have stored its list
        // meanwhile.
        std::function<void()> wait = pause;
        guard.unlock();
        wait();
        guard.lock();
    }
    storedArguments.clear();
    // The list ends with "&": every "&" ends one piece, empty pieces included.
    size_t start = 0;
    for (size_t end; (end = list.find('&', start)) != std::string::npos; start = end + 1)
        storedArguments +=
            "<argument>" + escapeXml(list.substr(start, end - start)) + "</argument>\n\t\t";
    storedPeer = peer;
    storedTime = now();
}

std::string ClientArguments::insertInto(const std::string& peer, std::string& page) {
    std::lock_guard<std::mutex> guard(lock);
    if (storedPeer != peer || storedArguments.empty() || now() - storedTime >= kServeSeconds)
        return "";
    const size_t at = page.find("<argument>");
    if (at == std::string::npos)
        return "";
    // The list stays stored, so a repeated fetch within the time gets it again.
    page.insert(at, storedArguments);
    return storedArguments;
}
