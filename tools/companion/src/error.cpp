/*
 * Puts the path, and for a single line its number, before a message, as in "log.csv:12: text".
 */
#include "ostrel_companion/error.h"

namespace ostrel_companion {

std::string file_message(const std::string &path, const std::string &what) { return path + ": " + what; }

std::string line_message(const std::string &path, size_t line, const std::string &what) {
    return path + ":" + std::to_string(line) + ": " + what;
}

}  // namespace ostrel_companion
