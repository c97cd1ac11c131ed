// The append-only event log: one JSON object per line. Lines are written by
// a thread of their own, so a slow or full disk never holds up the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace camplatform {

// Every line has an id: its number in the file, from 1 for the first line,
// stable across restarts (the lines already there are counted when a path is
// first written in a run).

// Queues one line for the file at path (created with its folder as needed).
// Never blocks on the disk; when the queue is full the line is dropped and
// that is logged. Returns the line's id; 0 when it was dropped.
std::uint64_t event_log_append(const std::string& path, const std::string& line);

// The id the next line appended to path will have.
std::uint64_t event_log_next_id(const std::string& path);

struct EventLogLine {
  std::uint64_t id = 0;
  std::string text;
};

// Lines of the file written so far, newest first: at most limit lines with
// ids below before (0: from the newest). more tells whether older lines
// exist. Only whole lines are read; a file that cannot be read gives none.
std::vector<EventLogLine> event_log_read(const std::string& path, std::uint64_t before, std::size_t limit,
                                         bool& more);
// Lines with ids above after, oldest first, at most limit of them; false
// when more than limit lines follow after (or after is past the end).
bool event_log_read_after(const std::string& path, std::uint64_t after, std::size_t limit,
                          std::vector<EventLogLine>& out);

// Waits until every queued line has been written or given up on, at most
// timeout_ms. True when the queue is empty.
bool event_log_flush(int timeout_ms);

}  // namespace camplatform
