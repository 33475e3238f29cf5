// The picture of a run as one SVG document: the cells with a legend and an MB scale, the speed
// curves below them, the headline above. Plain SVG 1.1 with its own white background and no
// external reference, so that it reads the same inline in a report, in any browser, offline.
#pragma once

#include <string>

#include "report/runpicture.h"

// Width in CSS pixels; the height follows from the number of cells.
constexpr unsigned kSvgWidth = 960;

// The colour of a class, as "#rrggbb": the window and the report share them.
const char* PictureColour(StretchClass kind);
// The colour of a cell: its class's, or grey where nothing of it was read back.
const char* CellColour(const CPictureCell& cell);
// Whether any cell of the picture was not read back (the legend then names the grey).
bool HasUnreadCells(const CRunPicture& picture);
constexpr const char* kNotReadName = "not read back";

// Text for an XML attribute or element: & < > " ' escaped, and bytes that cannot stand in XML
// (control characters, malformed UTF-8) replaced by U+FFFD.
std::string XmlText(const std::string& bytes);
// Length of the UTF-8 sequence at s[i] (1 to 4), 0 when it is malformed, overlong, a surrogate
// or past U+10FFFF.
size_t Utf8Length(const std::string& s, size_t i);

std::string DrawRunSvg(const CRunPicture& picture);
