/*
 * Resolves the fixed machine places and elevation; the defaults come from ZYR_PROGRAM_FILES_DIR
 * and ZYR_ELEVATION_HELPER.
 */
#include "update/core/updateplaces.h"

#include <cstdlib>

#include <unistd.h>

namespace zyr::update {

namespace {

const char* testOverride([[maybe_unused]] const char* name)
{
#ifdef ZYR_TESTING_HOOKS
    // An unset or empty variable means no override.
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0')
        return value;
#endif
    return nullptr;
}

} // namespace

std::filesystem::path programFilesDir()
{
    if (const char* dir = testOverride("ZYR_TEST_PROGRAM_FILES"))
        return dir;
    return ZYR_PROGRAM_FILES_DIR;
}

std::filesystem::path elevationHelper()
{
    if (const char* helper = testOverride("ZYR_TEST_ELEVATION_HELPER"))
        return helper;
    return ZYR_ELEVATION_HELPER;
}

bool isElevated()
{
    // Any non-empty value forces the answer to unelevated.
    if (testOverride("ZYR_TEST_UNELEVATED") != nullptr)
        return false;
    return ::geteuid() == 0;
}

std::filesystem::path temporaryDirectory()
{
    const char* dir = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is used; a relative or empty one falls back to /tmp.
    if (dir != nullptr && dir[0] == '/')
        return dir;
    return "/tmp";
}

} // namespace zyr::update
