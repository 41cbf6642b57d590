// Holds the test folders' shared precompiled header (cmake/Modules.cmake).
