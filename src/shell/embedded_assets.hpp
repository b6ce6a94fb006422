#pragma once

#include "app/assets.hpp"

namespace qmv::app {

// The built page, compressed into the executable.
const AssetTable& embedded_assets();

}  // namespace qmv::app
