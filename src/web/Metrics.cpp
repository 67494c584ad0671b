/*
 * Builds the metrics answer as one string, family by family: a family() call writes the head and
 * the sample() calls after it add the values, which must stay together in the exposition format.
 * The figures come from the configuration passed in, the runtime objects, the writers' status
 * entries and the job counters. They are read one after another without a common lock, so two of
 * them may differ by what happened in between.
 */
#include "web/Metrics.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Version.h"
#include "protocol/Connection.h"
#include "protocol/JobCounters.h"
#include "protocol/LiveSessions.h"
#include "protocol/RuntimeObjects.h"
#include "protocol/Store.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterStatus.h"

namespace {

// The writer states as label values, in the order of their codes.
const char* const kStateNames[] = {"free",    "reserved", "blanking",  "creating_image",
                                   "writing", "fixating", "verifying", "reading"};

class Exposition {
public:
    // The HELP and TYPE lines that open a metric family.
    void family(const std::string& name, const char* type, const char* help) {
        // The help text goes in as it is, so it must hold neither a line feed nor a backslash.
        text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // `labels` comes ready made, pairs joined by commas and without braces: name "x", value 3 and
    // labels a="b" give x{a="b"} 3, and empty labels give x 3.
    void sample(const std::string& name, long long value, const std::string& labels = "") {
        text +=
            name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
    }
    std::string text;
};

// Only the value is escaped; the name must already be a valid label name.
std::string label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + Metrics::labelValue(value) + "\"";
}

}  // namespace

std::string Metrics::labelValue(const std::string& text) {
    std::string out;
    // One pass over the input, so that a backslash added for a quote is not escaped again: a"b
    // becomes a\"b.
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string Metrics::exposition(const Config& config) {
    Exposition out;
    const std::string p = "dravnel_";

    out.family(p + "build_info", "gauge", "The running daemon's version; the value is always 1.");
    // The edition label starts at the second character of kEdition.
    out.sample(p + "build_info", 1,
               label("version", version::kNumber) + "," + label("edition", version::kEdition + 1));

    out.family(p + "configuration_error", "gauge",
               "1 while the configuration has an error and clients are refused, else 0.");
    out.sample(p + "configuration_error", config.errorLevel.load() > 99 ? 1 : 0);

    out.family(p + "connections_open", "gauge", "Live protocol connections.");
    out.sample(p + "connections_open", LiveSessions::count());
    out.family(p + "connections_limit", "gauge", "The most protocol connections served at once.");
    out.sample(p + "connections_limit", config.active().maxOpenConnections());

    // The store may be null. Its usage then reads 0 and its limit comes from the configuration, so
    // that the families are there in either case. The pointer is held to the end, which keeps the
    // store alive meanwhile.
    std::shared_ptr<Store> store = RuntimeObjects::store();
    out.family(p + "sessions_open", "gauge", "Sessions open in the spool store.");
    out.sample(p + "sessions_open", store ? store->openSessions() : 0);
    out.family(p + "sessions_limit", "gauge", "The most sessions open in the spool store at once.");
    out.sample(p + "sessions_limit", config.active().maxOpenSessions());

    out.family(p + "spool_used_bytes", "gauge", "Space the spool store uses.");
    out.sample(p + "spool_used_bytes", store ? store->spoolSizeKB() * 1024 : 0);
    out.family(p + "spool_limit_bytes", "gauge", "Space the spool store may use.");
    // The cast comes before the shift because the byte count can outgrow an int: 4096 MB is
    // 4294967296 bytes.
    out.sample(p + "spool_limit_bytes",
               store ? store->maxSizeKB() * 1024
                     : static_cast<long long>(config.active().maxMBytesInSpoolDir()) << 20);

    // Both loops over the writers index the status entries or the configured writers, so the
    // smaller count bounds them.
    const int writers = std::min(config.writers.count, WriterStatus::kEntries);
    long long byState[std::size(kStateNames)] = {};
    for (int i = 0; i < writers; ++i) {
        // Loaded once, so that the value checked is the value used as index. A code without a name
        // is counted nowhere, and the states may then add up to less than the number of writers.
        const int state = WriterStatus::at(i).state.load();
        if (state >= 0 && state < static_cast<int>(std::size(kStateNames)))
            ++byState[state];
    }
    out.family(p + "writers", "gauge", "Writers in each state.");
    // States without a writer are written as 0, so that no series comes and goes.
    for (size_t state = 0; state < std::size(kStateNames); ++state)
        out.sample(p + "writers", byState[state], label("state", kStateNames[state]));

    std::vector<int> lengths;
    if (std::shared_ptr<WriterQueues> queues = RuntimeObjects::writerQueues())
        lengths = queues->queueLengths();
    out.family(p + "writer_queue_length", "gauge", "Jobs waiting for each writer.");
    // Without queues `lengths` is empty and each writer gets 0. The writer label counts from 1, as
    // on the status page.
    for (int i = 0; i < writers; ++i)
        out.sample(p + "writer_queue_length",
                   i < static_cast<int>(lengths.size()) ? lengths[static_cast<size_t>(i)] : 0,
                   label("writer", std::to_string(i + 1)) + "," +
                       label("name", config.writers[i].name.str()));

    const JobCounters& jobs = JobCounters::instance();
    out.family(p + "jobs_finished_total", "counter",
               "Recording jobs finished since start, by kind, medium and result.");
    // Each combination gets a sample even at 0, so that a rise from 0 to 1 is visible to the
    // monitoring system.
    for (size_t kind = 0; kind < JobCounters::kKinds; ++kind)
        for (size_t medium = 0; medium < JobCounters::kMedia; ++medium)
            for (bool ok : {true, false}) {
                const auto k = static_cast<JobCounters::Kind>(kind);
                const auto m = static_cast<JobCounters::Medium>(medium);
                out.sample(p + "jobs_finished_total", jobs.jobs(k, m, ok),
                           label("kind", JobCounters::kindName(k)) + "," +
                               label("medium", JobCounters::mediumName(m)) + "," +
                               label("result", ok ? "success" : "failure"));
            }
    out.family(p + "written_bytes_total", "counter",
               "Bytes on the discs of the successful jobs since start.");
    out.sample(p + "written_bytes_total", jobs.bytesWritten());
    return out.text;
}
