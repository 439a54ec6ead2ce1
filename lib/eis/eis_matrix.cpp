// Matrix toolkit and the pixels-per-degree calibration of the gyro stabiliser.
#include "eis/eis_matrix.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "internal/ostrel_arith.h"
#include "ostrel/eis.h"
#include "platform.h"

namespace ostrel {

namespace {

// tan(26.5 degrees) with pi taken as 3.1416: half of a 53-degree horizontal
// field of view.
constexpr double kTanHalfFov = 0.49858295846581185;
// One degree in radians, as 3.1416 / 180 held in single precision.
constexpr float kOneDegree = 0.017453333f;

// Releases a matrix only if it holds storage, then marks it empty.
void release(eis_matrix_t *m) {
    if (m->data != nullptr) {
        eis_matrix_free(m);
        m->data = nullptr;
    }
}

bool same_size(const eis_matrix_t &a, const eis_matrix_t &b) { return a.rows == b.rows && a.cols == b.cols; }

// Single-precision sum of one row, in column order, from 0.0.
float row_sum(const eis_matrix_t &m, int32_t row) {
    float sum = 0.0f;
    for (int32_t j = 0; j < m.cols; ++j) sum = sum + m.data[row][j];
    return sum;
}

}  // namespace

int32_t eis_matrix_alloc(eis_matrix_t *m) {
    m->data = nullptr;
    if (m->rows < 0 || m->cols < 0 || static_cast<size_t>(m->rows) > SIZE_MAX / sizeof(float *) ||
        static_cast<size_t>(m->cols) > SIZE_MAX / sizeof(float)) {
        return EIS_E_NO_MEMORY;
    }
    const size_t rows = static_cast<size_t>(m->rows);
    const size_t cols = static_cast<size_t>(m->cols);
    float **data = static_cast<float **>(heap_alloc(rows * sizeof(float *)));
    if (data == nullptr) return EIS_E_NO_MEMORY;
    for (size_t i = 0; i < rows; ++i) {
        data[i] = static_cast<float *>(heap_alloc(cols * sizeof(float)));
        if (data[i] == nullptr) {
            while (i > 0) heap_free(data[--i]);
            heap_free(data);
            return EIS_E_NO_MEMORY;
        }
    }
    m->data = data;
    return EIS_OK;
}

void eis_matrix_free(eis_matrix_t *m) {
    if (m->data == nullptr) return;
    for (int32_t i = 0; i < m->rows; ++i) heap_free(m->data[i]);
    heap_free(m->data);
}

void eis_matrix_fill(eis_matrix_t *m, const float *values) {
    for (int32_t i = 0; i < m->rows; ++i)
        for (int32_t j = 0; j < m->cols; ++j) m->data[i][j] = values[i * m->cols + j];
}

int32_t eis_matrix_multiply(eis_matrix_t a, eis_matrix_t b, eis_matrix_t *result) {
    if (a.cols != b.rows) return EIS_E_INVALID;
    result->rows = a.rows;
    result->cols = b.cols;
    for (int32_t i = 0; i < a.rows; ++i) {
        for (int32_t j = 0; j < b.cols; ++j) {
            float sum = 0.0f;
            for (int32_t k = 0; k < a.cols; ++k) {
                const float product = a.data[i][k] * b.data[k][j];
                sum = sum + product;
            }
            result->data[i][j] = sum;
        }
    }
    return EIS_OK;
}

int32_t eis_matrix_subtract(eis_matrix_t a, eis_matrix_t b, eis_matrix_t *result) {
    if (!same_size(a, b)) return EIS_E_INVALID;
    for (int32_t i = 0; i < a.rows; ++i)
        for (int32_t j = 0; j < a.cols; ++j) result->data[i][j] = a.data[i][j] - b.data[i][j];
    return EIS_OK;
}

int32_t eis_matrix_mul_elementwise(eis_matrix_t a, eis_matrix_t b, eis_matrix_t *result) {
    if (!same_size(a, b)) return EIS_E_INVALID;
    for (int32_t i = 0; i < a.rows; ++i)
        for (int32_t j = 0; j < a.cols; ++j) result->data[i][j] = a.data[i][j] * b.data[i][j];
    return EIS_OK;
}

int32_t eis_rotation_matrix(eis_matrix_t *result, float a, float b) {
    eis_matrix_t x = {nullptr, 3, 3};
    eis_matrix_t y = {nullptr, 3, 3};
    eis_matrix_t z = {nullptr, 3, 3};
    eis_matrix_t w = {nullptr, 3, 3};
    if (eis_matrix_alloc(&x) != EIS_OK || eis_matrix_alloc(&y) != EIS_OK || eis_matrix_alloc(&z) != EIS_OK ||
        eis_matrix_alloc(&w) != EIS_OK) {
        release(&w);
        release(&z);
        release(&y);
        release(&x);
        return EIS_E_NO_MEMORY;
    }

    const float ca = static_cast<float>(cos(static_cast<double>(a)));
    const float sa = static_cast<float>(sin(static_cast<double>(a)));
    const float cb = static_cast<float>(cos(static_cast<double>(b)));
    const float sb = static_cast<float>(sin(static_cast<double>(b)));
    // The third angle is always 0; its rotation is kept so that the product
    // has the shape of a general Rx * Ry * Rz (and rounds like one).
    const float cc = static_cast<float>(cos(0.0));
    const float sc = static_cast<float>(sin(0.0));

    const float rx[9] = {1.0f, 0.0f, 0.0f, 0.0f, ca, -sa, 0.0f, sa, ca};
    const float ry[9] = {cb, 0.0f, sb, 0.0f, 1.0f, 0.0f, -sb, 0.0f, cb};
    const float rz[9] = {cc, -sc, 0.0f, sc, cc, 0.0f, 0.0f, 0.0f, 1.0f};
    eis_matrix_fill(&x, rx);
    eis_matrix_fill(&y, ry);
    eis_matrix_fill(&z, rz);

    eis_matrix_multiply(y, z, &w);
    eis_matrix_multiply(x, w, result);

    release(&w);
    release(&z);
    release(&y);
    release(&x);
    return EIS_OK;
}

namespace {

// Focal length in pixels of the calibration's pinhole camera: half the full
// sensor width (the output plus both margins, the margins taken together as
// a whole percentage of the output width, truncated: 192 on 1920 gives 20)
// over the tangent of half the field of view, in single precision.
float focal_length_px(int32_t width, int32_t margin_x) {
    const int32_t q = div32(wrap_mul(margin_x, 200), width);
    const float wf = static_cast<float>(width);
    const float qf = static_cast<float>(q);
    const float wq = wf * qf;
    const float extra = wq / 100.0f;
    const float full = wf + extra;
    const float h = full * 0.5f;
    return static_cast<float>(static_cast<double>(h) / kTanHalfFov);
}

// The working matrices of the calibration.
struct CalibrationMatrices {
    eis_matrix_t scale = {nullptr, 3, 3};
    eis_matrix_t rotation = {nullptr, 3, 3};
    eis_matrix_t transform = {nullptr, 3, 3};
    eis_matrix_t corners = {nullptr, 3, 4};
    eis_matrix_t moved = {nullptr, 3, 4};
    eis_matrix_t shift = {nullptr, 3, 4};

    bool allocate() {
        return eis_matrix_alloc(&scale) == EIS_OK && eis_matrix_alloc(&rotation) == EIS_OK &&
               eis_matrix_alloc(&transform) == EIS_OK && eis_matrix_alloc(&corners) == EIS_OK &&
               eis_matrix_alloc(&moved) == EIS_OK && eis_matrix_alloc(&shift) == EIS_OK;
    }
    void release_all() {
        release(&shift);
        release(&moved);
        release(&corners);
        release(&transform);
        release(&rotation);
        release(&scale);
    }

    // The mean shift along `row` of the four corners under the rotation by
    // (ax, ay); false when the rotation matrix could not be formed. The
    // homogeneous coordinate is not divided out: a small-angle approximation.
    bool mean_corner_shift(float ax, float ay, int row, float *out) {
        if (eis_rotation_matrix(&rotation, ax, ay) != EIS_OK) return false;
        eis_matrix_mul_elementwise(scale, rotation, &transform);
        eis_matrix_multiply(transform, corners, &moved);
        eis_matrix_subtract(moved, corners, &shift);
        *out = row_sum(shift, row) / 4.0f;
        return true;
    }
};

}  // namespace

int32_t eis_calibrate_gains(int32_t width, int32_t height, int32_t margin_x, float *gain_x, float *gain_y) {
    CalibrationMatrices m;
    float gx = 0.0f;
    float gy = 0.0f;
    int32_t status = EIS_E_NO_MEMORY;

    do {
        if (!m.allocate()) break;
        const float f = focal_length_px(width, margin_x);
        const float inv_f = 1.0f / f;

        // Element-wise with a rotation R this gives A R A^-1, A = diag(f, f, 1):
        // the image transform of a pinhole camera centred on the origin.
        const float s[9] = {1.0f, 1.0f, f, 1.0f, 1.0f, f, inv_f, inv_f, 1.0f};
        eis_matrix_fill(&m.scale, s);

        const float w2 = static_cast<float>(width / 2);
        const float h2 = static_cast<float>(height / 2);
        const float c[12] = {-w2, w2, -w2, w2, -h2, -h2, h2, h2, 1.0f, 1.0f, 1.0f, 1.0f};
        eis_matrix_fill(&m.corners, c);

        // One degree about x moves the corners vertically (the gain is its
        // magnitude), one degree about y horizontally.
        float shift_y = 0.0f, shift_x = 0.0f;
        if (!m.mean_corner_shift(kOneDegree, 0.0f, 1, &shift_y)) break;
        gy = -shift_y;
        if (!m.mean_corner_shift(0.0f, kOneDegree, 0, &shift_x)) break;
        gx = shift_x;

        status = EIS_OK;
    } while (false);
    m.release_all();

    if (status == EIS_OK) {
        *gain_x = gx * 65536.0f;
        *gain_y = gy * 65536.0f;
    }
    return status;
}

}  // namespace ostrel
