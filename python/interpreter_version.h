#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zkpy {

// The module runs only under the interpreter version it was compiled for:
// the interpreter's version text must begin with `compiledFor` ("3.11") and
// the character after it must not be a digit, so "3.11", "3.11.2" and
// "3.11.0rc1" pass while "3.110" and "3.10.7" do not. Gives the text of the
// ImportError for a mismatch, and nothing for a match.
std::optional<std::string> interpreterVersionMismatch(std::string_view interpreter, std::string_view compiledFor);

}  // namespace zkpy
