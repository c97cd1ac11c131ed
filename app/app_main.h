// The process: start-up in a fixed order, the main loop with its analysis
// timeout, and shut-down.
#pragma once

#include <glib.h>

// The whole process: start-up, main loop until SIGTERM, shut-down.
// 0 after a normal stop, -1 when start-up failed.
int ostrel_main();

// Start-up steps up to the main loop (log, status, signals, settings,
// estimators, overlays, events, floor model, tracker, areas). 0 or -1.
// Tools that drive the cycle themselves (replay, benchmark) call this and
// then do_one_analysis.
int ostrel_startup();
// Creates the loop, registers the HTTP handler and the analysis timeout,
// runs until SIGTERM, then releases the handler and closes the log. 0.
int ostrel_run_loop();
// Releases the long-lived objects in the reverse order of their creation.
void ostrel_shutdown();

void init_signals();
void handle_sigterm(int i_Signo);
void init_parameter_controller();
int init_ai();
void init_overlay_manager();
void init_event_manager();
bool init_3D();
gboolean thread_function(gpointer p_data);
