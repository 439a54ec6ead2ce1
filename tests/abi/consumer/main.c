/* A camera team's first program against the installed library. */
#include <stdio.h>

#include <ostrel/ostrel_image_stab.h>

int main(void) {
    printf("records: dis_context_t %u, eis_context_t %u, gyrobuf_state_t %u bytes\n",
           (unsigned)sizeof(dis_context_t), (unsigned)sizeof(eis_context_t),
           (unsigned)sizeof(gyrobuf_state_t));
    return sizeof(gyrobuf_state_t) == 8264 ? 0 : 1;
}
