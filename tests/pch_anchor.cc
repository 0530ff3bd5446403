// The one file the shared precompiled header of the test programs is built with (see
// CMakeLists.txt); it has no code of its own.
