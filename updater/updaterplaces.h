#pragma once

#include "update/core/updateplaces.h"

// The machine-wide places live with the update core, which the update client shares.
namespace zyr::updater {

using update::programFilesDir;
using update::elevationHelper;
using update::isElevated;
using update::temporaryDirectory;

} // namespace zyr::updater
