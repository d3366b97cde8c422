/*
 * Defines the strings shared by the profiling analysis and summary reader.
 */
#include "src/globals.h"

#include "src/input_rules.h"

std::string g_modelName;
const std::string g_tensorRedirect = vemra::rules::kRedirectOpType;
