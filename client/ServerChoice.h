// Several servers given as "a,b,c": a job goes to the first server with a
// free writer for its medium, else to the one with the least work per
// writer (busy writers and open sessions), judged from each status page.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The index of the server to use; `statuses` holds each server's
// /status.json, or nothing when it could not be read. -1 when none answered.
int chooseServer(const std::vector<std::optional<nlohmann::json>>& statuses,
                 const std::string& medium);

// The comma-separated list split into its entries (blanks trimmed).
std::vector<std::string> serverList(const std::string& text);
