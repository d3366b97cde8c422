#include "src/globals.h"

std::string g_modelName;
const std::string g_tensorRedirect = "TensorRedirect";
