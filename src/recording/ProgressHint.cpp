/*
 * Sends a job's percent to its client, cutting fractions toward zero in the whole form and the
 * status entry: 99.9 becomes 99.
 */
#include "recording/ProgressHint.h"

#include "protocol/Connection.h"
#include "protocol/Job.h"
#include "protocol/WriterStatus.h"

void ProgressHint::send(Job& job, double percent, Form form, WriterStatus* entry) {
    if (form == Form::Whole)
        job.sendLinef("HINT", "%s %d", "percentDone", static_cast<int>(percent));
    else
        job.sendLinef("HINT", "%s %f", "percentDone", percent);
    if (entry)
        entry->percentDone = static_cast<int>(percent);
}
