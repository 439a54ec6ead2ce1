/*
 * Points descriptor 2 at a temporary file until the first stop(), then restores it and reads the
 * file into captured_. Both text() and lines() stop the capture first, so what is logged after
 * either call is not captured. lines() parses that text afresh on each call.
 */
#include "log_capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

namespace ostrel_test {

LogCapture::LogCapture() {
    char tmpl[] = "/tmp/ostrel_log_XXXXXX";
    file_fd_ = mkstemp(tmpl);
    path_ = tmpl;
    // Text buffered before this point must reach the old descriptor, not the capture.
    fflush(stderr);
    saved_fd_ = dup(2);
    dup2(file_fd_, 2);
}

LogCapture::~LogCapture() {
    stop();
    unlink(path_.c_str());
}

void LogCapture::stop() {
    if (stopped_) return;
    stopped_ = true;
    fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    lseek(file_fd_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_fd_, buf, sizeof buf)) > 0) captured_.append(buf, static_cast<size_t>(n));
    close(file_fd_);
}

std::string LogCapture::text() {
    stop();
    return captured_;
}

// The host liblog prints one line per call on standard error:
//   "<tag> <P> <MM-DD> <HH:MM:SS> <pid> <tid> <message>"
// with P the priority letter (E for error).
std::vector<LogLine> LogCapture::lines() {
    stop();
    std::vector<LogLine> out;
    std::istringstream in(captured_);
    std::string line;
    // The index is the priority: E is at 6.
    static const char kPrio[] = "??VDIWEF";
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream f(line);
        std::string tag, prio, date, time, pid, tid;
        // A line with fewer than six fields keeps priority 0 and its whole text as message.
        LogLine l{0, "", line};
        if (f >> tag >> prio >> date >> time >> pid >> tid) {
            for (int i = 2; i < 8; ++i)
                if (prio.size() == 1 && prio[0] == kPrio[i]) l.priority = i;
            std::string rest;
            std::getline(f, rest);
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            l.tag = tag;
            l.message = rest;
        }
        out.push_back(l);
    }
    return out;
}

}  // namespace ostrel_test
