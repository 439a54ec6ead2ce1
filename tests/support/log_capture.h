// Captures what the library writes through the real Android log call.
//
// Debian's host liblog writes each line to standard error; LogCapture
// redirects file descriptor 2 into a temporary file for its lifetime and
// parses the lines back into (priority, tag, message) records.
#pragma once

#include <string>
#include <vector>

namespace ostrel_test {

struct LogLine {
    int priority;  // 6 for error
    std::string tag;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Stops capturing (idempotent) and returns every line logged so far.
    std::vector<LogLine> lines();
    // Raw text captured so far.
    std::string text();

private:
    void stop();
    int saved_fd_ = -1;
    int file_fd_ = -1;
    std::string path_;
    std::string captured_;
    bool stopped_ = false;
};

}  // namespace ostrel_test
