// The map of a run in the window: what it draws where, from a known map.
#include <wx/dcmemory.h>
#include <wx/filename.h>
#include <wx/image.h>

#include <memory>

#include "dialog/runview.h"
#include "report/svgpicture.h"
#include "tests/gui/guitest.h"
#include "tests/support/lossmaps.h"

namespace {

// Checks the map view by its pixels. One known picture of 80 cells goes into a dialog, its panel
// is rendered to a bitmap or saved as a PNG, and the resulting image is sampled at the centre of
// each cell. The expected class comes from a table kept by hand beside the picture, so a mistake
// in building, laying out or painting the map shows up as a wrong colour.
constexpr uint64_t kMiB = 1048576;

// 40 MiB intact, 8 lost, 16 overwritten, 1 changed, 15 intact: 80 cells of 1 MiB.
CRunPicture KnownPicture()
{
    // Run lengths count stretches, one cell each here; their order and lengths must agree with the
    // bounds in KindAt.
    const CLossMap map = testsupport::LossMapOf({{StretchClass::Intact, 40},
                                                 {StretchClass::Lost, 8},
                                                 {StretchClass::Overwritten, 16},
                                                 {StretchClass::Changed, 1},
                                                 {StretchClass::Intact, 15}},
                                                40 * static_cast<int64_t>(kMiB));
    const uint64_t at = map.MappedBytes();
    CSpeedProfile write;
    // 80 MiB in 4 seconds gives a flat 20 MiB/s; the null passed below leaves the picture without
    // a read speed.
    write.Add(0, at, 4.0);
    return BuildRunPicture(map, SummarizeLosses(map), 128 * kMiB, &write, nullptr);
}

StretchClass KindAt(size_t i)
{
    // The bounds are running totals of the run lengths: 40, 40+8=48, 48+16=64, 64+1=65. Cell 64 is
    // thus the single Changed one, and 65 to 79 are intact again.
    return i < 40 ? StretchClass::Intact
           : i < 48 ? StretchClass::Lost
           : i < 64 ? StretchClass::Overwritten
           : i < 65 ? StretchClass::Changed
                    : StretchClass::Intact;
}

// The colour of the pixel at the centre of each cell, drawn at `size`, is its class's.
void ExpectCellsDrawnInTheirClass(const CRunViewPanel& panel, const wxImage& image, const wxSize& size)
{
    for (size_t i = 0; i < panel.Picture().cells.size(); ++i) {
        const wxRect cell = panel.CellRect(size, i);
        ASSERT_FALSE(cell.IsEmpty()) << "cell " << i;
        const wxPoint centre(cell.x + cell.width / 2, cell.y + cell.height / 2);
        // CellAt has to undo CellRect: the centre of cell i must lead back to i.
        EXPECT_EQ(panel.CellAt(size, centre), static_cast<int>(i));
        const wxColour expected(PictureColour(KindAt(i)));
        const wxColour drawn(image.GetRed(centre.x, centre.y), image.GetGreen(centre.x, centre.y),
                             image.GetBlue(centre.x, centre.y));
        // Stops at the first wrong cell instead of reporting up to 80; it leaves only this helper,
        // so the caller still destroys its dialog.
        ASSERT_EQ(drawn.GetRGB(), expected.GetRGB()) << "cell " << i << " at " << centre.x << ","
                                                      << centre.y;
    }
}

TEST(RunView, DrawsEachCellInTheColourOfItsClassAtAnySize)
{
    auto dialog = std::make_unique<CRunViewDlg>(nullptr, KnownPicture());
    ShowAndWait(*dialog);
    CRunViewPanel& panel = *dialog->Panel();
    ASSERT_EQ(panel.Picture().cells.size(), 80u);
    for (const wxSize size : {panel.GetClientSize(), wxSize(640, 480), wxSize(1800, 1400)}) {
        SCOPED_TRACE(testing::Message() << size.x << "x" << size.y);
        wxBitmap bitmap(size, 24);
        {
            // The DC lives in its own block so that it releases the bitmap before the pixels are
            // read back.
            wxMemoryDC dc(bitmap);
            panel.Render(dc, size, false);
        }
        ExpectCellsDrawnInTheirClass(panel, bitmap.ConvertToImage(), size);
        // Cells grow with the room they are given, and stay apart from the chart below.
        const CRunViewLayout layout = panel.Layout(size);
        EXPECT_GE(layout.cell, 2);
        // Cell 79 is the last, hence in the bottom row; if it clears the chart, the rows above do
        // too.
        EXPECT_LT(panel.CellRect(size, 79).GetBottom(), layout.chart.GetTop());
        EXPECT_LE(layout.chart.GetBottom(), size.y);
    }
    // The corner lies outside the grid, and a point on no cell gives -1.
    EXPECT_EQ(panel.CellAt(panel.GetClientSize(), wxPoint(0, 0)), -1);
    HideAndDestroy(dialog);
}

TEST(RunView, SavesThePictureAsAPngOnWhite)
{
    if (!CRunViewPanel::CanSavePng()) {
        GTEST_SKIP() << "this wx has no PNG support";
    }
    auto dialog = std::make_unique<CRunViewDlg>(nullptr, KnownPicture());
    ShowAndWait(*dialog);
    const CRunViewPanel& panel = *dialog->Panel();
    // This call creates an empty file to reserve the name, so SavePng writes over an existing
    // file.
    const wxString path = wxFileName::CreateTempFileName("tallyvane-map");
    const wxSize size(960, 760);
    ASSERT_TRUE(panel.SavePng(path, size));
    wxImage image;
    ASSERT_TRUE(image.LoadFile(path, wxBITMAP_TYPE_PNG));
    wxRemoveFile(path);
    ASSERT_EQ(image.GetSize(), size);
    EXPECT_EQ(wxColour(image.GetRed(1, 1), image.GetGreen(1, 1), image.GetBlue(1, 1)), *wxWHITE);
    // PNG is lossless, so the colours read from the file can be compared exactly, as with the
    // bitmap.
    ExpectCellsDrawnInTheirClass(panel, image, size);
    HideAndDestroy(dialog);
}

}  // namespace
