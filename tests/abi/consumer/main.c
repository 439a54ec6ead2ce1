/* A camera team's first program against the installed library: one call
 * into each family, checked against known values. */
#include <stdio.h>
#include <string.h>

#include <ostrel/ostrel_image_stab.h>

int main(void) {
    int failures = 0;

    /* EIS: the calibration of a 1080p output with a 192-pixel margin. */
    eis_config_t ecfg = {192, 108, 1920, 1080};
    eis_context_t ectx;
    if (eis_init(&ecfg, &ectx) != 0 || ectx.gain_x != 2642720.0f) {
        printf("eis_init: unexpected gain %f\n", (double)ectx.gain_x);
        ++failures;
    }
    eis_exit(&ectx);

    /* DIS: a cleared context initialised and released. */
    static dis_context_t dctx;
    memset(&dctx, 0, sizeof dctx);
    dctx.enable_x = dctx.enable_y = 1;
    dis_config_t dcfg = {320, 180, 16, 16, 16, 16, 8, 180, 320};
    if (dis_init(&dcfg, &dctx) != 0 || dctx.proj->cur != dctx.proj_buf_a) ++failures;
    int32_t off[2] = {1, 1};
    if (dis_stabilize_frame_with_1d_proj(&dctx, off) != 0 || off[0] != 0 || off[1] != 0) ++failures;
    if (dis_exit(&dctx) != 0) ++failures;

    /* Gyro service and motion estimation: two samples, one interval. */
    if (gyrobuf_vek_mem_req() != 8264u) ++failures;
    sns_eis2_init();
    set_sns_apps_offset(1000000u);
    poke_gyro_sample(1010000u, 0, 0, 0);
    poke_gyro_sample(1020000u, 65536, 0, 0);
    gyro_sample_t samples[64];
    gyro_data_t run = {0, samples};
    gyro_interval_t iv = {1012500u, 1017500u};
    get_gyro_samples(&iv, &run);
    gyro_vec3_t ang = {0, 0, 0};
    if (run.count != 2 || get_integrated_gyro_data(&run, &iv, &ang) != 0 || ang.x != 163) {
        printf("gyro road: count %u, angle %d\n", run.count, ang.x);
        ++failures;
    }

    printf("records: dis_context_t %u, eis_context_t %u, gyrobuf_state_t %u bytes; %s\n",
           (unsigned)sizeof(dis_context_t), (unsigned)sizeof(eis_context_t),
           (unsigned)sizeof(gyrobuf_state_t), failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
