/*
 * Writes a CSV table through an AtomicFile, or straight to standard output or error when the file
 * stands for one of them. The constructor opens the stream and sends the header through row(), so
 * data rows follow it in call order. finish() must come last: it closes the stream, which brings
 * out late write errors, and only then commits the file.
 */
#include "ostrel_companion/csv.h"

#include <cerrno>
#include <cstring>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/error.h"

namespace ostrel_companion {

CsvWriter::CsvWriter(const std::string &path, const std::vector<std::string> &columns)
    : file_(new AtomicFile(path)), columns_(columns.size()) {
    if (file_->stream_fd() >= 0) {
        out_ = file_->stream_fd() == 1 ? stdout : stderr;
    } else {
        out_ = std::fopen(file_->temp_path().c_str(), "w");
        if (!out_) throw Error(file_message(path, std::string("cannot write: ") + std::strerror(errno)));
    }
    std::vector<Cell> head;
    for (const auto &c : columns) head.emplace_back(c);
    row(head);
}

CsvWriter::~CsvWriter() {
    if (out_ && !standard_stream()) std::fclose(out_);
}

void CsvWriter::row(const std::vector<Cell> &cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) std::fputc(',', out_);
        const Cell &c = cells[i];
        switch (c.kind) {
        case Cell::Int:
            std::fprintf(out_, "%lld", c.i);
            break;
        case Cell::Real:
            std::fprintf(out_, "%.6g", c.d);
            break;
        case Cell::Text:
            std::fputs(c.text.c_str(), out_);
            break;
        }
    }
    // Fills a short row with empty fields: 2 cells in a table of 4 columns end in two more commas.
    // A longer row is not cut.
    for (size_t i = cells.size(); i < columns_; ++i) std::fputc(',', out_);
    std::fputc('\n', out_);
}

void CsvWriter::close() {
    if (!out_) return;
    int err = 0;
    // row() does not check its writes; ferror() reports here what failed there. EIO stands in when
    // errno holds nothing.
    if (std::fflush(out_) != 0 || std::ferror(out_)) err = errno ? errno : EIO;
    if (!standard_stream() && std::fclose(out_) != 0 && !err) err = errno ? errno : EIO;
    // Cleared before the throw, so that neither the destructor nor a second close() closes the
    // stream again.
    out_ = nullptr;
    if (err)
        throw Error(file_message(file_->destination(), std::string("cannot write: ") + std::strerror(err)));
}

void CsvWriter::finish() {
    close();
    file_->commit();
}

}  // namespace ostrel_companion
