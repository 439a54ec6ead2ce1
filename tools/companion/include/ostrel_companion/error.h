// Errors of the companion library: one line naming the file (and line, for
// text logs) and what is wrong, ready to be printed as it stands.
#pragma once

#include <stdexcept>
#include <string>

namespace ostrel_companion {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string &message) : std::runtime_error(message) {}
};

// The command line itself asks for something that cannot be done (an option
// value out of its range, an output that names an input): found before any
// file is read, and reported as a usage error.
class UsageError : public Error {
public:
    explicit UsageError(const std::string &message) : Error(message) {}
};

// "path: what" and "path:line: what".
std::string file_message(const std::string &path, const std::string &what);
std::string line_message(const std::string &path, size_t line, const std::string &what);

}  // namespace ostrel_companion
