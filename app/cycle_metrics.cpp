/*
 * Turns the timing and result of the analysis cycles into metrics. A table describes each metric
 * and a parallel array holds the handles made from it, both indexed by one enum. Registration has
 * to come first, because a report without handles returns at once. Each report then records either
 * the stage times of a complete cycle or one more incomplete cycle, and refreshes the status and
 * event gauges in both cases. Unregistering frees the handles and nulls them, so registration can
 * be done again.
 */
#include "app/cycle_metrics.h"

#include "output/events/event_manager.h"
#include "output/events/event_names.h"
#include "platform/http/cam_metrics.h"

namespace {

// Upper bounds of the cycle histogram, in seconds: the cycle is due every
// 0.5 s, and one of 1.5 s or more is reported as too slow (status 600).
constexpr gdouble kCycleBuckets[] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.75, 1.0, 1.5, 2.0, 5.0};

// The order must match the rows of kMetrics, since each value indexes both that table and
// g_metrics. New entries go before kCount, which sizes the two arrays.
enum Metric { kCycle, kStages, kIncomplete, kStatus, kEvents, kCount };

const CamMetricInfo kMetrics[kCount] = {
    {"ostrel_cycle_duration_seconds", CAM_METRIC_HISTOGRAM, "Duration of each complete analysis cycle", nullptr,
     kCycleBuckets, G_N_ELEMENTS(kCycleBuckets)},
    {"ostrel_cycle_stage_seconds_total", CAM_METRIC_COUNTER,
     "Time spent in each stage of the complete cycles (divide its rate by that of "
     "ostrel_cycle_duration_seconds_count for the mean per cycle)",
     "stage", nullptr, 0},
    {"ostrel_cycles_incomplete_total", CAM_METRIC_COUNTER,
     "Cycles that stopped early (agreement not accepted, a model run failed)", nullptr, nullptr, 0},
    {"ostrel_status_code", CAM_METRIC_GAUGE,
     "The application's status after the last cycle (200 running, 502 out of bed, 503 fall, 600 too slow, "
     "401 a model run failed, 408 agreement not accepted)",
     nullptr, nullptr, 0},
    {"ostrel_event_active", CAM_METRIC_GAUGE, "1 while the event is active", "event", nullptr, 0},
};

// All null while unregistered; the first entry doubles as the "registered" flag.
CamMetric* g_metrics[kCount] = {};

// Stage times come in microseconds and the metrics are in seconds: 250000 becomes 0.25.
double seconds(int64_t us) { return static_cast<double>(us) / 1e6; }

}  // namespace

void cycle_metrics_register() {
  // A second round would overwrite the handles still in use, and nothing could free them
  // afterwards.
  if (g_metrics[0]) return;
  for (int i = 0; i < kCount; ++i) g_metrics[i] = cam_metric_new(&kMetrics[i]);
  // Starts the counter at zero, so it has a value before any cycle stops early.
  cam_metric_add(g_metrics[kIncomplete], nullptr, 0);
  for (const char* event : {kEventFall, kEventOutOfBed, kEventVideoInaccessible})
    cam_metric_set(g_metrics[kEvents], event, 0);
}

void cycle_metrics_report(const CycleStageTimes* complete, int status_code) {
  if (!g_metrics[0]) return;
  if (complete) {
    cam_metric_observe(g_metrics[kCycle], nullptr, seconds(complete->cycleUs));
    // The inference array is ordered 0, 180, 90, 270 degrees, not by rising angle, so the labels
    // must keep this pairing with the indices.
    const struct {
      const char* stage;
      int64_t us;
    } stages[] = {{"frame", complete->frameUs},
                  {"inference_0", complete->inferenceUs[0]},
                  {"inference_180", complete->inferenceUs[1]},
                  {"inference_90", complete->inferenceUs[2]},
                  {"inference_270", complete->inferenceUs[3]},
                  {"decode", complete->decodeUs},
                  {"fusion", complete->fusionUs},
                  {"validation", complete->validationUs},
                  {"analysis", complete->analysisUs},
                  {"rendering", complete->renderingUs}};
    for (const auto& s : stages) cam_metric_add(g_metrics[kStages], s.stage, seconds(s.us));
  } else {
    // An incomplete cycle adds nothing to the duration or the stages, which keeps both sums over
    // the same cycles.
    cam_metric_add(g_metrics[kIncomplete], nullptr, 1);
  }
  cam_metric_set(g_metrics[kStatus], nullptr, status_code);
  // Without an event manager every event reads 0.
  for (const char* event : {kEventFall, kEventOutOfBed, kEventVideoInaccessible})
    cam_metric_set(g_metrics[kEvents], event, g_EventManager && g_EventManager->isEventStarted(event) ? 1 : 0);
}

void cycle_metrics_unregister() {
  // Taken by reference so that the null lands in the array itself.
  for (CamMetric*& m : g_metrics) {
    cam_metric_free(m);
    m = nullptr;
  }
}
