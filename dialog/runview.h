// The map of a run in the window: the picture of report/runpicture drawn with wxWidgets, with
// the system's colours for text and background (light or dark theme) and sizes in DIPs. A box
// of its own, resizable, so the compact main window keeps its layout.
#pragma once

#include <wx/dialog.h>
#include <wx/panel.h>

#include "report/runpicture.h"

class wxDC;

// Where each part of the picture lies in a client area of a given size: painting, hit tests
// and the tests all read the same figures.
struct CRunViewLayout {
    int margin = 0;
    int lineHeight = 0;
    int headlineY = 0;
    int legendY = 0;
    int scaleWidth = 0;  // the MB labels left of the rows
    int gridTop = 0;
    int gridLeft = 0;
    int cell = 0;  // pixels per cell, gaps included
    unsigned columns = 0;
    wxRect chart;  // the speed chart's frame
};

class CRunViewPanel : public wxPanel {
public:
    CRunViewPanel(wxWindow* parent, CRunPicture picture);

    const CRunPicture& Picture() const { return m_picture; }
    CRunViewLayout Layout(const wxSize& client) const;
    // The rectangle of cell i drawn in a client area of that size; empty for no such cell.
    wxRect CellRect(const wxSize& client, size_t i) const;
    // The cell under a point, or -1.
    int CellAt(const wxSize& client, const wxPoint& point) const;

    // Draws the whole picture on dc, over a client area of that size: in the theme's colours,
    // or black on white for a file (onPaper).
    void Render(wxDC& dc, const wxSize& client, bool onPaper) const;
    // The picture drawn at a size into a PNG file; false when it cannot be written. A wx built
    // without libpng (the Windows build's) writes none: CanSavePng says which.
    static bool CanSavePng();
    bool SavePng(const wxString& path, const wxSize& size) const;

private:
    void OnPaint(wxPaintEvent& event);
    void OnSize(wxSizeEvent& event);
    void DrawLegend(wxDC& dc, const CRunViewLayout& layout) const;
    void DrawGrid(wxDC& dc, const CRunViewLayout& layout) const;
    void DrawChart(wxDC& dc, const CRunViewLayout& layout) const;

    CRunPicture m_picture;

    wxDECLARE_EVENT_TABLE();
};

class CRunViewDlg : public wxDialog {
public:
    CRunViewDlg(wxWindow* parent, CRunPicture picture);
    CRunViewPanel* Panel() const { return m_panel; }

private:
    void OnSave(wxCommandEvent& event);

    CRunViewPanel* m_panel = nullptr;

    wxDECLARE_EVENT_TABLE();
};
