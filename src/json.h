// The one value type of the daemon: JSON with object keys kept in the order
// they were written. A JSON number keeps its kind: written without fraction or
// exponent it is an integer, otherwise floating-point.
#pragma once

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
