#include "recording/ProgressHint.h"

#include "protocol/Connection.h"
#include "protocol/WriterStatus.h"

void ProgressHint::send(Connection& server, double percent, Form form, WriterStatus* entry) {
    if (form == Form::Whole)
        server.sendLinef("HINT", "%s %d", "percentDone", static_cast<int>(percent));
    else
        server.sendLinef("HINT", "%s %f", "percentDone", percent);
    if (entry)
        entry->percentDone = static_cast<int>(percent);
}
