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

// Text for an XML attribute or element: & < > " ' escaped, and bytes that cannot stand in XML
// (control characters, malformed UTF-8) replaced by U+FFFD.
std::string XmlText(const std::string& bytes);

std::string DrawRunSvg(const CRunPicture& picture);
