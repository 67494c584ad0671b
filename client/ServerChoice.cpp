/*
 * Splits the server list and picks a server by its status. chooseServer walks the statuses in
 * order and stops at the first free writer, so load is compared just among servers whose matching
 * writers are all busy.
 */
#include "ServerChoice.h"

#include <sstream>

namespace {

// Compares whole entries of the comma-separated media list, so "CD-R" does not match "CD-RW".
// Blanks before an entry are skipped.
bool writes(const nlohmann::json& writer, const std::string& medium) {
    std::istringstream media(writer.value("media", ""));
    for (std::string m; std::getline(media, m, ',');) {
        size_t start = m.find_first_not_of(' ');
        if (start != std::string::npos && m.substr(start) == medium)
            return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> serverList(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string entry; std::getline(in, entry, ',');) {
        size_t start = entry.find_first_not_of(' ');
        size_t end = entry.find_last_not_of(' ');
        if (start != std::string::npos)
            out.push_back(entry.substr(start, end - start + 1));
    }
    return out;
}

int chooseServer(const std::vector<std::optional<nlohmann::json>>& statuses,
                 const std::string& wanted) {
    const std::string medium = wanted.empty() ? "CD-R" : wanted;
    int best = -1;
    double bestLoad = 0;
    for (size_t i = 0; i < statuses.size(); ++i) {
        if (!statuses[i])
            continue;
        const nlohmann::json& status = *statuses[i];
        int capable = 0, busy = 0;
        bool free = false;
        for (const auto& writer : status.value("writers", nlohmann::json::array())) {
            if (!writes(writer, medium))
                continue;
            ++capable;
            if (writer.value("stateCode", 0) == 0)
                free = true;
            else
                ++busy;
        }
        // A server without a writer for the medium is passed over, which also keeps the division
        // below from having a zero divisor. If this holds for all of them, the result is -1.
        if (capable == 0)
            continue;
        if (free)
            return static_cast<int>(i);
        int sessions = 0;
        if (status.contains("projects") && status["projects"]["open"].is_number())
            sessions = status["projects"]["open"].get<int>();
        // No writer is free here, so busy equals capable: 2 writers and 3 sessions give 2.5 and
        // lose to 1 writer and 1 session at 2.0. On a tie the earlier server stays.
        const double load = static_cast<double>(busy + sessions) / capable;
        if (best < 0 || load < bestLoad) {
            best = static_cast<int>(i);
            bestLoad = load;
        }
    }
    return best;
}
