/*
 * Pins the exported records' layouts: size and every field offset, for LP64
 * hosts and for 32-bit ARM (EABI, 8-byte aligned doubles and 64-bit words).
 * Compiled as C11 and as C++ on every target the tests are built for; a
 * layout change fails the build.
 */
#include <stddef.h>
#include <stdint.h>

#include "ostrel_image_stab.h"

#ifdef __cplusplus
/* C++ has static_assert as a keyword, so no header is needed; the two spellings let one list of
   checks serve both languages. */
#define OSTREL_ASSERT(c, m) static_assert(c, m)
#else
/* C11's own keyword is _Static_assert; the lower-case form would need <assert.h> there. Either way
   the condition must be a compile-time constant, which sizeof and offsetof give. */
#define OSTREL_ASSERT(c, m) _Static_assert(c, m)
#endif

/* Records without pointers: the same on every platform. */
OSTREL_ASSERT(sizeof(dis_config_t) == 24, "dis_config_t size");
/* The fields up to smooth_span sit two bytes apart, so widening one of them shifts every later
   offset and fails several checks at once. */
OSTREL_ASSERT(offsetof(dis_config_t, frame_width) == 0, "dis_config_t.frame_width");
OSTREL_ASSERT(offsetof(dis_config_t, frame_height) == 2, "dis_config_t.frame_height");
OSTREL_ASSERT(offsetof(dis_config_t, margin_x) == 4, "dis_config_t.margin_x");
OSTREL_ASSERT(offsetof(dis_config_t, margin_y) == 6, "dis_config_t.margin_y");
OSTREL_ASSERT(offsetof(dis_config_t, max_search_x) == 8, "dis_config_t.max_search_x");
OSTREL_ASSERT(offsetof(dis_config_t, max_search_y) == 10, "dis_config_t.max_search_y");
OSTREL_ASSERT(offsetof(dis_config_t, smooth_span) == 12, "dis_config_t.smooth_span");
/* The step from smooth_span is four bytes rather than two, which puts row_count on a four-byte
   boundary; col_count at 20 plus four bytes then gives the size of 24. */
OSTREL_ASSERT(offsetof(dis_config_t, row_count) == 16, "dis_config_t.row_count");
OSTREL_ASSERT(offsetof(dis_config_t, col_count) == 20, "dis_config_t.col_count");
OSTREL_ASSERT(sizeof(dis_motion_t) == 12, "dis_motion_t size");
OSTREL_ASSERT(offsetof(dis_motion_t, x) == 0, "dis_motion_t.x");
OSTREL_ASSERT(offsetof(dis_motion_t, y) == 4, "dis_motion_t.y");
OSTREL_ASSERT(offsetof(dis_motion_t, reserved) == 8, "dis_motion_t.reserved");
/* This record is embedded in dis_proj_desc_t and dis_context_t, so its 32 bytes also fix what
   follows it there: 16 + 32 = 48 for cur, and 40 + 32 = 72 for history_len. */
OSTREL_ASSERT(sizeof(dis_window_t) == 32, "dis_window_t size");
OSTREL_ASSERT(offsetof(dis_window_t, x) == 0, "dis_window_t.x");
OSTREL_ASSERT(offsetof(dis_window_t, y) == 4, "dis_window_t.y");
OSTREL_ASSERT(offsetof(dis_window_t, width) == 8, "dis_window_t.width");
OSTREL_ASSERT(offsetof(dis_window_t, height) == 12, "dis_window_t.height");
OSTREL_ASSERT(offsetof(dis_window_t, scale_q16) == 16, "dis_window_t.scale_q16");
/* scale_q16 has the eight bytes from 16 and factor the eight from 24, which end the record at 32. */
OSTREL_ASSERT(offsetof(dis_window_t, factor) == 24, "dis_window_t.factor");
/* The size of this record is checked further down, per pointer width, because it ends in the
   pointers cur and prev. */
OSTREL_ASSERT(offsetof(dis_proj_desc_t, window_flag) == 0, "dis_proj_desc_t.window_flag");
OSTREL_ASSERT(offsetof(dis_proj_desc_t, row_count) == 4, "dis_proj_desc_t.row_count");
OSTREL_ASSERT(offsetof(dis_proj_desc_t, col_count) == 8, "dis_proj_desc_t.col_count");
OSTREL_ASSERT(offsetof(dis_proj_desc_t, window) == 16, "dis_proj_desc_t.window");
/* Everything before cur has a fixed size, so the first pointer starts at 48 on both widths. prev
   comes one pointer later, at 56 or 52, and is therefore checked in the branches below. */
OSTREL_ASSERT(offsetof(dis_proj_desc_t, cur) == 48, "dis_proj_desc_t.cur");
OSTREL_ASSERT(offsetof(dis_context_t, mode) == 0, "dis_context_t.mode");
OSTREL_ASSERT(offsetof(dis_context_t, out_width) == 4, "dis_context_t.out_width");
OSTREL_ASSERT(offsetof(dis_context_t, out_height) == 8, "dis_context_t.out_height");
OSTREL_ASSERT(offsetof(dis_context_t, frame_width) == 12, "dis_context_t.frame_width");
OSTREL_ASSERT(offsetof(dis_context_t, frame_height) == 16, "dis_context_t.frame_height");
OSTREL_ASSERT(offsetof(dis_context_t, margin_x) == 20, "dis_context_t.margin_x");
OSTREL_ASSERT(offsetof(dis_context_t, margin_y) == 24, "dis_context_t.margin_y");
OSTREL_ASSERT(offsetof(dis_context_t, search_x) == 28, "dis_context_t.search_x");
OSTREL_ASSERT(offsetof(dis_context_t, search_y) == 32, "dis_context_t.search_y");
OSTREL_ASSERT(offsetof(dis_context_t, window_flag) == 36, "dis_context_t.window_flag");
OSTREL_ASSERT(offsetof(dis_context_t, window) == 40, "dis_context_t.window");
/* The last offset of dis_context_t that both widths share: the pointer history comes next, and its
   alignment already differs (80 against 76). */
OSTREL_ASSERT(offsetof(dis_context_t, history_len) == 72, "dis_context_t.history_len");
OSTREL_ASSERT(sizeof(eis_config_t) == 8, "eis_config_t size");
OSTREL_ASSERT(offsetof(eis_config_t, margin_x) == 0, "eis_config_t.margin_x");
OSTREL_ASSERT(offsetof(eis_config_t, margin_y) == 2, "eis_config_t.margin_y");
OSTREL_ASSERT(offsetof(eis_config_t, width) == 4, "eis_config_t.width");
OSTREL_ASSERT(offsetof(eis_config_t, height) == 6, "eis_config_t.height");
/* Nine four-byte fields, 9 * 4 = 36. eis_context_t holds two of these, so a field added here moves
   everything from kalman_y on. */
OSTREL_ASSERT(sizeof(eis_kalman_t) == 36, "eis_kalman_t size");
OSTREL_ASSERT(offsetof(eis_kalman_t, transition) == 0, "eis_kalman_t.transition");
OSTREL_ASSERT(offsetof(eis_kalman_t, process_noise) == 4, "eis_kalman_t.process_noise");
OSTREL_ASSERT(offsetof(eis_kalman_t, meas_noise) == 8, "eis_kalman_t.meas_noise");
OSTREL_ASSERT(offsetof(eis_kalman_t, observation) == 12, "eis_kalman_t.observation");
OSTREL_ASSERT(offsetof(eis_kalman_t, state) == 16, "eis_kalman_t.state");
OSTREL_ASSERT(offsetof(eis_kalman_t, error_cov) == 20, "eis_kalman_t.error_cov");
OSTREL_ASSERT(offsetof(eis_kalman_t, control_gain) == 24, "eis_kalman_t.control_gain");
OSTREL_ASSERT(offsetof(eis_kalman_t, control_input) == 28, "eis_kalman_t.control_input");
OSTREL_ASSERT(offsetof(eis_kalman_t, measurement) == 32, "eis_kalman_t.measurement");
OSTREL_ASSERT(sizeof(eis_context_t) == 372, "eis_context_t size");
OSTREL_ASSERT(offsetof(eis_context_t, frame_count) == 0, "eis_context_t.frame_count");
/* The history takes 124 - 4 = 120 bytes, and corr_hist after it the same, 244 - 124. A different
   history length would move the gains and all that follows them. */
OSTREL_ASSERT(offsetof(eis_context_t, meas_hist) == 4, "eis_context_t.meas_hist");
OSTREL_ASSERT(offsetof(eis_context_t, corr_hist) == 124, "eis_context_t.corr_hist");
OSTREL_ASSERT(offsetof(eis_context_t, gain_x) == 244, "eis_context_t.gain_x");
OSTREL_ASSERT(offsetof(eis_context_t, gain_y) == 248, "eis_context_t.gain_y");
OSTREL_ASSERT(offsetof(eis_context_t, bias_x) == 252, "eis_context_t.bias_x");
OSTREL_ASSERT(offsetof(eis_context_t, bias_y) == 256, "eis_context_t.bias_y");
OSTREL_ASSERT(offsetof(eis_context_t, kalman_x) == 260, "eis_context_t.kalman_x");
/* One eis_kalman_t after kalman_x: 260 + 36 = 296, and another 36 bytes lead to smooth_x at 332. */
OSTREL_ASSERT(offsetof(eis_context_t, kalman_y) == 296, "eis_context_t.kalman_y");
OSTREL_ASSERT(offsetof(eis_context_t, smooth_x) == 332, "eis_context_t.smooth_x");
OSTREL_ASSERT(offsetof(eis_context_t, smooth_y) == 336, "eis_context_t.smooth_y");
OSTREL_ASSERT(offsetof(eis_context_t, alpha_x) == 340, "eis_context_t.alpha_x");
OSTREL_ASSERT(offsetof(eis_context_t, alpha_y) == 344, "eis_context_t.alpha_y");
OSTREL_ASSERT(offsetof(eis_context_t, jitter_x) == 348, "eis_context_t.jitter_x");
OSTREL_ASSERT(offsetof(eis_context_t, jitter_y) == 352, "eis_context_t.jitter_y");
OSTREL_ASSERT(offsetof(eis_context_t, offset_x) == 356, "eis_context_t.offset_x");
OSTREL_ASSERT(offsetof(eis_context_t, offset_y) == 360, "eis_context_t.offset_y");
OSTREL_ASSERT(offsetof(eis_context_t, margin_x) == 364, "eis_context_t.margin_x");
OSTREL_ASSERT(offsetof(eis_context_t, margin_y) == 368, "eis_context_t.margin_y");
OSTREL_ASSERT(sizeof(gyro_sample_t) == 24, "gyro_sample_t size");
OSTREL_ASSERT(offsetof(gyro_sample_t, rate) == 0, "gyro_sample_t.rate");
/* The timestamp fills the last eight bytes, 16 to 24. Its eight-byte alignment makes the record
   size a multiple of eight, so an array of samples keeps each timestamp aligned. */
OSTREL_ASSERT(offsetof(gyro_sample_t, timestamp) == 16, "gyro_sample_t.timestamp");
/* Just the leading field can be pinned here; samples is a pointer, so its offset and the record
   size are in the branches below. */
OSTREL_ASSERT(offsetof(gyro_data_t, count) == 0, "gyro_data_t.count");
OSTREL_ASSERT(sizeof(gyro_interval_t) == 16, "gyro_interval_t size");
OSTREL_ASSERT(offsetof(gyro_interval_t, start) == 0, "gyro_interval_t.start");
OSTREL_ASSERT(offsetof(gyro_interval_t, end) == 8, "gyro_interval_t.end");
OSTREL_ASSERT(sizeof(gyrobuf_config_t) == 8, "gyrobuf_config_t size");
OSTREL_ASSERT(offsetof(gyrobuf_config_t, rate_q16) == 0, "gyrobuf_config_t.rate_q16");
OSTREL_ASSERT(offsetof(gyrobuf_config_t, extend_end) == 4, "gyrobuf_config_t.extend_end");
OSTREL_ASSERT(sizeof(gyrobuf_entry_t) == 16, "gyrobuf_entry_t size");
OSTREL_ASSERT(offsetof(gyrobuf_entry_t, rate) == 0, "gyrobuf_entry_t.rate");
OSTREL_ASSERT(offsetof(gyrobuf_entry_t, time) == 12, "gyrobuf_entry_t.time");
OSTREL_ASSERT(sizeof(gyrobuf_req_t) == 12, "gyrobuf_req_t size");
OSTREL_ASSERT(offsetof(gyrobuf_req_t, start) == 0, "gyrobuf_req_t.start");
OSTREL_ASSERT(offsetof(gyrobuf_req_t, end) == 4, "gyrobuf_req_t.end");
OSTREL_ASSERT(offsetof(gyrobuf_req_t, seq) == 8, "gyrobuf_req_t.seq");
/* seq is a single byte, since type follows it at 9. The size of 12 rather than 10 keeps the
   four-byte fields start and end aligned from one array element to the next. */
OSTREL_ASSERT(offsetof(gyrobuf_req_t, type) == 9, "gyrobuf_req_t.type");
/* The same 8264 that the consumer programs expect from gyrobuf_vek_mem_req(), so a change of this
   size has to be carried there too. */
OSTREL_ASSERT(sizeof(gyrobuf_state_t) == 8264, "gyrobuf_state_t size");
OSTREL_ASSERT(offsetof(gyrobuf_state_t, config) == 0, "gyrobuf_state_t.config");
OSTREL_ASSERT(offsetof(gyrobuf_state_t, period_us) == 8, "gyrobuf_state_t.period_us");
OSTREL_ASSERT(offsetof(gyrobuf_state_t, head) == 12, "gyrobuf_state_t.head");
/* head and tail are two bytes each, which brings entries to 16 without a gap. */
OSTREL_ASSERT(offsetof(gyrobuf_state_t, tail) == 14, "gyrobuf_state_t.tail");
/* The entries run to reserved at 8208: 8192 bytes, or 512 entries of 16 bytes. A change to the
   capacity or to gyrobuf_entry_t moves all the fields behind them. */
OSTREL_ASSERT(offsetof(gyrobuf_state_t, entries) == 16, "gyrobuf_state_t.entries");
OSTREL_ASSERT(offsetof(gyrobuf_state_t, reserved) == 8208, "gyrobuf_state_t.reserved");
/* The requests run to req_count at 8260: 48 bytes, or four records of 12. */
OSTREL_ASSERT(offsetof(gyrobuf_state_t, reqs) == 8212, "gyrobuf_state_t.reqs");
OSTREL_ASSERT(offsetof(gyrobuf_state_t, req_count) == 8260, "gyrobuf_state_t.req_count");
/* Here ring is a pointer, unlike the ring of sns_lib_utils_t, which holds the whole 8264-byte
   state. All later offsets depend on the pointer width. */
OSTREL_ASSERT(offsetof(gyrobuf_output_t, ring) == 0, "gyrobuf_output_t.ring");
OSTREL_ASSERT(sizeof(sns_lib_utils_t) == 9352, "sns_lib_utils_t size");
OSTREL_ASSERT(offsetof(sns_lib_utils_t, ring) == 0, "sns_lib_utils_t.ring");
OSTREL_ASSERT(offsetof(sns_lib_utils_t, config) == 8264, "sns_lib_utils_t.config");
OSTREL_ASSERT(offsetof(sns_lib_utils_t, reserved) == 8272, "sns_lib_utils_t.reserved");
OSTREL_ASSERT(offsetof(sns_lib_utils_t, out) == 8288, "sns_lib_utils_t.out");
/* This holds on both widths although out contains a pointer. On LP64 out takes 1048 bytes, and
   8288 + 1048 = 9336. On 32-bit ARM it takes 1044 and ends at 9332, and the eight-byte alignment
   of time_offset rounds that up to 9336. */
OSTREL_ASSERT(offsetof(sns_lib_utils_t, time_offset) == 9336, "sns_lib_utils_t.time_offset");
OSTREL_ASSERT(offsetof(sns_lib_utils_t, bias) == 9344, "sns_lib_utils_t.bias");
OSTREL_ASSERT(sizeof(gyro_vec3_t) == 12, "gyro_vec3_t size");
OSTREL_ASSERT(offsetof(gyro_vec3_t, x) == 0, "gyro_vec3_t.x");
OSTREL_ASSERT(offsetof(gyro_vec3_t, y) == 4, "gyro_vec3_t.y");
OSTREL_ASSERT(offsetof(gyro_vec3_t, z) == 8, "gyro_vec3_t.z");
OSTREL_ASSERT(sizeof(gyro_quaternion_t) == 40, "gyro_quaternion_t size");
OSTREL_ASSERT(offsetof(gyro_quaternion_t, w) == 0, "gyro_quaternion_t.w");
OSTREL_ASSERT(offsetof(gyro_quaternion_t, x) == 8, "gyro_quaternion_t.x");
OSTREL_ASSERT(offsetof(gyro_quaternion_t, y) == 16, "gyro_quaternion_t.y");
OSTREL_ASSERT(offsetof(gyro_quaternion_t, z) == 24, "gyro_quaternion_t.z");
/* Four eight-byte components end at 32. The size is 40 rather than 36 because a record with
   eight-byte alignment is padded to a multiple of eight. */
OSTREL_ASSERT(offsetof(gyro_quaternion_t, sample_count) == 32, "gyro_quaternion_t.sample_count");

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* LP64 (x86-64, arm64 hosts). */
OSTREL_ASSERT(sizeof(dis_proj_desc_t) == 64, "dis_proj_desc_t size");
OSTREL_ASSERT(offsetof(dis_proj_desc_t, prev) == 56, "dis_proj_desc_t.prev");
OSTREL_ASSERT(sizeof(dis_context_t) == 19184, "dis_context_t size");
/* history_len ends at 76, and the eight-byte pointer is aligned up to 80. */
OSTREL_ASSERT(offsetof(dis_context_t, history) == 80, "dis_context_t.history");
/* correction, last_gmv and last_mean each take 12 bytes, the size of dis_motion_t: 88, 100, 112,
   then frame_count at 124. */
OSTREL_ASSERT(offsetof(dis_context_t, correction) == 88, "dis_context_t.correction");
OSTREL_ASSERT(offsetof(dis_context_t, last_gmv) == 100, "dis_context_t.last_gmv");
OSTREL_ASSERT(offsetof(dis_context_t, last_mean) == 112, "dis_context_t.last_mean");
OSTREL_ASSERT(offsetof(dis_context_t, frame_count) == 124, "dis_context_t.frame_count");
OSTREL_ASSERT(offsetof(dis_context_t, proj) == 128, "dis_context_t.proj");
OSTREL_ASSERT(offsetof(dis_context_t, proj_desc) == 136, "dis_context_t.proj_desc");
/* proj_desc is embedded, so the buffer starts at 136 + 64 = 200. */
OSTREL_ASSERT(offsetof(dis_context_t, proj_buf_a) == 200, "dis_context_t.proj_buf_a");
/* Each projection buffer takes 9672 - 200 = 9472 bytes, and the second one ends at 9672 + 9472 =
   19144, where the four difference pointers begin. */
OSTREL_ASSERT(offsetof(dis_context_t, proj_buf_b) == 9672, "dis_context_t.proj_buf_b");
OSTREL_ASSERT(offsetof(dis_context_t, row_diff_cur) == 19144, "dis_context_t.row_diff_cur");
OSTREL_ASSERT(offsetof(dis_context_t, col_diff_cur) == 19152, "dis_context_t.col_diff_cur");
OSTREL_ASSERT(offsetof(dis_context_t, row_diff_prev) == 19160, "dis_context_t.row_diff_prev");
OSTREL_ASSERT(offsetof(dis_context_t, col_diff_prev) == 19168, "dis_context_t.col_diff_prev");
OSTREL_ASSERT(offsetof(dis_context_t, enable_x) == 19176, "dis_context_t.enable_x");
OSTREL_ASSERT(offsetof(dis_context_t, enable_y) == 19180, "dis_context_t.enable_y");
OSTREL_ASSERT(sizeof(gyro_data_t) == 16, "gyro_data_t size");
/* Four bytes of padding follow count, so that the pointer is aligned to eight; the 32-bit record
   has none. */
OSTREL_ASSERT(offsetof(gyro_data_t, samples) == 8, "gyro_data_t.samples");
OSTREL_ASSERT(sizeof(gyrobuf_output_t) == 1048, "gyrobuf_output_t size");
OSTREL_ASSERT(offsetof(gyrobuf_output_t, start) == 8, "gyrobuf_output_t.start");
OSTREL_ASSERT(offsetof(gyrobuf_output_t, end) == 12, "gyrobuf_output_t.end");
OSTREL_ASSERT(offsetof(gyrobuf_output_t, samples) == 16, "gyrobuf_output_t.samples");
/* samples takes 1040 - 16 = 1024 bytes, the same as on 32-bit ARM, where it runs from 12 to 1036. */
OSTREL_ASSERT(offsetof(gyrobuf_output_t, count) == 1040, "gyrobuf_output_t.count");
OSTREL_ASSERT(offsetof(gyrobuf_output_t, tag) == 1044, "gyrobuf_output_t.tag");
#elif UINTPTR_MAX == 0xFFFFFFFFu
/* ILP32 (32-bit ARM). */
OSTREL_ASSERT(sizeof(dis_proj_desc_t) == 56, "dis_proj_desc_t size");
OSTREL_ASSERT(offsetof(dis_proj_desc_t, prev) == 52, "dis_proj_desc_t.prev");
OSTREL_ASSERT(sizeof(dis_context_t) == 19152, "dis_context_t size");
/* A four-byte pointer needs no padding after history_len, so the fields from here on sit four
   bytes lower than on LP64, and the distance grows with each further pointer. */
OSTREL_ASSERT(offsetof(dis_context_t, history) == 76, "dis_context_t.history");
OSTREL_ASSERT(offsetof(dis_context_t, correction) == 80, "dis_context_t.correction");
OSTREL_ASSERT(offsetof(dis_context_t, last_gmv) == 92, "dis_context_t.last_gmv");
OSTREL_ASSERT(offsetof(dis_context_t, last_mean) == 104, "dis_context_t.last_mean");
OSTREL_ASSERT(offsetof(dis_context_t, frame_count) == 116, "dis_context_t.frame_count");
OSTREL_ASSERT(offsetof(dis_context_t, proj) == 120, "dis_context_t.proj");
/* proj ends at 124, but the window inside proj_desc needs eight-byte alignment, so the descriptor
   starts at 128. An ABI that aligns 64-bit members to four bytes would give 124 and fail here. */
OSTREL_ASSERT(offsetof(dis_context_t, proj_desc) == 128, "dis_context_t.proj_desc");
OSTREL_ASSERT(offsetof(dis_context_t, proj_buf_a) == 184, "dis_context_t.proj_buf_a");
/* The buffers are as long as on LP64: 184 + 9472 = 9656, and 9656 + 9472 = 19128 for row_diff_cur. */
OSTREL_ASSERT(offsetof(dis_context_t, proj_buf_b) == 9656, "dis_context_t.proj_buf_b");
OSTREL_ASSERT(offsetof(dis_context_t, row_diff_cur) == 19128, "dis_context_t.row_diff_cur");
OSTREL_ASSERT(offsetof(dis_context_t, col_diff_cur) == 19132, "dis_context_t.col_diff_cur");
OSTREL_ASSERT(offsetof(dis_context_t, row_diff_prev) == 19136, "dis_context_t.row_diff_prev");
OSTREL_ASSERT(offsetof(dis_context_t, col_diff_prev) == 19140, "dis_context_t.col_diff_prev");
OSTREL_ASSERT(offsetof(dis_context_t, enable_x) == 19144, "dis_context_t.enable_x");
OSTREL_ASSERT(offsetof(dis_context_t, enable_y) == 19148, "dis_context_t.enable_y");
OSTREL_ASSERT(sizeof(gyro_data_t) == 8, "gyro_data_t size");
OSTREL_ASSERT(offsetof(gyro_data_t, samples) == 4, "gyro_data_t.samples");
/* One pointer narrower than on LP64, 1048 - 4 = 1044; the fields after ring all move down by the
   same four bytes. */
OSTREL_ASSERT(sizeof(gyrobuf_output_t) == 1044, "gyrobuf_output_t size");
OSTREL_ASSERT(offsetof(gyrobuf_output_t, start) == 4, "gyrobuf_output_t.start");
OSTREL_ASSERT(offsetof(gyrobuf_output_t, end) == 8, "gyrobuf_output_t.end");
OSTREL_ASSERT(offsetof(gyrobuf_output_t, samples) == 12, "gyrobuf_output_t.samples");
OSTREL_ASSERT(offsetof(gyrobuf_output_t, count) == 1036, "gyrobuf_output_t.count");
OSTREL_ASSERT(offsetof(gyrobuf_output_t, tag) == 1040, "gyrobuf_output_t.tag");
#else
#error "unsupported pointer width"
#endif

/* Declared ahead of its definition so that compilers asked to warn about missing prototypes stay
   quiet. There is no extern "C", so the C++ build of these assertions gets a mangled name and can
   be linked beside the C one. */
int ostrel_layout_checked(void);
/* The value carries no result: the checks are over once the file compiles. The function gives the
   object file a symbol that other code can refer to. */
int ostrel_layout_checked(void) { return 1; }
