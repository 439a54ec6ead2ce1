/*
 * eis_matrix.h - a small dense single-precision matrix toolkit and the
 * rotation-to-pixel calibration built on it (start-up only, never per frame).
 *
 * All float arithmetic is single precision with every product and every
 * partial sum rounded (the build disables contraction into fused
 * multiply-adds), so the gains are identical on every target.
 */
#ifndef OSTREL_EIS_MATRIX_H
#define OSTREL_EIS_MATRIX_H

#include <stdint.h>

namespace ostrel {

/* A dense matrix: data[i][j] is row i, column j. The record lives with its
 * user; eis_matrix_alloc gives it row storage and eis_matrix_free takes it
 * back. data is null when nothing is allocated. */
struct eis_matrix_t {
    float **data;
    int32_t rows;
    int32_t cols;
};

/* Allocates the array of rows pointers, then each row of cols floats, row 0
 * first, through the platform heap; contents undefined. Returns 0, or 2 when
 * an allocation fails: then every row allocated so far and the pointer array
 * are released and data is null, never a half-built matrix. Sizes that are
 * negative or whose byte count overflows are treated as an allocation that
 * fails (2, data null, nothing allocated). */
int32_t eis_matrix_alloc(eis_matrix_t *m);

/* Releases each row, then the pointer array. data is left as it was (the
 * caller drops the record). A record with null data is left alone. */
void eis_matrix_free(eis_matrix_t *m);

/* Copies rows*cols floats in row-major order: (i, j) takes values[i*cols+j]. */
void eis_matrix_fill(eis_matrix_t *m, const float *values);

/* result = a * b. Returns 5 and writes nothing if a.cols != b.rows; otherwise
 * sets result's rows and cols to a.rows and b.cols and forms each element as a
 * single-precision sum from 0.0 in ascending k, every product and partial sum
 * rounded. result must own rows of sufficient size and share no storage with
 * a or b. Returns 0. */
int32_t eis_matrix_multiply(eis_matrix_t a, eis_matrix_t b, eis_matrix_t *result);

/* result(i, j) = a(i, j) - b(i, j) over a's size. Returns 5 and writes
 * nothing when a and b differ in rows or cols; result's rows and cols are
 * not written. Returns 0. */
int32_t eis_matrix_subtract(eis_matrix_t a, eis_matrix_t b, eis_matrix_t *result);

/* result(i, j) = a(i, j) * b(i, j), with the size rule of eis_matrix_subtract. */
int32_t eis_matrix_mul_elementwise(eis_matrix_t a, eis_matrix_t b, eis_matrix_t *result);

/* Writes Rx(a) * Ry(b) * Rz(0) into result (3 x 3 row storage owned by the
 * caller). Sines and cosines are evaluated in double precision and stored as
 * single precision. Uses four temporary 3 x 3 matrices; returns 2 when one
 * cannot be allocated (those already allocated are released, result is not
 * written), 0 otherwise. */
int32_t eis_rotation_matrix(eis_matrix_t *result, float a, float b);

/* Pixels-per-degree gains of a pinhole camera with a 53-degree horizontal
 * field of view across width plus both margins, times 65536, as
 * single-precision floats. width must not be 0. Returns 0 with both gains
 * written, or 2 when memory ran out: then every matrix that held storage has
 * been released and the gains are not written. */
int32_t eis_calibrate_gains(int32_t width, int32_t height, int32_t margin_x, float *gain_x, float *gain_y);

}  // namespace ostrel

#endif /* OSTREL_EIS_MATRIX_H */
