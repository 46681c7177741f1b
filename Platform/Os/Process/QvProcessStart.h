// Starting programs of the computer's drives (Windows paths as QvWinPath.h maps them) and reading
// their exit codes: CreateProcess in two forms, and GetExitCodeProcess.
//
// The program receives its arguments as separate arguments; the Windows command line it was given
// (what GetCommandLine answers on Windows) is in its environment as QV_COMMAND_LINE.
#pragma once

#include <string>
#include <vector>

#include "QvHandle.h"
#include "QvThread.h"
#include "QvWinBase.h"

namespace qv::os {

struct PROCESS_INFORMATION {
  HANDLE hProcess;  // signalled when the process ends; close it with CloseHandle
  DWORD dwProcessId;
};

// Starts the program at applicationName with the command line's arguments (split at blanks
// outside double quotes; the first word is the program's name and is not passed). FALSE with the
// last error when the path does not resolve, the file is no program or it cannot be started.
BOOL CreateProcess(const char* applicationName, const char* commandLine, PROCESS_INFORMATION* info);
// The same with the arguments given one by one; the command line is the quoted path and the
// arguments joined by blanks.
BOOL CreateProcess(const char* applicationName, const std::vector<std::string>& arguments, PROCESS_INFORMATION* info);

// The exit code of a process this process started, or STILL_ACTIVE while it runs; a process ended
// by a signal answers 128 + the signal.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

}  // namespace qv::os
