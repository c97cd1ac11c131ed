// One analysis cycle: the newest frame through estimation, fusion,
// validation, detection processing, events and overlays, then the status.
#pragma once

// Runs one cycle. false after a complete cycle, true when it stopped early
// (EULA not accepted, or a model run failed).
bool do_one_analysis();

// The status of a complete cycle from the previous cycle's duration and the
// alarm events: 600 (slow) before 502 (out of bed) before 503 (fall) before 200.
int choose_cycle_status(int previousExecutionTime, int mainLoopTime, bool outOfBedStarted, bool fallStarted);

// Number of completed cycles.
int completed_cycles();
