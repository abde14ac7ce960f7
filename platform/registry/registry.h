#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// A file-backed registry in place of the Windows one. A key such as
// "SOFTWARE\Vendor\Product" is the file "SOFTWARE/Vendor/Product.key" under the root of its
// hive; its subkeys live in the folder beside it. A key file holds one value per line:
// name, type and value separated by TABs, with backslash escapes (\\ \t \n \r \0) in the
// name and value. Types are "REG_SZ" (UTF-8 text) and "REG_DWORD" (decimal). Key names
// compare case-sensitively. Files are replaced atomically on every change.
namespace zyr::platform::registry {

enum class Hive {
    LocalMachine, // the build's machine-wide root
    CurrentUser,  // $XDG_CONFIG_HOME/ZYRRacing/registry, or ~/.config/ZYRRacing/registry
};

enum class ValueType { String, Dword };

struct Value {
    ValueType type = ValueType::String;
    std::wstring text;        // String
    std::uint32_t dword = 0;  // Dword
};

// Root folder of a hive; empty when the per-user root cannot be found (no HOME).
// Testing builds honour ZYR_TEST_MACHINE_REGISTRY_ROOT for the machine-wide root.
std::filesystem::path hiveRoot(Hive hive);

// The key's file; empty when the key name is malformed (an empty, "." or ".." component,
// or a '/' or NUL in a component).
std::filesystem::path keyFile(Hive hive, std::wstring_view key);

bool keyExists(Hive hive, std::wstring_view key);

// Creates the key (and the folders above it) unless it exists. False on failure.
bool createKey(Hive hive, std::wstring_view key);

// Empty when the key or the value is missing, or the key file is unreadable or malformed.
std::optional<Value> queryValue(Hive hive, std::wstring_view key, std::wstring_view name);

// Sets a value of an existing key; false when the key is missing or cannot be written.
bool setValue(Hive hive, std::wstring_view key, std::wstring_view name, const Value& value);

} // namespace zyr::platform::registry
