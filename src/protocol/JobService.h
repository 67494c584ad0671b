// Jobs that no protocol connection runs: those started from the browser.
// They use the same store, queues and job flow as a protocol session; the
// connection's place is taken by the job's record (JobRecord), which the
// browser polls, and the job runs on a thread of its own, on after the
// browser has gone.
//
// The recording layer installs the starter at start-up (it builds the job
// with the edition's tools and policy); without one, start refuses.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "protocol/JobRecord.h"
#include "protocol/Options.h"

class Session;

struct JobRequest {
    enum class Kind { kBurn, kImage };
    Kind kind = Kind::kBurn;
    std::string user;
    std::string peerAddress;
    // The session to burn (or to make an image of); the job closes it.
    std::unique_ptr<Session> session;
    Options options;
};

class JobService {
public:
    // A new, empty spool session `name` of `user` (an old one of that name
    // goes), opened for uploads from `peerAddress`. Never waits: "too many
    // open sessions" while maxOpenSessions are open; "No spool available."
    // without a store.
    static std::unique_ptr<Session> openSession(const std::string& user,
                                                const std::string& peerAddress,
                                                const std::string& name);
    // Checks and starts the job on a thread of its own and returns its
    // record at once; the job takes the request's session. Raises the
    // refusal of a request that cannot start ("empty session", "No writer
    // available!", ...), which leaves the session in `request`.
    static std::shared_ptr<JobRecord> start(JobRequest& request);

    // What start runs: takes the request and the new record, returns once
    // the job runs (or raises its refusal).
    using Starter = std::function<void(JobRequest& request, std::shared_ptr<JobRecord> record)>;
    static void setStarter(Starter starter);
    // The number a job or session waits under in the queues, never one a
    // protocol connection has.
    static int nextKey();
};
