/*
 * ostrel_image_stab.h - umbrella header of libostrel_image_stab.
 */
#ifndef OSTREL_IMAGE_STAB_H
#define OSTREL_IMAGE_STAB_H

#include "dis.h"
#include "eis.h"
#include "gyro_motion.h"
#include "gyro_service.h"

#endif /* OSTREL_IMAGE_STAB_H */
