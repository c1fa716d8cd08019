#ifndef DVP_DELTADVP_EXPORT_H
#define DVP_DELTADVP_EXPORT_H

// Only the host interface leaves the library: everything else is built with hidden visibility.
// On Windows dllexport for every side: the DLL exports exactly these, the tests link the same
// objects statically, and a host linking the import library reaches them through its thunks.
#if defined(_WIN32)
#define DVP_EXPORT __declspec(dllexport)
#else
#define DVP_EXPORT __attribute__((visibility("default")))
#endif

#endif // DVP_DELTADVP_EXPORT_H
