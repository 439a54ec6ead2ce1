#include "ostrel_companion/read_ahead.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace ostrel_companion {

ReadAhead::ReadAhead(VideoReader &reader, int held, int ahead)
    : reader_(reader), ring_(static_cast<size_t>(std::max(held, 1) + std::max(ahead, 1))),
      thread_([this] { run(); }) {}

ReadAhead::~ReadAhead() {
    ring_.stop();
    if (thread_.joinable()) thread_.join();
}

void ReadAhead::run() {
    while (Slot *s = ring_.acquire()) {
        s->error = nullptr;
        try {
            s->status = reader_.read(s->frame);
        } catch (...) {
            s->error = std::current_exception();
        }
        // The stream's last word, good or bad, is the last slot.
        const bool last = s->error || s->status != VideoReader::Status::Frame;
        ring_.publish();
        if (last) {
            ring_.close();
            return;
        }
    }
}

VideoFrame *ReadAhead::next() {
    if (status_ != VideoReader::Status::Frame) return nullptr;
    // With every slot held, no frame could come: an error, not a wait for good.
    if (ring_.held() == ring_.slots())
        throw std::logic_error("read ahead: the caller holds all " + std::to_string(ring_.slots()) +
                               " frames it was set up for");
    Slot *s = ring_.take();
    if (!s) return nullptr;  // not reached: the thread's last slot says why it ended
    if (s->error) {
        status_ = VideoReader::Status::Damaged;
        std::rethrow_exception(s->error);
    }
    if (s->status != VideoReader::Status::Frame) {
        status_ = s->status;
        return nullptr;
    }
    return &s->frame;
}

VideoFrame *ReadAhead::oldest() {
    Slot *s = ring_.oldest();
    return s ? &s->frame : nullptr;
}

void ReadAhead::release() { ring_.give_back(); }

}  // namespace ostrel_companion
