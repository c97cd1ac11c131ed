// The application's metrics, served by the platform's web server at
// /metrics (platform/http/cam_metrics.h) after the platform's own; each is
// described once, in the table of cycle_metrics.cpp.
#pragma once

#include "app/analysis_cycle.h"

// Registers the metrics (before the web server serves). Again: nothing.
void cycle_metrics_register();
// After every cycle: complete holds its stage times, or is null when the
// cycle stopped early. Nothing while the metrics are not registered.
void cycle_metrics_report(const CycleStageTimes* complete, int status_code);
// Takes them off /metrics.
void cycle_metrics_unregister();
