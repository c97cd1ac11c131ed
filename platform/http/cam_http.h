/* HTTP support: the platform's web server routes the requests for the
 * application's control path (declared in the package manifest as
 * "controlPath") to one handler on the main loop.
 *
 * The handler writes its reply in the gateway style: header lines first
 * (for example "Content-Type: text/plain\r\n" and "Status: 200 OK\r\n"),
 * an empty line, then the body. A handler that writes nothing gives an
 * empty "200 OK". Every request needs a login; the server also serves the
 * package's web page, the overlay streams and the events, and /metrics
 * (cam_metrics.h), which takes a bearer token instead of the login. With a
 * certificate in the device profile it serves HTTPS, and plain HTTP only
 * redirects. */
#pragma once
#include <gio/gio.h>
#include <glib.h>

G_BEGIN_DECLS

typedef struct _CamHttpHandler CamHttpHandler;

/* path, method and query of the request; params holds the decoded
 * parameters of the query and of a form body by name (text values, owned by
 * the server); the reply is written to output_stream. */
typedef void (*CamHttpRequestFunc)(const gchar *path, const gchar *method, const gchar *query,
                                   GHashTable *params, GOutputStream *output_stream,
                                   gpointer user_data);

/* Starts the web server when it is not running and routes the control path
 * to handler. NULL (logged) when the server cannot start or a handler is
 * registered already. */
CamHttpHandler *cam_http_handler_new(CamHttpRequestFunc handler, gpointer user_data);

/* Removes the handler; the server stops with its last handler. NULL is
 * ignored. */
void cam_http_handler_free(CamHttpHandler *handler);

G_END_DECLS
