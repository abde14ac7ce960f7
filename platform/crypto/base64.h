#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zyr::platform::crypto {

// Strict Base64: the standard alphabet, a length that is a multiple of 4, at most two '='
// and only at the end, no white space, and pad bits that are zero, so every byte string has
// exactly one accepted encoding. An empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text);

} // namespace zyr::platform::crypto
