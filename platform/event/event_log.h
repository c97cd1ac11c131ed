// The append-only event log: one JSON object per line. Lines are written by
// a thread of their own, so a slow or full disk never holds up the caller.
#pragma once

#include <string>

namespace camplatform {

// Queues one line for the file at path (created with its folder as needed).
// Never blocks on the disk; when the queue is full the line is dropped and
// that is logged.
void event_log_append(const std::string& path, const std::string& line);

// Waits until every queued line has been written or given up on, at most
// timeout_ms. True when the queue is empty.
bool event_log_flush(int timeout_ms);

}  // namespace camplatform
