// Texts of the status values shared by every part of the caller library.
#include "ostrel_pipeline.h"

extern "C" const char *ostrel_pipeline_status_text(int status) {
    switch (status) {
    case OSTREL_PIPELINE_OK:
        return "success";
    case OSTREL_PIPELINE_E_NULL:
        return "a required pointer is null";
    case OSTREL_PIPELINE_E_INVALID:
        return "an argument is outside its range";
    case OSTREL_PIPELINE_E_NO_MEMORY:
        return "not enough memory";
    case OSTREL_PIPELINE_E_POOR_FIT:
        return "the data do not support a confident answer";
    case OSTREL_PIPELINE_E_BUSY:
        return "another session is running in this process";
    default:
        return "unknown status";
    }
}
