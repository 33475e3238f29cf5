// The command's JSON as another program reads it: python3's json module, the parser scripts
// that call tallyvane-check are most likely to use.
#pragma once

#include <string>

namespace testsupport {

// What python3's json module makes of `document`: "schema_version exit_code", then one line
// per drive, "argument verdict error-or-None"; "invalid: ..." when it is no JSON.
std::string ParsedByPython(const std::string& document);

// What `script` prints, run by python3 with the document parsed into `d` (json imported);
// "invalid: ..." when it is no JSON. The script goes through the shell in single quotes: it
// holds none.
std::string PythonReads(const std::string& document, const std::string& script);

}  // namespace testsupport
