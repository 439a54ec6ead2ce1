// The pan filter as the library is loaded: coefficients 0 on all three axes
// (z too: only set_alpha adds its 0.01), pan 0 and last rates 0. Alone in its
// executable so that no other test has touched the process-wide state.
#include <gtest/gtest.h>

#include "ostrel/gyro_motion.h"

TEST(PanFilterAtLoad, StartsAtZeroAndNeverMovesBeforeSetAlpha) {
    gyro_vec3_t pan = {9, 9, 9};
    ASSERT_EQ(get_last_pan(0, &pan), 0);
    EXPECT_EQ(pan.x, 0);
    EXPECT_EQ(pan.y, 0);
    EXPECT_EQ(pan.z, 0);

    // Before any run the reset blends toward the load value of the last rates, 0.
    pan_filter_reset_after_breach(0.0);
    ASSERT_EQ(get_last_pan(0, &pan), 0);
    EXPECT_EQ(pan.x, 0);
    EXPECT_EQ(pan.z, 0);

    // Coefficient 0 on every axis: large rates leave the pan where it is.
    gyro_sample_t s[2] = {{{100000, -100000, 100000}, 0}, {{100000, -100000, 100000}, 1000}};
    gyro_data_t data = {2, s};
    gyro_interval_t iv = {0, 1000};
    gyro_quaternion_t q;
    ASSERT_EQ(get_quaternion_rotation(&data, &iv, &q), 0);
    ASSERT_EQ(get_last_pan(0, &pan), 0);
    EXPECT_EQ(pan.x, 0);
    EXPECT_EQ(pan.y, 0);
    EXPECT_EQ(pan.z, 0);
}
