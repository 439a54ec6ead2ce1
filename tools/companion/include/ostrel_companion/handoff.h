// Items handed from one thread to another in the order they were made,
// through a ring of slots allocated once: the producer fills a free slot and
// publishes it; the consumer takes the published ones in order and gives
// each back when it is done with it (oldest first), which frees the slot for
// the producer again. The consumer may hold several at once (the frames a
// look-ahead keeps waiting): the ring needs a slot more than it ever holds,
// or the producer waits for good.
//
//     Handoff<Frame> ring(8);
//     // producer                       // consumer
//     Frame *f = ring.acquire();        Frame *f = ring.take();
//     fill(*f);                         use(*f);
//     ring.publish();                   ring.give_back();
//     ...                               ...
//     ring.close();                     // take() gives null after the last
//
// A slot's contents pass between the threads under the lock, so what the
// producer wrote before publish() is what the consumer reads after take(),
// and the other way round for give_back() and acquire(). Neither side
// allocates once the ring is built (a slot's own contents may, the first
// time they are filled).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrel_companion {

template <class T>
class Handoff {
public:
    explicit Handoff(size_t slots) : slots_(slots < 1 ? 1 : slots) {}
    Handoff(const Handoff &) = delete;
    Handoff &operator=(const Handoff &) = delete;

    size_t slots() const { return slots_.size(); }

    // Producer: the next free slot (waiting for one), or null once the
    // consumer has stopped.
    T *acquire() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stopped_ || published_ - returned_ < slots_.size(); });
        return stopped_ ? nullptr : &slots_[published_ % slots_.size()];
    }
    // Producer: the slot acquire() gave is the consumer's now.
    void publish() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++published_;
        changed_.notify_all();
    }
    // Producer: nothing more comes; take() gives null after the last item.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    // Consumer: the next item (waiting for it), or null once the producer
    // has closed the ring and every item has been taken.
    T *take() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return closed_ || taken_ < published_; });
        return taken_ < published_ ? &slots_[taken_++ % slots_.size()] : nullptr;
    }
    // Consumer: the oldest item taken and not given back yet is done with.
    void give_back() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (returned_ < taken_) ++returned_;
        changed_.notify_all();
    }
    // Consumer: how many items it holds (taken, not given back).
    size_t held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(taken_ - returned_);
    }
    // Consumer: the oldest item taken and not given back yet, or null.
    T *oldest() {
        std::lock_guard<std::mutex> lock(mutex_);
        return returned_ < taken_ ? &slots_[returned_ % slots_.size()] : nullptr;
    }
    // Consumer: it takes nothing more; a producer waiting in acquire(), or
    // calling it later, gets null.
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> slots_;
    uint64_t published_ = 0, taken_ = 0, returned_ = 0;
    bool closed_ = false, stopped_ = false;
};

// Work done behind the caller, on a thread of its own: the caller fills a
// slot and publishes it, the thread works on the slots in order. The first
// error the work throws stops it; the caller gets that error from its next
// next() or from finish(), so an error comes out where the work would have
// thrown it had the caller done it in turn, or earlier, never later than a
// failure of the caller's own that finish() is called for.
//
//     Behind<Picture> out(3, [&](Picture &p) { writer.write(p); });
//     for (...) { make(&out.next()); out.publish(); }
//     out.finish();  // everything written, or the work's error thrown
template <class T>
class Behind {
public:
    Behind(size_t slots, std::function<void(T &)> work)
        : ring_(slots), work_(std::move(work)), thread_([this] { run(); }) {}
    // Drops whatever is still queued (a slot being worked on is finished).
    ~Behind() {
        abandon_ = true;
        ring_.close();
        if (thread_.joinable()) thread_.join();
    }
    Behind(const Behind &) = delete;
    Behind &operator=(const Behind &) = delete;

    // A free slot to fill (waiting for one); throws the work's error once
    // it has failed.
    T &next() {
        T *t = ring_.acquire();
        if (!t) {
            finish();  // the ring stops only when the work has failed
            throw std::logic_error("work behind stopped without an error");
        }
        return *t;
    }
    void publish() { ring_.publish(); }
    // Waits until every published slot is worked on; throws the work's
    // error if it failed. Again after that, the same.
    void finish() {
        ring_.close();
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(error_);
    }

private:
    void run() {
        while (T *t = ring_.take()) {
            if (abandon_) return;
            try {
                work_(*t);
            } catch (...) {
                // Set before stop(), which the caller's acquire() sees under
                // the ring's lock.
                error_ = std::current_exception();
                ring_.stop();
                return;
            }
            ring_.give_back();
        }
    }

    Handoff<T> ring_;
    std::function<void(T &)> work_;
    std::exception_ptr error_;
    std::atomic<bool> abandon_{false};
    std::thread thread_;  // last: started once everything it uses is built
};

}  // namespace ostrel_companion
