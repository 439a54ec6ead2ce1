/* A camera team's first program against the installed caller library,
 * linked through ostrel::pipeline or `pkg-config ostrel_pipeline` alone:
 * the shared object has to come along by itself. */
#include <stdio.h>

#include <ostrel/ostrel_image_stab.h>
#include <ostrel_pipeline.h>

int main(void) {
    int failures = 0;

    /* Projections: 720p is projected whole at full resolution. */
    ostrel_proj_layout_t layout;
    if (ostrel_proj_plan(1280, 720, 1, &layout) != OSTREL_PIPELINE_OK || layout.cols != 1280u ||
        layout.rows != 720u || ostrel_proj_scratch_bytes(&layout) == 0) {
        printf("ostrel_proj_plan: unexpected layout\n");
        ++failures;
    }

    /* The planner: a still camera keeps the window centred. */
    ostrel_planner_t planner;
    ostrel_planner_config_t pc = {33333, 32, 18, 0};
    ostrel_planner_out_t out = {0, 0, {1, 1}, {1, 1}};
    const int32_t still[2] = {0, 0};
    if (ostrel_planner_init(&planner, &pc) != OSTREL_PIPELINE_OK ||
        ostrel_planner_push(&planner, still, OSTREL_PLANNER_UNMEASURED, &out) != OSTREL_PIPELINE_OK ||
        !out.ready || out.offset[0] != 0 || out.offset[1] != 0) {
        printf("planner: unexpected first offset\n");
        ++failures;
    }

    /* The shared object, reached through the caller library's link flags. */
    if (gyrobuf_vek_mem_req() != 8264u) ++failures;

    printf("caller library: projections %s, %s\n", ostrel_proj_form_name(), failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
