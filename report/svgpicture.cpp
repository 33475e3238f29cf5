/*
 * Writes a CRunPicture out as one SVG string. DrawRunSvg works out all vertical positions first,
 * because the root element states the height, and then appends background, headline, note, scale,
 * legend, grid and chart from top to bottom. The helpers each return a piece of markup and keep no
 * state. Words shown to the reader go through Text and so through XmlText, while the grid and the
 * legend both take their colours from CellColour or PictureColour, which keeps them in agreement.
 */
#include "report/svgpicture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "util/numbertext.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr unsigned kColumns = 64;    // cells per row of the grid
constexpr unsigned kMargin = 16;     // around everything
constexpr unsigned kScaleWidth = 96; // the MB labels left of the rows
constexpr unsigned kChartHeight = 180;

// A coordinate or speed with one decimal, such as "13.0", with a point whatever the locale.
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    // A locale that writes a comma would break the document.
    std::replace(text, text + sizeof text, ',', '.');
    return text;
}

// Rounds to the nearest MB, unlike the scale line, which rounds down: 1.5 MiB reads "2 MB" here.
// Row labels come out exact, since cells begin at whole MiB.
std::string MbLabel(uint64_t bytes)
{
    return GroupThousands(std::to_string((bytes + kMiB / 2) / kMiB)) + " MB";
}

// The text is escaped here, so callers pass it plain. The extra attributes go in as they are and
// must begin with a space, or they would run into the y attribute.
std::string Text(unsigned x, unsigned y, const std::string& text, const char* extra = "")
{
    return "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\"" + extra + ">" +
           XmlText(text) + "</text>\n";
}

std::string Legend(const CRunPicture& picture, unsigned y)
{
    std::string svg;
    unsigned x = kMargin;
    // Draws one colour box with its name and moves x on for the next. Entries stand 130 apart, so
    // five of them begin at 16, 146, 276, 406 and 536.
    const auto entry = [&](const char* colour, const char* name) {
        svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y - 11) +
               "\" width=\"12\" height=\"12\" fill=\"" + colour + "\"/>\n";
        svg += Text(x + 18, y, name);
        x += 130;
    };
    for (StretchClass kind : {StretchClass::Intact, StretchClass::Lost, StretchClass::Overwritten,
                              StretchClass::Changed}) {
        entry(PictureColour(kind), StretchClassName(kind));
    }
    if (HasUnreadCells(picture)) {
        // A cell made only to ask CellColour for the grey, so the legend shows the same one as the
        // grid.
        CPictureCell unread;
        unread.read = false;
        entry(CellColour(unread), kNotReadName);
    }
    return svg;
}

std::string Grid(const CRunPicture& picture, unsigned top, double cell)
{
    std::string svg;
    for (size_t i = 0; i < picture.cells.size(); ++i) {
        const unsigned row = static_cast<unsigned>(i / kColumns);
        const unsigned column = static_cast<unsigned>(i % kColumns);
        // Each row is labelled with the run offset of its first cell: with cells of 1 MiB the
        // second row reads "64 MB".
        if (column == 0) {
            svg += Text(kMargin + kScaleWidth - 8, top + static_cast<unsigned>(row * cell + cell - 3),
                        MbLabel(picture.cells[i].start), " text-anchor=\"end\" font-size=\"11\"");
        }
        // The side is one pixel less than the pitch, which leaves a white line between neighbours.
        // The data-class attribute carries the class in words, or "unread", whose kind would say
        // nothing.
        svg += "<rect x=\"" + Number(kMargin + kScaleWidth + column * cell) + "\" y=\"" +
               Number(top + row * cell) + "\" width=\"" + Number(cell - 1) + "\" height=\"" +
               Number(cell - 1) + "\" fill=\"" + CellColour(picture.cells[i]) + "\" data-class=\"" +
               (picture.cells[i].read ? StretchClassName(picture.cells[i].kind) : "unread") +
               "\"/>\n";
    }
    return svg;
}

// One path through the middle of each point's bytes. The caller must pass span and most above
// zero, as both are divisors. SVG's y grows downwards, hence the 1 minus: with top 528 and most
// 60, a speed of 45 lands at 528 + 180 * 0.25 = 573.
std::string Curve(const std::vector<CSpeedPoint>& points, uint64_t span, double top, double most,
                  double left, double width, const char* colour)
{
    std::string path;
    for (const CSpeedPoint& point : points) {
        if (point.bytes == 0) {
            continue;
        }
        const double middle = static_cast<double>(point.start + point.bytes / 2);
        const double x = left + width * std::min(1.0, middle / static_cast<double>(span));
        const double y = top + kChartHeight * (1 - std::min(1.0, point.mbps / most));
        // The first point moves the pen and the later ones draw lines to it, so the points must
        // come in order along the drive.
        path += (path.empty() ? "M" : " L") + Number(x) + " " + Number(y);
    }
    if (path.empty()) {
        return {};
    }
    return "<path d=\"" + path + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"2\"/>\n";
}

std::string SpeedChart(const CRunPicture& picture, unsigned top)
{
    // Starting at 1 keeps the divisors in Curve above zero when there are no speeds. Both curves
    // share one scale, so their heights can be compared, and span grows if a profile reaches past
    // the tested bytes.
    double most = 1;
    uint64_t span = std::max<uint64_t>(picture.testedBytes, 1);
    for (const auto* points : {&picture.writeSpeed, &picture.readSpeed}) {
        for (const CSpeedPoint& point : *points) {
            most = std::max(most, point.mbps);
            span = std::max(span, point.start + point.bytes);
        }
    }
    // Rounds the top of the axis up to a multiple of ten: 43.2 gives 50, and an empty chart gets
    // 10.
    most = std::ceil(most / 10) * 10;
    const double left = kMargin + kScaleWidth;
    const double width = kSvgWidth - left - kMargin;
    std::string svg = Text(kMargin, top - 8, "Speed along the drive (MB/s)", " font-weight=\"bold\"");
    svg += "<rect x=\"" + Number(left) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
           Number(width) + "\" height=\"" + std::to_string(kChartHeight) +
           "\" fill=\"none\" stroke=\"#888888\"/>\n";
    svg += Text(static_cast<unsigned>(left) - 8, top + 10, Number(most) + " MB/s",
                " text-anchor=\"end\" font-size=\"11\"");
    svg += Text(static_cast<unsigned>(left) - 8, top + kChartHeight, "0",
                " text-anchor=\"end\" font-size=\"11\"");
    svg += Text(static_cast<unsigned>(left + width), top + kChartHeight + 14, MbLabel(span),
                " text-anchor=\"end\" font-size=\"11\"");
    svg += Curve(picture.writeSpeed, span, top, most, left, width, "#1f77b4");
    svg += Curve(picture.readSpeed, span, top, most, left, width, "#e377c2");
    // Two lines of key below the frame, at 30 and 48 under it. DrawRunSvg leaves 60 there, so
    // another line needs more height. A missing curve has its note in place of its name.
    unsigned y = top + kChartHeight + 30;
    svg += "<rect x=\"" + std::to_string(kMargin) + "\" y=\"" + std::to_string(y - 6) +
           "\" width=\"14\" height=\"3\" fill=\"#1f77b4\"/>\n" +
           Text(kMargin + 20, y, picture.writeSpeed.empty() ? picture.writeSpeedNote : "write");
    y += 18;
    svg += "<rect x=\"" + std::to_string(kMargin) + "\" y=\"" + std::to_string(y - 6) +
           "\" width=\"14\" height=\"3\" fill=\"#e377c2\"/>\n" +
           Text(kMargin + 20, y, picture.readSpeed.empty() ? picture.readSpeedNote : "read");
    return svg;
}

}  // namespace

const char* PictureColour(StretchClass kind)
{
    switch (kind) {
    case StretchClass::Intact:
        return "#2ca02c";
    case StretchClass::Lost:
        return "#d62728";
    case StretchClass::Overwritten:
        return "#ff7f0e";
    case StretchClass::Changed:
        return "#9467bd";
    }
    return "#7f7f7f";
}

size_t Utf8Length(const std::string& s, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could begin only overlong forms, and
    // 0xF5 and up would pass U+10FFFF, so none of them may lead.
    const unsigned char lead = byte(i);
    size_t length = lead < 0x80                   ? 1
                    : lead >= 0xC2 && lead < 0xE0 ? 2
                    : lead >= 0xE0 && lead < 0xF0 ? 3
                    : lead >= 0xF0 && lead < 0xF5 ? 4
                                                  : 0;
    if (length == 0 || i + length > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    // Overlong forms, surrogates and past U+10FFFF.
    if ((lead == 0xE0 && byte(i + 1) < 0xA0) || (lead == 0xED && byte(i + 1) >= 0xA0) ||
        (lead == 0xF0 && byte(i + 1) < 0x90) || (lead == 0xF4 && byte(i + 1) >= 0x90)) {
        return 0;
    }
    return length;
}

const char* CellColour(const CPictureCell& cell)
{
    return cell.read ? PictureColour(cell.kind) : "#b0b0b0";
}

bool HasUnreadCells(const CRunPicture& picture)
{
    return std::any_of(picture.cells.begin(), picture.cells.end(),
                       [](const CPictureCell& cell) { return !cell.read; });
}

std::string XmlText(const std::string& bytes)
{
    std::string text;
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const size_t length = Utf8Length(bytes, i);
        // Only the one byte is replaced and the scan goes on at the next, so good text after a
        // broken sequence is kept. Tab and newline pass; a carriage return is replaced like the
        // other control characters.
        if (length == 0 || (c < 0x20 && c != '\t' && c != '\n')) {
            text += "\xEF\xBF\xBD";
            i += 1;
            continue;
        }
        switch (c) {
        case '&': text += "&amp;"; break;
        case '<': text += "&lt;"; break;
        case '>': text += "&gt;"; break;
        case '"': text += "&quot;"; break;
        case '\'': text += "&#39;"; break;
        // Multi-byte sequences end up here and are copied whole, since a lead byte matches none of
        // the cases above.
        default: text.append(bytes, i, length);
        }
        i += length;
    }
    return text;
}

std::string DrawRunSvg(const CRunPicture& picture)
{
    // (960 - 32 - 96) / 64 gives a cell pitch of 13, so the grid is as wide as the chart below it.
    const double cell = (kSvgWidth - 2.0 * kMargin - kScaleWidth) / kColumns;
    // Rounds up to count a last row that is not full. 2,048 cells make 32 rows, 416 high; without
    // a note the chart then begins at 72 + 416 + 40 = 528 and the document is 768 high.
    const unsigned rows = static_cast<unsigned>((picture.cells.size() + kColumns - 1) / kColumns);
    const unsigned noteHeight = picture.note.empty() ? 0 : 18;
    const unsigned gridTop = kMargin + 56 + noteHeight;
    const unsigned chartTop = gridTop + static_cast<unsigned>(std::ceil(rows * cell)) + 40;
    const unsigned height = chartTop + kChartHeight + 60;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
                      std::to_string(kSvgWidth) + "\" height=\"" + std::to_string(height) +
                      "\" viewBox=\"0 0 " + std::to_string(kSvgWidth) + " " +
                      std::to_string(height) +
                      "\" font-family=\"sans-serif\" font-size=\"13\" fill=\"#000000\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += Text(kMargin, kMargin + 14, picture.headline, " font-weight=\"bold\"");
    if (!picture.note.empty()) {
        svg += Text(kMargin, kMargin + 32, picture.note);
    }
    svg += Text(kMargin, kMargin + 32 + noteHeight, picture.scale);
    svg += Legend(picture, gridTop - 8);
    svg += Grid(picture, gridTop + 4, cell);
    svg += SpeedChart(picture, chartTop);
    svg += "</svg>\n";
    return svg;
}
