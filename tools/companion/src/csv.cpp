#include "ostrel_companion/csv.h"

#include <cerrno>
#include <cstring>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/error.h"

namespace ostrel_companion {

CsvWriter::CsvWriter(const std::string &path, const std::vector<std::string> &columns)
    : columns_(columns.size()) {
    if (path == "-") {
        out_ = stdout;
    } else {
        file_.reset(new AtomicFile(path));
        out_ = std::fopen(file_->temp_path().c_str(), "w");
        if (!out_) throw Error(file_message(path, std::string("cannot write: ") + std::strerror(errno)));
    }
    std::vector<Cell> head;
    for (const auto &c : columns) head.emplace_back(c);
    row(head);
}

CsvWriter::~CsvWriter() {
    if (file_ && out_) std::fclose(out_);
}

void CsvWriter::row(const std::vector<Cell> &cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) std::fputc(',', out_);
        const Cell &c = cells[i];
        switch (c.kind) {
        case Cell::Int: std::fprintf(out_, "%lld", c.i); break;
        case Cell::Real: std::fprintf(out_, "%.6g", c.d); break;
        case Cell::Text: std::fputs(c.text.c_str(), out_); break;
        }
    }
    for (size_t i = cells.size(); i < columns_; ++i) std::fputc(',', out_);
    std::fputc('\n', out_);
}

void CsvWriter::finish() {
    if (!file_) {
        std::fflush(out_);
        return;
    }
    if (!out_) return;
    bool ok = std::fflush(out_) == 0 && !std::ferror(out_);
    ok = std::fclose(out_) == 0 && ok;
    out_ = nullptr;
    if (!ok) throw Error(file_message(file_->destination(), "cannot write"));
    file_->commit();
}

}  // namespace ostrel_companion
