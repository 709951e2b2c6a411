/*
 * Compares two version texts character by character, without parsing numbers.
 */
#include "interpreter_version.h"

namespace zkpy {

std::optional<std::string> interpreterVersionMismatch(std::string_view interpreter, std::string_view compiledFor) {
  // substr stops at the end of the text, so an interpreter text shorter than compiledFor compares
  // unequal.
  const bool prefixMatches = interpreter.substr(0, compiledFor.size()) == compiledFor;
  // The size test guards the index when both texts are equal.
  const bool digitFollows =
      interpreter.size() > compiledFor.size() && interpreter[compiledFor.size()] >= '0' &&
      interpreter[compiledFor.size()] <= '9';
  if (prefixMatches && !digitFollows) return std::nullopt;
  return "Python version mismatch: module was compiled for Python " + std::string(compiledFor) +
         ", but the interpreter version is incompatible: " + std::string(interpreter) + ".";
}

}  // namespace zkpy
