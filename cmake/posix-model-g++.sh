#!/bin/sh
# The compiler and linker launcher of cmake/DvpPosixThreads.cmake: CMake calls it with the
# toolchain's win32-model g++ and its arguments; it runs the posix-model g++ of the same name.
compiler=$1
shift
case "$compiler" in
*-win32) exec "${compiler%-win32}-posix" "$@" ;;
*) echo "posix-model-g++: $compiler is not a win32-model MinGW g++" >&2; exit 1 ;;
esac
