/*
 * Draws the picture of a run as text lines, a legend, a grid of cells and a speed chart, and shows
 * it in a resizable dialog that can save it as a PNG. Layout turns a client size into positions;
 * painting, CellRect and CellAt all start from it, so what is drawn and what is hit agree. Render
 * is the one drawing path: OnPaint runs it on the window in theme colours, SavePng on a bitmap in
 * black on white. Nothing about the layout is cached, so a resize only has to repaint.
 */
#include "dialog/runview.h"

#include <algorithm>
#include <cmath>

#include <wx/button.h>
#include <wx/dcbuffer.h>
#include <wx/dcgraph.h>
#include <wx/dcmemory.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include "report/svgpicture.h"
#include "util/numbertext.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr unsigned kColumns = 64;  // as in the report's SVG: the two read alike
const wxColour kWriteColour("#1f77b4");
const wxColour kReadColour("#e377c2");

// Rounds to the nearest MB, halves up: 1.5 MiB is 1572864 bytes, plus 524288 makes 2097152, which
// reads 2 MB.
wxString MbLabel(uint64_t bytes)
{
    return wxString::FromUTF8(GroupThousands((bytes + kMiB / 2) / kMiB) + " MB");
}

wxString Utf8(const std::string& text)
{
    return wxString::FromUTF8(text);
}

// The colours a picture is drawn in: the theme's in the window, black on white in a file.
struct CInk {
    wxColour text;
    wxColour background;
    wxColour frame;
};

CInk ThemeInk()
{
    return {wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT),
            wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW),
            wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT)};
}

CInk PaperInk()
{
    return {*wxBLACK, *wxWHITE, wxColour(0x88, 0x88, 0x88)};
}

}  // namespace

wxBEGIN_EVENT_TABLE(CRunViewPanel, wxPanel)
    EVT_PAINT(CRunViewPanel::OnPaint)
    EVT_SIZE(CRunViewPanel::OnSize)
wxEND_EVENT_TABLE()

CRunViewPanel::CRunViewPanel(wxWindow* parent, CRunPicture picture)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE),
      m_picture(std::move(picture))
{
    // wxAutoBufferedPaintDC needs this style: the system then erases nothing, and Render has to
    // fill the whole client area itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetMinSize(FromDIP(wxSize(480, 360)));
}

// Measures with the panel's own font, not with a dc, so hit tests can call it outside painting.
// The order matters: each figure builds on those above it.
CRunViewLayout CRunViewPanel::Layout(const wxSize& client) const
{
    CRunViewLayout layout;
    layout.margin = FromDIP(12);
    layout.lineHeight = GetCharHeight() + FromDIP(4);
    layout.headlineY = layout.margin;
    // Headline, the note when there is one, the scale, then the legend.
    layout.legendY = layout.margin + (m_picture.note.empty() ? 2 : 3) * layout.lineHeight;
    layout.scaleWidth = GetTextExtent(MbLabel(m_picture.testedBytes)).x + FromDIP(8);
    layout.gridTop = layout.legendY + layout.lineHeight + FromDIP(4);
    layout.gridLeft = layout.margin + layout.scaleWidth;
    layout.columns = kColumns;

    // Rounds up so a part-filled last row counts: 65 cells give (65 + 63) / 64 = 2 rows, and no
    // cells give 0.
    const unsigned rows = static_cast<unsigned>((m_picture.cells.size() + kColumns - 1) / kColumns);
    const int width = std::max(0, client.x - layout.gridLeft - layout.margin);
    const int chartHeight = std::max(FromDIP(100), client.y * 3 / 10);
    // Below the grid: a gap, the chart's title, the chart, its axis and two legend lines.
    const int below = 2 * layout.lineHeight + chartHeight + 3 * layout.lineHeight + layout.margin;
    const int gridHeight = std::max(0, client.y - layout.gridTop - below);
    const int byWidth = width / static_cast<int>(kColumns);
    const int byHeight = rows == 0 ? byWidth : gridHeight / static_cast<int>(rows);
    // The tighter direction decides: 800 pixels of width allow 800 / 64 = 12, 320 of height over
    // 32 rows allow 10, so cells are 10. The floor of 2 keeps cells visible in a small window and
    // keeps later divisions by the cell size away from zero.
    layout.cell = std::max(2, std::min(byWidth, byHeight));

    // Placed after the rows as drawn, not after the height reserved for them, so the chart takes
    // up whatever the rounding of the cell size left over.
    const int chartTop = layout.gridTop + static_cast<int>(rows) * layout.cell + 2 * layout.lineHeight;
    layout.chart = wxRect(layout.gridLeft, chartTop, std::max(1, width),
                          std::max(FromDIP(40), client.y - chartTop - 3 * layout.lineHeight - layout.margin));
    return layout;
}

wxRect CRunViewPanel::CellRect(const wxSize& client, size_t i) const
{
    if (i >= m_picture.cells.size()) {
        return {};
    }
    const CRunViewLayout layout = Layout(client);
    // Cells of 4 pixels or more give up one pixel as a gap; smaller ones touch. DrawGrid repeats
    // this arithmetic, so the two must change together.
    const int gap = layout.cell >= 4 ? 1 : 0;
    return wxRect(layout.gridLeft + static_cast<int>(i % layout.columns) * layout.cell,
                  layout.gridTop + static_cast<int>(i / layout.columns) * layout.cell,
                  layout.cell - gap, layout.cell - gap);
}

// A gap counts as part of the cell before it. With cells of 10, a point 125 right of and 31 below
// the grid's corner is column 12, row 3, so index 3 * 64 + 12 = 204.
int CRunViewPanel::CellAt(const wxSize& client, const wxPoint& point) const
{
    const CRunViewLayout layout = Layout(client);
    // Tested before dividing: integer division truncates toward zero, so a point just left of the
    // grid would otherwise land in column 0.
    if (point.x < layout.gridLeft || point.y < layout.gridTop || layout.cell <= 0) {
        return -1;
    }
    const unsigned column = static_cast<unsigned>((point.x - layout.gridLeft) / layout.cell);
    const size_t row = static_cast<size_t>((point.y - layout.gridTop) / layout.cell);
    const size_t i = row * layout.columns + column;
    // Without the column test, a point right of the grid would count as a cell of the next row.
    return column < layout.columns && i < m_picture.cells.size() ? static_cast<int>(i) : -1;
}

void CRunViewPanel::DrawGrid(wxDC& dc, const CRunViewLayout& layout) const
{
    dc.SetPen(*wxTRANSPARENT_PEN);
    // A label every so many rows, so that labels never overlap however small the cells.
    const size_t labelEvery = static_cast<size_t>((layout.lineHeight + layout.cell - 1) / layout.cell);
    for (size_t i = 0; i < m_picture.cells.size(); ++i) {
        const int gap = layout.cell >= 4 ? 1 : 0;
        const int x = layout.gridLeft + static_cast<int>(i % layout.columns) * layout.cell;
        const int y = layout.gridTop + static_cast<int>(i / layout.columns) * layout.cell;
        if (i % (layout.columns * labelEvery) == 0) {
            const wxString label = MbLabel(m_picture.cells[i].start);
            dc.DrawText(label, layout.gridLeft - FromDIP(6) - dc.GetTextExtent(label).x,
                        y + (layout.cell - dc.GetCharHeight()) / 2);
        }
        dc.SetBrush(wxBrush(wxColour(CellColour(m_picture.cells[i]))));
        dc.DrawRectangle(x, y, layout.cell - gap, layout.cell - gap);
    }
}

void CRunViewPanel::DrawLegend(wxDC& dc, const CRunViewLayout& layout) const
{
    int x = layout.margin;
    const int box = dc.GetCharHeight() * 3 / 4;
    dc.SetPen(*wxTRANSPARENT_PEN);
    // Each call draws one box with its name and moves x past both, so the order of the calls is
    // the order from left to right.
    const auto entry = [&](const char* colour, const wxString& name) {
        dc.SetBrush(wxBrush(wxColour(colour)));
        dc.DrawRectangle(x, layout.legendY + (dc.GetCharHeight() - box) / 2, box, box);
        dc.DrawText(name, x + box + FromDIP(6), layout.legendY);
        x += box + FromDIP(24) + dc.GetTextExtent(name).x;
    };
    for (StretchClass kind : {StretchClass::Intact, StretchClass::Lost, StretchClass::Overwritten,
                              StretchClass::Changed}) {
        entry(PictureColour(kind), StretchClassName(kind));
    }
    if (HasUnreadCells(m_picture)) {
        // A made-up cell, so the legend asks CellColour for the same colour the grid uses for
        // unread cells.
        CPictureCell unread;
        unread.read = false;
        entry(CellColour(unread), kNotReadName);
    }
}

// Both curves share one scale. The frame is drawn with the pen the caller has set.
void CRunViewPanel::DrawChart(wxDC& dc, const CRunViewLayout& layout) const
{
    const wxRect& frame = layout.chart;
    dc.DrawText(_("Speed along the drive (MB/s)"), frame.x, frame.y - layout.lineHeight);
    double most = 1;
    // At least 1, because the points' positions are divided by it.
    uint64_t span = std::max<uint64_t>(m_picture.testedBytes, 1);
    for (const auto* points : {&m_picture.writeSpeed, &m_picture.readSpeed}) {
        for (const CSpeedPoint& point : *points) {
            most = std::max(most, point.mbps);
            // Points that reach past the tested size widen the axis instead of falling off it.
            span = std::max(span, point.start + point.bytes);
        }
    }
    // Up to the next ten: 87 becomes 90. Since the search starts at 1, the top is at least 10 and
    // safe to divide by.
    most = std::ceil(most / 10) * 10;
    // Otherwise the frame would be filled with the brush the grid used last.
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawRectangle(frame);
    const wxString top = wxString::Format("%.0f", most);
    dc.DrawText(top, frame.x - FromDIP(6) - dc.GetTextExtent(top).x, frame.y);
    dc.DrawText("0", frame.x - FromDIP(6) - dc.GetTextExtent("0").x, frame.GetBottom() - dc.GetCharHeight());
    const wxString end = MbLabel(span);
    dc.DrawText(end, frame.GetRight() - dc.GetTextExtent(end).x, frame.GetBottom() + FromDIP(2));

    int legendY = frame.GetBottom() + layout.lineHeight + FromDIP(2);
    // The points and notes are references into m_picture, not copies.
    const struct {
        const std::vector<CSpeedPoint>& points;
        const std::string& note;
        wxColour colour;
        wxString name;
    } curves[] = {{m_picture.writeSpeed, m_picture.writeSpeedNote, kWriteColour, _("write")},
                  {m_picture.readSpeed, m_picture.readSpeedNote, kReadColour, _("read")}};
    for (const auto& curve : curves) {
        std::vector<wxPoint> line;
        for (const CSpeedPoint& point : curve.points) {
            if (point.bytes == 0) continue;
            // A point stands at the middle of its stretch: 100 bytes from 0 in a span of 400 lie
            // at 50 / 400, an eighth of the width.
            const double middle = static_cast<double>(point.start + point.bytes / 2) / static_cast<double>(span);
            // Pixel rows grow downward, hence the 1 minus: 45 MB/s under a top of 90 lies halfway
            // up.
            line.emplace_back(frame.x + static_cast<int>(std::lround(frame.width * std::min(1.0, middle))),
                              frame.y + static_cast<int>(std::lround(frame.height * (1 - std::min(1.0, point.mbps / most)))));
        }
        dc.SetPen(wxPen(curve.colour, FromDIP(2)));
        // A line needs two points; a single one draws no curve but still gets its name in the
        // legend.
        if (line.size() > 1) {
            dc.DrawLines(static_cast<int>(line.size()), line.data());
        }
        dc.DrawLine(layout.margin, legendY + dc.GetCharHeight() / 2, layout.margin + FromDIP(14),
                    legendY + dc.GetCharHeight() / 2);
        // With nothing to plot, the note takes the place of the curve's name.
        dc.DrawText(line.empty() ? Utf8(curve.note) : curve.name, layout.margin + FromDIP(20), legendY);
        legendY += layout.lineHeight;
    }
}

void CRunViewPanel::Render(wxDC& dc, const wxSize& client, bool onPaper) const
{
    const CInk ink = onPaper ? PaperInk() : ThemeInk();
    const CRunViewLayout layout = Layout(client);
    // The same font Layout measured with; another would not fit the line heights and label width.
    dc.SetFont(GetFont());
    dc.SetBackground(wxBrush(ink.background));
    dc.Clear();
    dc.SetTextForeground(ink.text);
    wxFont bold = GetFont();
    bold.MakeBold();
    dc.SetFont(bold);
    dc.DrawText(Utf8(m_picture.headline), layout.margin, layout.headlineY);
    // Back to the normal weight before anything else is drawn, as only the headline is bold.
    dc.SetFont(GetFont());
    int y = layout.headlineY + layout.lineHeight;
    if (!m_picture.note.empty()) {
        dc.DrawText(Utf8(m_picture.note), layout.margin, y);
        y += layout.lineHeight;
    }
    dc.DrawText(Utf8(m_picture.scale), layout.margin, y);

    DrawLegend(dc, layout);
    DrawGrid(dc, layout);
    // Has to follow the legend and the grid, which both leave a transparent pen; the chart's frame
    // would not show with that.
    dc.SetPen(wxPen(ink.frame));
    DrawChart(dc, layout);
}

bool CRunViewPanel::CanSavePng()
{
    return wxUSE_LIBPNG != 0;
}

bool CRunViewPanel::SavePng(const wxString& path, const wxSize& size) const
{
#if wxUSE_LIBPNG
    // Handlers are registered for the whole program, so a second save must not add another.
    // wxImage takes ownership of the new one.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
        wxImage::AddHandler(new wxPNGHandler);
    }
    wxBitmap bitmap(size, 24);
    {
        // The inner block ends both contexts before the file is written: the drawing is flushed
        // and the bitmap released from the memory DC.
        wxMemoryDC memory(bitmap);
        wxGCDC dc(memory);
        Render(dc, size, true);
    }
    return bitmap.SaveFile(path, wxBITMAP_TYPE_PNG);
#else
    (void)path;
    (void)size;
    return false;
#endif
}

void CRunViewPanel::OnPaint(wxPaintEvent& /*event*/)
{
    wxAutoBufferedPaintDC paint(this);
    // Destroyed before the buffer beneath it, so the drawing is complete when the buffer is copied
    // to the window.
    wxGCDC dc(paint);
    Render(dc, GetClientSize(), false);
}

void CRunViewPanel::OnSize(wxSizeEvent& event)
{
    Refresh();
    // Skipped so that wxWidgets' own size handling still runs.
    event.Skip();
}

wxBEGIN_EVENT_TABLE(CRunViewDlg, wxDialog)
    EVT_BUTTON(wxID_SAVE, CRunViewDlg::OnSave)
wxEND_EVENT_TABLE()

CRunViewDlg::CRunViewDlg(wxWindow* parent, CRunPicture picture)
    : wxDialog(parent, wxID_ANY, _("Map of the run"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER)
{
    // Owned by the dialog as its child window; m_panel only points to it.
    m_panel = new CRunViewPanel(this, std::move(picture));
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    if (CRunViewPanel::CanSavePng()) {
        buttons->Add(new wxButton(this, wxID_SAVE, _("&Save picture...")), 0, wxRIGHT, FromDIP(8));
    }
    // Pushes Close to the right edge, with or without a Save button.
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, wxID_CANCEL, _("&Close")));
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(m_panel, 1, wxEXPAND);
    column->Add(buttons, 0, wxEXPAND | wxALL, FromDIP(8));
    SetSizer(column);
    // Esc then acts as the Close button does.
    SetEscapeId(wxID_CANCEL);
    SetSize(FromDIP(wxSize(960, 760)));
    CentreOnParent();
}

void CRunViewDlg::OnSave(wxCommandEvent& /*event*/)
{
    wxFileDialog chooser(this, _("Save the picture of the run"), wxEmptyString, "tallyvane-map.png",
                         _("PNG pictures (*.png)|*.png"), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (chooser.ShowModal() != wxID_OK) {
        return;
    }
    // A fixed size, so the file does not depend on how the window was resized. The chooser has
    // already asked about overwriting.
    if (!m_panel->SavePng(chooser.GetPath(), FromDIP(wxSize(960, 760)))) {
        wxMessageBox(wxString::Format(_("The picture could not be saved as %s."), chooser.GetPath()),
                     _("Error"), wxOK | wxICON_ERROR, this);
    }
}
