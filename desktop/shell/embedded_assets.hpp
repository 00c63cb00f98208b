#pragma once
// The web interface's build output, compressed into the executable (the
// table is generated at build time).
#include <span>

#include "platform/webview/assets.hpp"

namespace halvorstine::shell {
std::span<const webview::EmbeddedAsset> embedded_assets();
}
