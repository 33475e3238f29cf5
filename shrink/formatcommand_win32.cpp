/*
 * Refuses whatever could not stand unambiguously on a command line, then joins the remaining parts
 * in a fixed order.
 */
#include "shrink/formatcommand_win32.h"

std::string FormatCommandLine(const std::string& formatPath, char letter,
                              ShrinkFilesystem filesystem, const std::string& label)
{
    // Capitals only: 'e' gives an empty result just as '1' does.
    if (letter < 'A' || letter > 'Z' || filesystem == ShrinkFilesystem::Auto ||
        formatPath.empty() || formatPath.find('"') != std::string::npos ||
        !LabelProblem(label, filesystem).empty())
        return {};
    // Letter E, exFAT and the label MY STICK give: E: /FS:exFAT /Q /V:"MY STICK" /Y after the
    // quoted path.
    std::string line =
        "\"" + formatPath + "\" " + letter + ": /FS:" + ShrinkFilesystemName(filesystem) + " /Q";
    if (!label.empty()) {
        const std::string written = FilesystemLabel(label, filesystem);
        // The label check lets through no quote, so quotes cannot be unbalanced by it.
        line +=
            written.find(' ') == std::string::npos ? " /V:" + written : " /V:\"" + written + "\"";
    }
    return line + " /Y";
}
