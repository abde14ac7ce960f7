#pragma once

#include <filesystem>
#include <string>

// Machine-wide places fixed when the suite is built. Testing builds let the environment
// move them (ZYR_TEST_PROGRAM_FILES, ZYR_TEST_ELEVATION_HELPER, ZYR_TEST_UNELEVATED); a
// release build honours no override.
namespace zyr::update {

std::filesystem::path programFilesDir();
std::filesystem::path elevationHelper();
// Effective user id 0.
bool isElevated();
// $TMPDIR, or /tmp.
std::filesystem::path temporaryDirectory();

} // namespace zyr::update
