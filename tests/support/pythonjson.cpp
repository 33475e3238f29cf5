/*
 * Passes a JSON document to python3 through a temporary file and returns what the script prints.
 * ParsedByPython is PythonReads with a fixed script.
 */
#include "tests/support/pythonjson.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

std::string ParsedByPython(const std::string& document)
{
    return PythonReads(
        document,
        "print(d[\"schema_version\"], d[\"exit_code\"])\n"
        "for r in d[\"drives\"]: print(r[\"argument\"], r[\"verdict\"], r[\"error\"])");
}

std::string PythonReads(const std::string& document, const std::string& script)
{
    char path[] = "/tmp/tallyvane-json-XXXXXX";
    // Replaces the X's in place, so `path` must be a writable array.
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "no temporary file for the JSON document";
        return {};
    }
    const bool written =
        ::write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
    ::close(fd);
    EXPECT_TRUE(written) << "writing " << path;
    // The script starts at column 0, after the try block, so its lines must be unindented too.
    // sys.exit() keeps it from running on invalid JSON.
    const std::string command =
        "python3 -c 'import json, sys\n"
        "try:\n"
        "    d = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
        "except ValueError as e:\n"
        "    print(\"invalid:\", e); sys.exit()\n" +
        script + "' " + std::string(path);
    std::string parsed;
    // Only standard output is captured; a Python traceback goes to the test's own stderr.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) parsed += buffer;
        ::pclose(pipe);
    }
    ::unlink(path);
    return parsed;
}

}  // namespace testsupport
