/*
 * Holds a job's reported state behind one lock per record, and the process-wide list of records
 * behind another. Writers change the state in small locked steps and view() copies it whole, so a
 * reader never sees half an update. The first finish() fixes the outcome. Records are shared: one
 * dropped from the list lives on, with its image file, while somebody still holds it.
 */
#include "protocol/JobRecord.h"

#include <unistd.h>

#include <algorithm>
#include <deque>

JobRecord::JobRecord(int id, std::string user, std::string kind)
    : number(id), owner(std::move(user)) {
    state.id = id;
    state.user = owner;
    state.kind = std::move(kind);
    state.stage = kQueued;
    state.started = time(nullptr);
}

JobRecord::~JobRecord() {
    if (!state.imageFile.empty())
        unlink(state.imageFile.c_str());
}

JobRecord::View JobRecord::view() const {
    std::lock_guard<std::mutex> guard(lock);
    View copy = state;
    // The cancel flag is an atomic outside state, so requestCancel() needs no lock; the field in
    // state stays false and is filled in only for the copy.
    copy.cancelRequested = cancelWanted.load();
    return copy;
}

void JobRecord::setStage(const std::string& stage) {
    std::lock_guard<std::mutex> guard(lock);
    // A late report must not replace the final stage.
    if (state.finished)
        return;
    // Repeating the current stage keeps its percentage.
    if (state.stage != stage) {
        state.stage = stage;
        state.percent = 0;
    }
}

void JobRecord::setRank(int rank) {
    std::lock_guard<std::mutex> guard(lock);
    state.rank = rank;
}

void JobRecord::setWriter(int shownNumber) {
    std::lock_guard<std::mutex> guard(lock);
    state.writer = shownNumber;
}

void JobRecord::setProgress(int percent, int speed, int fifo) {
    std::lock_guard<std::mutex> guard(lock);
    state.percent = std::clamp(percent, 0, 100);
    // A negative speed or fifo keeps the last value.
    if (speed >= 0)
        state.speed = speed;
    if (fifo >= 0)
        state.fifo = std::min(fifo, 100);
}

void JobRecord::copyFinished() {
    std::lock_guard<std::mutex> guard(lock);
    ++state.copy;
}

void JobRecord::addMessage(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    state.messages.push_back(text);
    if (state.messages.size() > kMessagesKept)
        state.messages.erase(state.messages.begin());
}

void JobRecord::setImageFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock);
    state.imageFile = path;
}

void JobRecord::finish(bool ok, const std::string& result) {
    std::lock_guard<std::mutex> guard(lock);
    if (state.finished)
        return;
    state.finished = true;
    state.ok = ok;
    state.result = result;
    // A cancel shows only when the job failed; one that succeeded anyway is done.
    state.stage = ok ? kDone : cancelWanted.load() ? kCancelled : kFailed;
    if (ok)
        state.percent = 100;
    state.ended = time(nullptr);
}

bool JobRecord::finished() const {
    std::lock_guard<std::mutex> guard(lock);
    return state.finished;
}

namespace {

std::mutex registryLock;  // a leaf lock
std::deque<std::shared_ptr<JobRecord>> registry;
int nextJob = 1;

}  // namespace

std::shared_ptr<JobRecord> JobRecords::create(const std::string& user, const std::string& kind) {
    std::lock_guard<std::mutex> guard(registryLock);
    auto record = std::make_shared<JobRecord>(nextJob++, user, kind);
    registry.push_back(record);
    while (registry.size() > kKept) {
        // Unfinished jobs are passed over, so the list can exceed kKept: with 201 records, the
        // first still running and the second finished, the second goes. finished() takes the
        // record's lock under registryLock, so code holding a record's lock must not call in here.
        auto old = std::find_if(registry.begin(), registry.end(),
                                [](const auto& kept) { return kept->finished(); });
        if (old == registry.end())
            break;
        registry.erase(old);
    }
    return record;
}

std::shared_ptr<JobRecord> JobRecords::find(int id) {
    std::lock_guard<std::mutex> guard(registryLock);
    for (const auto& record : registry)
        if (record->id() == id)
            return record;
    return nullptr;
}

std::vector<std::shared_ptr<JobRecord>> JobRecords::of(const std::string& user) {
    std::lock_guard<std::mutex> guard(registryLock);
    std::vector<std::shared_ptr<JobRecord>> found;
    for (const auto& record : registry)
        if (user.empty() || record->user() == user)
            found.push_back(record);
    return found;
}

void JobRecords::clear() {
    std::lock_guard<std::mutex> guard(registryLock);
    registry.clear();
}
