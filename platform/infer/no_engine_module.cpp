// A loadable module without the engine modules' entry point, for the
// tests of how the service opens a module.
#include <gmodule.h>

extern "C" G_MODULE_EXPORT int ostrel_no_engine_here() { return 0; }
