/* Event service: applications declare named conditions (events) once and
 * then send their changes. Every sent event reaches
 *   - the MQTT broker named in the device profile (retained, QoS 1),
 *   - the subscribers of the platform's HTTP server (server-sent events),
 *   - the append-only event log "events.jsonl" in the state directory.
 * Sending never waits for any of them: a broker that is down or a full disk
 * is logged by the platform and does not fail or slow the send.
 *
 * A declaration is a key/value set. Keys named "topic0", "topic1", ... form
 * the event's topic; the keys marked as data carry its state (for example a
 * boolean "active"). An event instance sent later holds new values for some
 * of the declaration's keys.
 *
 * MQTT layout, under the profile's topic_prefix and camera_id, P = prefix/id
 * (docs/ward.md is the contract for the stations):
 *   P/event/<topic0>/<topic1>/<topic2>...  one retained QoS 1 message per
 *       declared event holding its current state as JSON:
 *       {"event": "Fall Detected", "key": "FallDetected", "active": true,
 *        "time": "2026-12-18T12:45:42.123456Z", "declaration": 2,
 *        "topic": "AppPlatform/OstrelApplication/FallDetected",
 *        "data": {"active": true}}
 *       "event" is the value nice name of the last topic key (the topic
 *       value itself when there is none), "key" is the last topic value,
 *       "active" is the first boolean data key, "time" is the event's time
 *       stamp in UTC and "data" holds every data key. The declared state is
 *       published at declaration; after every (re)connection the current
 *       state of every declared event is published again. Undeclaring
 *       removes the retained message (empty payload).
 *   P/status  "online" (retained) while connected; "offline" when the
 *       platform disconnects or, as the broker's will, when it vanishes.
 *   P/info  retained JSON: room, product name, version, the status that the
 *       application reports (cam_event_report_status), its cycle time and
 *       which alarms it can raise (cam_event_report_armed); at every
 *       connection and every 10 s while the application reports cycles
 *       (none when no cycle was reported for 10 s).
 *   P/snapshot  retained JPEG, about 480 pixels wide: the anonymized
 *       picture of the overlay service after each alarm start (an event
 *       turning active); none when there is no anonymized picture.
 * With MQTT 5 the will waits the profile's will_delay_s and the snapshot
 * expires after snapshot_expiry_s; with home_assistant_discovery the
 * camera's Home Assistant discovery configs are published too
 * (docs/ward.md).
 * Topic values are used with '/', '+' and '#' replaced by '_'.
 * State changes made while the broker is unreachable are kept (up to 1000)
 * and published in order once it is back, followed by the current states.
 *
 * All calls are made from the thread that runs the GLib main loop. */
#pragma once
#include <glib.h>

G_BEGIN_DECLS

typedef struct _CamEventHandler CamEventHandler;
typedef struct _CamEventKeyValueSet CamEventKeyValueSet;
typedef struct _CamEvent CamEvent;

#define CAM_EVENT_ERROR (cam_event_error_quark())
GQuark cam_event_error_quark(void);

typedef enum {
  CAM_EVENT_INVALID_ERROR = 1,   /* a missing or malformed argument */
  CAM_EVENT_NOT_FOUND_ERROR = 2, /* no such key, or no such declaration */
  CAM_EVENT_SEND_ERROR = 3       /* the event could not be sent */
} CamEventError;

typedef enum {
  CAM_VALUE_TYPE_INT = 0,    /* value points to a gint */
  CAM_VALUE_TYPE_BOOL = 1,   /* value points to a gboolean (0 or 1) */
  CAM_VALUE_TYPE_DOUBLE = 2, /* value points to a gdouble */
  CAM_VALUE_TYPE_STRING = 3  /* value is a NUL-terminated UTF-8 text */
} CamEventValueType;

/* Called once a declaration has been completed by the service. */
typedef void (*CamDeclarationCompleteCallback)(guint declaration, gpointer user_data);

/* ---- key/value sets ---- */

CamEventKeyValueSet *cam_event_key_value_set_new(void);
void cam_event_key_value_set_free(CamEventKeyValueSet *key_value_set);

/* Adds one key (name_space may be NULL); a key that is in the set already
 * (same name and name space) gets the new type and value. */
gboolean cam_event_key_value_set_add_key_value(CamEventKeyValueSet *key_value_set, const gchar *key,
                                               const gchar *name_space, gconstpointer value,
                                               CamEventValueType value_type, GError **error);

/* Adds several keys: groups of (const gchar *key, const gchar *name_space,
 * gconstpointer value, CamEventValueType value_type), ended by a NULL key.
 * Either every key is added or, on error, none. */
gboolean cam_event_key_value_set_add_key_values(CamEventKeyValueSet *key_value_set, GError **error, ...)
    G_GNUC_NULL_TERMINATED;

/* Marks a key of the set as the event's data (its state). */
gboolean cam_event_key_value_set_mark_as_data(CamEventKeyValueSet *key_value_set, const gchar *key,
                                              const gchar *name_space, GError **error);

/* Human-readable names of a key and of its value (either may be NULL). */
gboolean cam_event_key_value_set_add_nice_names(CamEventKeyValueSet *key_value_set, const gchar *key,
                                                const gchar *name_space, const gchar *key_nice_name,
                                                const gchar *value_nice_name, GError **error);

/* ---- events ---- */

/* An event instance: a copy of the key/value set and a time stamp. A NULL
 * time stamp means now, by the platform clock (cam_clock_realtime_us). */
CamEvent *cam_event_new2(const CamEventKeyValueSet *key_value_set, GDateTime *time_stamp);
void cam_event_free(CamEvent *event);

/* ---- handlers ---- */

/* A handler owns the declarations made through it. Never NULL. */
CamEventHandler *cam_event_handler_new(void);
/* Undeclares what is still declared through the handler and frees it. */
void cam_event_handler_free(CamEventHandler *event_handler);

/* Declares an event; *declaration receives its identifier (never 0). A
 * stateful event (stateless FALSE) keeps its data values as its state;
 * callback, when given, is called from the main loop once the declaration
 * is complete. */
gboolean cam_event_handler_declare(CamEventHandler *event_handler, const CamEventKeyValueSet *key_value_set,
                                   gboolean stateless, guint *declaration,
                                   CamDeclarationCompleteCallback callback, gpointer user_data,
                                   GError **error);

gboolean cam_event_handler_undeclare(CamEventHandler *event_handler, guint declaration, GError **error);

/* Sends one instance of a declared event. Fails (nothing is delivered) when
 * the declaration is not one of this handler's, or when the event holds a
 * key the declaration does not have or a value of another type. */
gboolean cam_event_handler_send_event(CamEventHandler *event_handler, guint declaration, CamEvent *event,
                                      GError **error);

/* ---- the application's state ---- */

/* Reports the application's status code, its text and the duration of the
 * last analysis cycle in milliseconds, for the camera's "info" message on
 * the broker. Cheap; may be called every cycle. */
void cam_event_report_status(gint code, const gchar* text, gint cycle_ms);

/* Reports which alarms the application can raise now (its detections
 * switched on and everything they need agreed to), for the "armed" member
 * of the camera's "info" message. Cheap; may be called every cycle. */
void cam_event_report_armed(gboolean fall, gboolean out_of_bed);

G_END_DECLS
