// The crash reporter: on a fatal signal (on Windows an unhandled exception,
// with a minidump) it writes one report file and a copy of the attached file
// into the crash directory, then lets the process die with its signal or
// code. Nothing is uploaded.
//
// Threading: InitSDK once, from any thread, before the threads whose crashes
// it should see are likely to crash; a crash on any thread is reported once,
// by the first thread that crashes.
// Errors: InitSDK returns false; a report that cannot be written is lost.
#pragma once

#include <cstdint>

// Zero-terminated UTF-16 fields. In paths, a lone U+DC80..U+DCFF stands for
// the byte 0x80..0xFF, so that a path that is not UTF-8 keeps its bytes.
struct CrashInfo {
  char16_t appId[64];
  char16_t version[64];
  char16_t deviceId[64];
  char16_t appendFile[260];
};
static_assert(sizeof(CrashInfo) == 904, "CrashInfo layout");

// Called once the report is written; its text is added to the report. A
// watchdog armed as the crash is caught ends the process with the crash's
// code should the report take more than 30 s or this callback more than
// 3 s, so a report or callback that hangs cannot keep it alive.
using CrashCallback = const char16_t* (*)();

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT.
// Returns false when the directory is unusable (reporting stays off).
bool InitSDK(const char16_t* crashDirectory, CrashInfo info, CrashCallback callback);
