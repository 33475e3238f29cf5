/*
 * Builds the report page as one string, piece by piece from the caller's input, and writes no file
 * itself. FormatHtmlReport lays down the head and headline, then appends the drive table, the
 * verdict, the findings, the SVG map and last the run's JSON. The helpers share no state: each
 * returns finished markup, so text from the input passes through XmlText where it is put in, and
 * the JSON through ScriptSafeJson instead. CleanDriveText is a separate step that FormatHtmlReport
 * does not run.
 */
#include "report/htmlreport.h"

#include "report/svgpicture.h"
#include "util/numbertext.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// An empty value drops the whole row, so callers pass unknown fields straight in without testing
// them.
std::string Row(const std::string& name, const std::string& value)
{
    if (value.empty()) {
        return {};
    }
    return "<tr><th>" + XmlText(name) + "</th><td>" + XmlText(value) + "</td></tr>\n";
}

// Rounds down to whole units of kMiB: 5,767,168 bytes (5.5 units) gives "5 MB".
std::string MbPlace(uint64_t bytes)
{
    return GroupThousands(bytes / kMiB) + " MB";
}

std::string DriveTable(const CReportInput& input)
{
    const CReportDrive& drive = input.drive;
    // A size of 0 means unknown and becomes empty text, which makes Row leave the line out.
    const auto bytes = [](uint64_t count) {
        return count == 0 ? std::string()
                          : ClaimedSizeText(count) + " (" + GroupThousands(count) + " bytes)";
    };
    std::string filesystem = drive.filesystem;
    // The filesystem's size is added only where it tells something new: claimedBytes may itself be
    // that size, and the same figure would then stand twice. Without a filesystem name the size
    // stands alone, with no leading comma.
    if (drive.filesystemBytes != 0 && drive.filesystemBytes != drive.claimedBytes) {
        filesystem += (filesystem.empty() ? "" : ", ") + bytes(drive.filesystemBytes);
    }
    return "<table>\n" + Row("Drive", drive.name) + Row("Vendor", drive.vendor) +
           Row("Model", drive.model) + Row("Serial number", drive.serial) +
           Row("Claimed capacity", bytes(drive.claimedBytes)) + Row("File system", filesystem) +
           Row("Volume identity", drive.identity) + Row("Tested", input.date) +
           Row("Program", "Tallyvane " + input.version) + "</table>\n";
}

std::string Verdict(const CReportInput& input)
{
    std::string html;
    for (size_t i = 0; i < input.verdictLines.size(); ++i) {
        html += i == 0 ? "<p class=\"verdict\">" + XmlText(input.verdictLines[i]) + "</p>\n"
                       : "<p>" + XmlText(input.verdictLines[i]) + "</p>\n";
    }
    return html;
}

std::string Findings(const CReportInput& input)
{
    const CLossSummary& summary = input.summary;
    // With nothing read back the figures below would all describe an untested drive, so the
    // picture's note, or a fixed sentence, takes the place of the table.
    if (summary.testedBytes == 0) {
        return input.picture.note.empty()
                   ? "<p>Nothing of the run was read back, so no part of the drive is mapped.</p>\n"
                   : "<p>" + XmlText(input.picture.note) + "</p>\n";
    }
    std::string html = "<table>\n" + Row("Tested", MbPlace(summary.testedBytes)) +
                       Row("Came back as written", MbPlace(summary.intactBytes)) +
                       Row("Usable from the start", SizeText(summary.usableBytes));
    if (summary.wrapPeriod != 0) {
        html += Row("Wraps every", MbPlace(summary.wrapPeriod));
    }
    html += "</table>\n";
    // One pass over the map per class groups the ranges under their headings. The counters start
    // anew in each pass, so the limit holds per class: 250 lost ranges give 200 lines and "and 50
    // more".
    for (StretchClass kind : {StretchClass::Lost, StretchClass::Overwritten, StretchClass::Changed}) {
        std::string rows;
        size_t listed = 0;
        size_t more = 0;
        for (const CLossRange& range : input.map.Ranges()) {
            if (range.kind != kind) {
                continue;
            }
            if (listed == kMaxReportRanges) {
                ++more;
                continue;
            }
            ++listed;
            rows += "<li>" + MbPlace(range.start) + " to " + MbPlace(range.end) + "</li>\n";
        }
        if (listed == 0) {
            continue;
        }
        html += "<h3>" + XmlText(StretchClassName(kind)) + "</h3>\n<ul>\n" + rows;
        if (more != 0) {
            html += "<li>and " + GroupThousands(more) + " more</li>\n";
        }
        html += "</ul>\n";
    }
    return html;
}

}  // namespace

// The limit counts characters kept, not bytes, so the result can be longer than kMaxDriveText
// bytes. Dropped bytes do not count towards it.
std::string CleanDriveText(const std::string& raw)
{
    std::string text;
    size_t characters = 0;
    for (size_t i = 0; i < raw.size() && characters < kMaxDriveText;) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        const size_t length = Utf8Length(raw, i);
        // Tested before anything is copied; moving on by a single byte lets the scan pick up again
        // at the next well-formed character. Nothing replaces what is dropped: "A", a tab, "B"
        // becomes "AB".
        if (length == 0 || c < 0x20 || c == 0x7F) {
            i += 1;  // not text: dropped
            continue;
        }
        // Compares with the text kept so far, not with the raw neighbour, so two spaces with a
        // dropped byte between them still become one.
        if (c == ' ' && (text.empty() || text.back() == ' ')) {
            i += 1;
            continue;
        }
        text.append(raw, i, length);
        ++characters;
        i += length;
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

std::string ScriptSafeJson(const std::string& json)
{
    std::string safe;
    safe.reserve(json.size());
    for (char c : json) {
        // An HTML parser ends a script element at the first "</script", even inside a JSON string,
        // so no '<' may remain.
        if (c == '<') {
            safe += "\\u003c";
        } else {
            safe += c;
        }
    }
    return safe;
}

std::string FormatHtmlReport(const CReportInput& input)
{
    const std::string title = "Tallyvane report: " + (input.drive.name.empty() ? std::string("drive") : input.drive.name);
    // The policy blocks scripts and every fetch; inline styles stay allowed because the page's own
    // style block needs them.
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'; img-src data:\">\n<title>" +
        XmlText(title) +
        "</title>\n<style>\n"
        "body{font-family:sans-serif;max-width:1000px;margin:2em auto;padding:0 1em;"
        "color:#000;background:#fff}\n"
        "th{text-align:left;padding-right:2em;font-weight:normal;color:#444}\n"
        ".headline{font-size:1.3em;font-weight:bold}\n.verdict{font-weight:bold}\n"
        "svg{max-width:100%;height:auto}\n</style>\n</head>\n<body>\n<h1>" +
        XmlText(title) + "</h1>\n<p class=\"headline\">" + XmlText(input.picture.headline) +
        "</p>\n";
    html += DriveTable(input);
    html += "<h2>Verdict</h2>\n" + Verdict(input);
    html += "<h2>What came back</h2>\n" + Findings(input);
    html += "<h2>Map of the run</h2>\n" + DrawRunSvg(input.picture);
    html += "<p>For tools, the run as <code>tallyvane-check --json</code> gives it is in this "
            "file, in the script element \"run\".</p>\n<script type=\"application/json\" id=\"run\">\n" +
            ScriptSafeJson(input.json) + "\n</script>\n</body>\n</html>\n";
    return html;
}
