// The application's HTTP control endpoint: one handler, the request's
// "action" parameter names what is wanted (status queries, the settings
// document, a full set of settings, the single switches, the calibration
// aids, developer mode). The actions that change anything are taken on POST
// only (405 with "Allow: POST" on another method); the queries on GET and
// POST. Replies are written in the gateway style: header lines, an empty
// line, then the body.
#pragma once

#include <gio/gio.h>
#include <glib.h>

void request_handler(const gchar* ip_Path, const gchar* ip_Method, const gchar* ip_Query, GHashTable* ip_Params,
                     GOutputStream* op_output_stream, gpointer i_user_data);
