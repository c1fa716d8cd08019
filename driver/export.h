#ifndef DVP_DRIVER_EXPORT_H
#define DVP_DRIVER_EXPORT_H

// Only the host interface leaves the library: everything else is built with hidden visibility.
#if defined(_WIN32)
#if defined(DVP_BUILDING_LIBRARY)
#define DVP_EXPORT __declspec(dllexport)
#else
#define DVP_EXPORT __declspec(dllimport)
#endif
#else
#define DVP_EXPORT __attribute__((visibility("default")))
#endif

#endif // DVP_DRIVER_EXPORT_H
