// The plugin that holds ostrelstab (libgstostrelstab.so, installed under the
// prefix's lib/gstreamer-1.0/).
#include <gst/gst.h>

#include "ostrelstab.h"

namespace {

gboolean plugin_init(GstPlugin *plugin) { return gst_ostrel_stab_register(plugin); }

}  // namespace

#define PACKAGE "ostrel_image_stab"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, ostrelstab,
                  "Video stabilisation over the ostrel stabiliser session", plugin_init, OSTREL_VERSION,
                  "Proprietary", "ostrel_image_stab", "ostrel_image_stab")
