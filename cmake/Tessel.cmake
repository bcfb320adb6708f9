# Shared build settings for the project's own targets.

# Source paths in log lines and exceptions are relative to the project root.
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=>")

if(TESSEL_SANITIZE)
  set(_tessel_san "-fsanitize=${TESSEL_SANITIZE}" -fno-omit-frame-pointer)
  if(TESSEL_SANITIZE MATCHES "undefined")
    list(APPEND _tessel_san -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_tessel_san})
  add_link_options(${_tessel_san})
endif()

# Fuzzers need every library instrumented for coverage.
if(TESSEL_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Warnings are errors for the project's own code; third-party headers come in
# through imported targets and are therefore system headers.
function(tessel_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic
    -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Werror>)
  # Clang checks which lock guards which member (tessel/sys/mutex.h).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>)
  endif()
endfunction()

function(tessel_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TESSEL_CODE_TARGETS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  tessel_warnings(${target})
endfunction()

# A program carries its product version, the way a version resource would.
# MANIFEST: on Windows, an application manifest to embed (the programs
# without one run as their caller, asInvoker).
# WINDOWLESS: on Windows, a program of the GUI subsystem (no console window)
# that carries the message table its Event Log entries are shown with (the
# framework writes what happens before its log exists there).
function(tessel_executable target)
  cmake_parse_arguments(ARG "WINDOWLESS" "VERSION;MANIFEST" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_VERSION)
    set(ARG_VERSION ${PROJECT_VERSION})
  endif()
  if(WIN32)
    # A real version resource, which Windows shows and the program reads;
    # the manifest is resource 1 of type 24 (RT_MANIFEST), which the loader
    # reads when it starts the program.
    set(_manifest "")
    if(ARG_MANIFEST)
      get_filename_component(_manifest_path ${ARG_MANIFEST} ABSOLUTE)
      set(_manifest "1 24 \"${_manifest_path}\"\n")
    endif()
    set(_messages "")
    if(ARG_WINDOWLESS)
      # Last in the script: LANGUAGE holds for what follows it.
      set(_messages_source ${PROJECT_SOURCE_DIR}/application/src/application/impl/windows/event_messages.mc)
      set(_messages_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_messages)
      set(_messages_table ${_messages_dir}/MSG00001.bin)
      add_custom_command(OUTPUT ${_messages_table}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_messages_dir}
        COMMAND ${TESSEL_WINDMC} -h ${_messages_dir} -r ${_messages_dir} ${_messages_source}
        DEPENDS ${_messages_source} VERBATIM)
      set(_messages "LANGUAGE 0x9, 0x1\n1 MESSAGETABLE \"${_messages_table}\"\n")
    endif()
    string(REPLACE "." "," _numbers "${ARG_VERSION}")
    set(_version_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    file(CONFIGURE OUTPUT ${_version_file} CONTENT "${_manifest}1 VERSIONINFO
FILEVERSION ${_numbers}
PRODUCTVERSION ${_numbers}
BEGIN
  BLOCK \"StringFileInfo\"
  BEGIN
    BLOCK \"040904B0\"
    BEGIN
      VALUE \"CompanyName\", \"corvid\"
      VALUE \"FileVersion\", \"${ARG_VERSION}\"
      VALUE \"ProductName\", \"${target}\"
      VALUE \"ProductVersion\", \"${ARG_VERSION}\"
    END
  END
  BLOCK \"VarFileInfo\"
  BEGIN
    VALUE \"Translation\", 0x409, 1200
  END
END
${_messages}")
  else()
    set(_version_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
    file(CONFIGURE OUTPUT ${_version_file} CONTENT
      "extern \"C\" const char* tessel_product_version() { return \"${ARG_VERSION}\"; }\n")
  endif()
  add_executable(${target} ${ARG_SOURCES} ${_version_file})
  if(ARG_MANIFEST AND WIN32)
    set_property(SOURCE ${_version_file} APPEND PROPERTY OBJECT_DEPENDS ${_manifest_path})
  endif()
  if(ARG_WINDOWLESS AND WIN32)
    set_property(SOURCE ${_version_file} APPEND PROPERTY OBJECT_DEPENDS ${_messages_table})
    target_link_options(${target} PRIVATE -Wl,--subsystem,windows)
  endif()
  set_property(GLOBAL APPEND PROPERTY TESSEL_CODE_TARGETS ${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  tessel_warnings(${target})
endfunction()

# One GoogleTest executable per module (or area of one); every test becomes a
# CTest case. Each links the shared test support.
function(tessel_test target)
  if(NOT TESSEL_BUILD_TESTS)
    return()
  endif()
  # TSAN: the test also runs under ThreadSanitizer.
  # INCLUDES: extra include directories, e.g. a module's private sources.
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} tessel_test_support tessel_test_main)
  tessel_warnings(${target})
  set(_label unit)
  if(ARG_TSAN)
    set(_label tsan)
    set_property(GLOBAL APPEND PROPERTY TESSEL_TSAN_TESTS ${target})
  endif()
  # The test main gives every program a registry store root of its own, so
  # none reaches the machine's or the user's real stores, however it is run.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${_label} TIMEOUT 300)
endfunction()
