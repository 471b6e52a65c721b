// The image cache: PNG resources of the main bundle (ui/Resources.h), decoded
// once per name into cairo image surfaces, one image pixel a point. A name
// that names no readable image is cached as null too, so it is looked up only
// once. Images stay for the life of the process; callers never free them.
//
// The cache is guarded by a process-wide recursive mutex, so any thread may
// ask; the interface asks from the main thread.
#pragma once

#include "json/Elements.h"

typedef struct _cairo_surface cairo_surface_t;

namespace ui {

// The image of the resource `name`, split at its last dot into the resource's
// name and type ("a.b.png" is "a.b" of type "png"); null when it is missing or
// no image.
cairo_surface_t* GetImage(const char* name);

// The image named by the string member `property` of `properties`, passed
// through the asset resolver first; null when the member is missing or no
// string.
cairo_surface_t* LoadImage(const json::Object& properties, const char* property);

}  // namespace ui
