#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zyr::updater {

// Runs the mode chosen by arguments (argument 0 is the program) for the updater at
// executable; returns the exit code. Failures show an error message, except in the workers.
int runUpdater(const std::vector<std::wstring>& arguments, const std::filesystem::path& executable);

} // namespace zyr::updater
