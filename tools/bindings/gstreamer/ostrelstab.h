// ostrelstab: a GStreamer video filter over the caller library's stabiliser
// session (ostrel_stab_*), so that a capture pipeline gets the crop that the
// tool and a device get. See docs/bindings.md for the element's contract.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_OSTREL_STAB (gst_ostrel_stab_get_type())
G_DECLARE_FINAL_TYPE(GstOstrelStab, gst_ostrel_stab, GST, OSTREL_STAB, GstElement)

// Registers the element with the plugin.
gboolean gst_ostrel_stab_register(GstPlugin *plugin);

G_END_DECLS
