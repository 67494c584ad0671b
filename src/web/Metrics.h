// The daemon's figures for a monitoring system: GET /metrics answers in the
// Prometheus text exposition format 0.0.4, every metric with its HELP and
// TYPE lines, names with the prefix dravnel_, counters ending in _total,
// sizes in bytes.
#pragma once

#include <string>

class Config;

class Metrics {
public:
    // The content type of the exposition format.
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // The whole exposition for the configuration snapshot `config`: live
    // connections and sessions, writers by state and their queues, the jobs
    // and bytes counted since start, the spool, the configuration error and
    // the build.
    static std::string exposition(const Config& config);
    // `text` as a label value: backslash, double quote and line feed escaped.
    static std::string labelValue(const std::string& text);
};
