// Process-wide strings of the library. Internal: not exported.
#ifndef VEMRA_SRC_GLOBALS_H_
#define VEMRA_SRC_GLOBALS_H_

#include <string>

// Model name of the first task of the last VemraGradientFusionTune() call;
// empty until then. FileStreamRead() keeps the rows whose "graph_id" equals it.
extern std::string g_modelName;

// Op type of the tasks that delimit the gradients.
extern const std::string g_tensorRedirect;

#endif  // VEMRA_SRC_GLOBALS_H_
