#include "app/update/update.h"
namespace kelmi::app {
Reply kelmi_update_begin(UpdateDownload&, const std::string&, std::optional<std::uint64_t>) { return make_err("not built"); }
Reply kelmi_update_chunk(webview::Application&, UpdateDownload&, const std::string&) { return make_err("not built"); }
Reply kelmi_update_install(webview::Application&, UpdateDownload&) { return make_err("not built"); }
}  // namespace kelmi::app
