# The asan test preset records whole allocation stacks with the slow unwinder
# (fast_unwind_on_malloc=0: the system libraries have no frame pointers, and
# the leak suppressions need the whole stack). Qt's scene-graph render thread
# deadlocks in that unwinder (llvmpipe registers the unwind tables of the code
# it compiles; libgcc then allocates under its unwinder's lock and the
# allocation's own stack trace takes that lock again), so the window tests and
# the tests that run zorvik's windows as child processes unwind by frame
# pointers instead.
set(ZORVIK_FAST_UNWIND "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=1")
# The window tests in this process also go without the leak check: the QML
# engine keeps its objects in pages of its own that LeakSanitizer does not
# scan, so its start-up (about 110 KB in every test that starts it) and every
# string and wrapper only its heap points to are reported lost, and
# frame-pointer stacks cannot tell those from ours. AddressSanitizer's and
# UBSan's checks stay on.
set(ZORVIK_WINDOW_TESTS "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=1:detect_leaks=0")

# Every test added so far in the calling directory: the product's processes
# run as children (sessions, the host, the helpers, the application), some of
# them with windows. They go without the leak check too: with frame-pointer
# stacks a block of GLib's start-up shows as allocated by g_malloc alone (one
# 16 KB block in every process that starts GStreamer), which the suppressions
# cannot tell from ours; whole stacks show it as start-up. The code those
# processes run keeps its leak checks in its own tests.
function(zorvik_fast_unwind_directory_tests)
  if(NOT ZORVIK_SANITIZE)
    return()
  endif()
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT_MODIFICATION "${ZORVIK_WINDOW_TESTS}")
  endif()
endfunction()

# Under the sanitizers (Debug, every access checked) the product's processes run
# several times slower and start slower (the executable is over a gigabyte): the
# calling directory's tests get three times their own time bound.
function(zorvik_sanitizer_timeouts)
  if(NOT ZORVIK_SANITIZE)
    return()
  endif()
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} TIMEOUT timeout)
    if(timeout)
      math(EXPR timeout "${timeout} * 3")
      set_tests_properties(${t} PROPERTIES TIMEOUT ${timeout})
    endif()
  endforeach()
endfunction()

# The discovered tests of the suites in test files that start Qt
# (testing/QtDisplay.h, or the application's window support that includes it);
# gtest_discover_tests names them only when CTest runs, so a CTest script picks
# them from the discovered lists.
function(zorvik_fast_unwind_qt_tests)
  if(NOT ZORVIK_SANITIZE)
    return()
  endif()
  set(roots)
  foreach(folder Kaldrevian Platform WindowsRemoteClient Zorvik)
    list(APPEND roots ${PROJECT_SOURCE_DIR}/${folder}/*Tests.cpp)
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${roots})
  set(suites)
  foreach(f IN LISTS files)
    file(READ ${f} text)
    if(text MATCHES "#include \"(testing/QtDisplay|Kaldrevian/Interface/InterfaceTestSupport)\\.h\"")
      string(REGEX MATCHALL "TEST(_F|_P)?\\([A-Za-z0-9_]+," found "${text}")
      foreach(m IN LISTS found)
        string(REGEX REPLACE "TEST(_F|_P)?\\(([A-Za-z0-9_]+)," "\\2" suite "${m}")
        list(APPEND suites ${suite})
      endforeach()
    endif()
  endforeach()
  # Suites whose child processes show a window (the Windows-PC tools' --show).
  list(APPEND suites WindowsWindowEndToEnd WindowsShowTool)
  list(REMOVE_DUPLICATES suites)
  list(JOIN suites "|" pattern)
  get_property(deliverables GLOBAL PROPERTY ZORVIK_DELIVERABLES)
  list(REMOVE_DUPLICATES deliverables)
  set(lists)
  foreach(d IN LISTS deliverables)
    list(APPEND lists "\${${d}Tests_TESTS}")
  endforeach()
  set(script ${CMAKE_BINARY_DIR}/FastUnwindQtTests.cmake)
  file(WRITE ${script}
    "foreach(test IN ITEMS ${lists})\n"
    "  if(test MATCHES \"^([^/.]+/)?(${pattern})\\\\.\")\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT_MODIFICATION \"${ZORVIK_WINDOW_TESTS}\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
