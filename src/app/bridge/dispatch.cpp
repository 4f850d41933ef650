#include "app/bridge/dispatch.h"
namespace kelmi::app {
bool invoke_dispatch(webview::Invocation&) { return false; }
}
