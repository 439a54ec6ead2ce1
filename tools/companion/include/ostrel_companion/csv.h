// A small CSV writer (to a file through AtomicFile, in place to a device or
// FIFO, or to standard output).
#pragma once

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace ostrel_companion {

class AtomicFile;

class CsvWriter {
public:
    // path "-" (or a name of the file standard output is open on) writes to
    // standard output; a device or FIFO is written in place; otherwise a
    // temporary file that finish() renames into place.
    CsvWriter(const std::string &path, const std::vector<std::string> &columns);
    ~CsvWriter();
    CsvWriter(const CsvWriter &) = delete;
    CsvWriter &operator=(const CsvWriter &) = delete;

    // One row: integers are written exactly, doubles with 6 significant
    // digits; an empty cell is written for a missing value.
    struct Cell {
        Cell(long long v) : kind(Int), i(v) {}
        Cell(int v) : kind(Int), i(v) {}
        Cell(unsigned v) : kind(Int), i(v) {}
        Cell(long v) : kind(Int), i(v) {}
        Cell(double v) : kind(Real), d(v) {}
        Cell(const char *s) : kind(Text), text(s) {}
        Cell(std::string s) : kind(Text), text(std::move(s)) {}
        static Cell empty() { return Cell(""); }
        enum Kind { Int, Real, Text } kind;
        long long i = 0;
        double d = 0;
        std::string text;
    };
    void row(const std::vector<Cell> &cells);
    // Flushes and closes the file, throwing Error when any write failed
    // (a full disk shows here); the temporary is not renamed yet.
    void close();
    // close(), then the rename into place.
    void finish();
    // For commit_all() over every output of a run, after close().
    AtomicFile &file() { return *file_; }

private:
    bool standard_stream() const { return out_ == stdout || out_ == stderr; }
    std::unique_ptr<AtomicFile> file_;
    FILE *out_ = nullptr;
    size_t columns_ = 0;
};

}  // namespace ostrel_companion
