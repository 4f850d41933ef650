#include "app/signin/flags.h"
namespace kelmi::app {
std::optional<int> run_signin_flags(const std::vector<std::string>&) { return std::nullopt; }
}
