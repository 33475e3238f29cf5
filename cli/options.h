// The command line of tallyvane-check, parsed with CLI11.
#pragma once

#include <ostream>
#include <string>
#include <vector>

enum class CheckMode { WriteAndVerify, WriteOnly, VerifyOnly };

struct CheckOptions {
    bool list = false;
    bool json = false;
    bool quiet = false;
    CheckMode mode = CheckMode::WriteAndVerify;
    bool allowSystemDisk = false;  // write to a drive that holds the running system
    std::vector<std::string> drives;  // mount points or letters, as given
};

// Exit code 2: a command line that cannot run.
constexpr int kExitUsage = 2;

// Parses argv into `options`. Returns -1 when the command should run; otherwise the exit code
// the program ends with: 0 after --help (written to `out`), kExitUsage after a bad command
// line (what is wrong and a pointer to --help written to `err`).
int ParseCheckOptions(int argc, const char* const* argv, CheckOptions& options, std::ostream& out,
                      std::ostream& err);
