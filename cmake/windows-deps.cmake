# The Windows build's libraries, from the cache scripts/windows-deps.sh
# fills, as the same imported targets the Linux build finds on the system.
if(NOT TESSEL_WINDOWS_DEPS OR NOT EXISTS "${TESSEL_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "TESSEL_WINDOWS_DEPS must name the directory scripts/windows-deps.sh printed")
endif()
set(_deps "${TESSEL_WINDOWS_DEPS}")
set(_sysroot /usr/x86_64-w64-mingw32)

find_package(Threads REQUIRED)

# The system's wide-character interfaces, without the rarely used parts of
# <windows.h> (whose old winsock clashes with winsock2) or its min and max.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

function(_tessel_static_import target library)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${library}"
    INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include")
endfunction()

# Header-only, from Debian's headers; spdlog and fmt compiled into their users.
add_library(tessel_windows_headers INTERFACE)
target_include_directories(tessel_windows_headers SYSTEM INTERFACE "${_deps}/headers")
add_library(Boost::headers ALIAS tessel_windows_headers)
add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
target_link_libraries(spdlog::spdlog INTERFACE tessel_windows_headers)
# Wide file names: the log opens where the ANSI code page cannot spell its path.
target_compile_definitions(spdlog::spdlog INTERFACE
  SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY SPDLOG_WCHAR_FILENAMES)
add_library(websocketpp::websocketpp INTERFACE IMPORTED GLOBAL)
target_link_libraries(websocketpp::websocketpp INTERFACE tessel_windows_headers ws2_32 mswsock)

_tessel_static_import(ZLIB::ZLIB "${_sysroot}/lib/libz.a")
_tessel_static_import(OpenSSL::Crypto "${_deps}/lib/libcrypto.a")
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
_tessel_static_import(OpenSSL::SSL "${_deps}/lib/libssl.a")
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
_tessel_static_import(JsonCpp::JsonCpp "${_deps}/lib/libjsoncpp.a")
_tessel_static_import(tessel_cryptopp "${_deps}/lib/libcryptopp.a")
_tessel_static_import(LibArchive::LibArchive "${_deps}/lib/libarchive.a")
set_property(TARGET LibArchive::LibArchive PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB bcrypt)
set_property(TARGET LibArchive::LibArchive PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)

# The web-framework library, compiled once from its source package's split
# header and source, under the name the Linux build gets from pkg-config, with
# TLS and compression as the Linux build's system library has them. Windows
# keeps a listening socket's first backlog: ask for the longest at once.
add_library(tessel_httplib STATIC "${_deps}/httplib/httplib.cc")
target_include_directories(tessel_httplib SYSTEM PUBLIC "${_deps}/httplib")
target_compile_definitions(tessel_httplib PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT
  CPPHTTPLIB_LISTEN_BACKLOG=SOMAXCONN)
target_link_libraries(tessel_httplib PUBLIC OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 cryptui)
add_library(PkgConfig::HTTPLIB ALIAS tessel_httplib)

if(TESSEL_BUILD_TESTS)
  _tessel_static_import(GTest::gtest "${_deps}/lib/libgtest.a")
  set_property(TARGET GTest::gtest PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
  _tessel_static_import(GTest::gmock "${_deps}/lib/libgmock.a")
  set_property(TARGET GTest::gmock PROPERTY INTERFACE_LINK_LIBRARIES GTest::gtest)
  _tessel_static_import(GTest::gtest_main "${_deps}/lib/libgtest_main.a")
  set_property(TARGET GTest::gtest_main PROPERTY INTERFACE_LINK_LIBRARIES GTest::gtest)
  include(GoogleTest)
  enable_testing()
  # Test programs run under Wine, in a prefix of this build's own.
  set(CMAKE_CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/scripts/wine-run.sh;${CMAKE_BINARY_DIR}/wine-prefix")
endif()
