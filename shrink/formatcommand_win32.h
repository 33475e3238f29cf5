// The command line of Windows' own format for the shrunk drive's new volume. Plain text, so
// the unit tests check it. Windows only.
#pragma once

#include <string>

#include "shrink/shrinkplan.h"

// `formatPath` (quoted) X: /FS:FAT32|exFAT /Q [/V:LABEL] /Y: a quick format that asks nothing
// (/Y answers its question; without a label standard input answers the label's). The label as
// FilesystemLabel writes it, in quotes when it holds a space. Empty when `letter` is no letter,
// `filesystem` is Auto or LabelProblem refuses the label: nothing else could reach the line.
std::string FormatCommandLine(const std::string& formatPath, char letter,
                              ShrinkFilesystem filesystem, const std::string& label);
