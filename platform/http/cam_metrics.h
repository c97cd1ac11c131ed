/* Metrics: the application's measurements, served by the platform's web
 * server at /metrics in the Prometheus text format, after the platform's
 * own (video source, broker connection).
 *
 * The application describes each metric once (name, type, help text, an
 * optional label, a histogram's buckets) and sets its values from its main
 * loop; the server reads them on its own thread. Names start with
 * "ostrel_"; a counter's name ends in "_total". */
#pragma once
#include <glib.h>

G_BEGIN_DECLS

typedef enum {
  CAM_METRIC_COUNTER,   /* grows: cam_metric_add */
  CAM_METRIC_GAUGE,     /* a value now: cam_metric_set */
  CAM_METRIC_HISTOGRAM, /* observations in buckets: cam_metric_observe */
} CamMetricType;

typedef struct {
  const gchar *name;
  CamMetricType type;
  const gchar *help;
  const gchar *label;      /* the name of its one label, or NULL */
  const gdouble *buckets;  /* a histogram's upper bounds, increasing */
  guint n_buckets;
} CamMetricInfo;

typedef struct _CamMetric CamMetric;

/* Registers a metric (info is copied). NULL, logged, for a name or label
 * the format does not allow, a name registered already, or a histogram
 * without increasing buckets. */
CamMetric *cam_metric_new(const CamMetricInfo *info);
/* label_value: the value of the metric's label (NULL for one without).
 * Calls on NULL or of the wrong type are ignored. */
void cam_metric_set(CamMetric *metric, const gchar *label_value, gdouble value);
void cam_metric_add(CamMetric *metric, const gchar *label_value, gdouble amount);
void cam_metric_observe(CamMetric *metric, const gchar *label_value, gdouble value);
/* Removes the metric from /metrics. NULL is ignored. */
void cam_metric_free(CamMetric *metric);

G_END_DECLS
