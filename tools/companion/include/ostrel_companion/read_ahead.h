// A reader's frames decoded on a thread of their own, a few frames before
// they are asked for, so that decoding (and the conversion to 4:2:0) runs
// beside whatever the caller does with the frames before.
//
//     ReadAhead frames(reader, held, 4);
//     while (VideoFrame *f = frames.next()) {   // in order
//         ...                                   // keep up to `held` frames
//         frames.release();                     // the oldest one kept
//     }
//     frames.status();                          // how the stream ended
//
// The frames, and what the reader reports (frames_read(), damage()), are
// the ones VideoReader::read gives in turn; an error the reader throws is
// thrown again by the next() that would have read that frame. The reader is
// the thread's alone until next() has given null or thrown; a writer
// copying from it stays in step through VideoWriter::source_at.
#pragma once

#include <exception>
#include <thread>

#include "ostrel_companion/handoff.h"
#include "ostrel_companion/video.h"

namespace ostrel_companion {

class ReadAhead {
public:
    // held: the most frames the caller keeps at once (taken and not
    // released); ahead: how many more the thread may decode before them.
    ReadAhead(VideoReader &reader, int held, int ahead);
    // Stops the thread (a frame being decoded is finished first).
    ~ReadAhead();
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // The next frame, or null at the end of the stream (status() then says
    // how it ended). Throws what the reader threw reading it, and
    // std::logic_error when the caller already holds `held` + `ahead`
    // frames (none could come).
    VideoFrame *next();
    // The oldest frame next() gave and not released yet, or null.
    VideoFrame *oldest();
    // That frame's slot is free for another one.
    void release();
    // End or Damaged once next() has given null; Frame before.
    VideoReader::Status status() const { return status_; }

private:
    struct Slot {
        VideoFrame frame;
        VideoReader::Status status = VideoReader::Status::End;
        std::exception_ptr error;
    };
    void run();

    VideoReader &reader_;
    Handoff<Slot> ring_;
    VideoReader::Status status_ = VideoReader::Status::Frame;
    std::thread thread_;  // last: started once everything it uses is built
};

}  // namespace ostrel_companion
