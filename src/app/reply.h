#pragma once
// What a command body hands back to the dispatcher: a JSON value for the page, or a failure text.
#include <nlohmann/json.hpp>

#include <string>

#include "common/result.h"

namespace kelmi::app {
using Reply = Result<nlohmann::json, std::string>;
}
