// Ownership of the scratch memory that the caller library's projections
// (ostrel_proj_* in ostrel_pipeline.h) need for one layout; nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrel_pipeline.h"

namespace ostrel_companion {

using ProjectionLayout = ostrel_proj_layout_t;

class Projector {
public:
    explicit Projector(const ProjectionLayout &layout)
        : layout_(layout), scratch_(ostrel_proj_scratch_bytes(&layout)) {}
    const ProjectionLayout &layout() const { return layout_; }
    // ostrel_proj_compute with this layout and scratch; returns its status.
    int compute(const uint8_t *frame, ptrdiff_t stride, int32_t *buf) {
        return ostrel_proj_compute(&layout_, frame, stride, scratch_.data(), scratch_.size(), buf);
    }

private:
    ProjectionLayout layout_;
    std::vector<unsigned char> scratch_;
};

}  // namespace ostrel_companion
