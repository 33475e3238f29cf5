// The window's map view on screen, for people to look at: a picture in the shape of each kind of
// drive (one that wraps, one that drops, one that flips bits here and there, a good one, and a
// Copy that stopped early) shown as the program shows it, in the desktop's theme and scale,
// and captured from the display into a PNG file. Not a test: scripts/view-screenshots.sh runs
// it under Xvfb for each theme and scale.
//
//   runview_shots SHAPE OUT.png      SHAPE: wrap, drop, flip, good or early
#include <wx/app.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include "dialog/runview.h"
#include "report/runpicture.h"
#include "tests/support/lossmaps.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// MB/s along the run: `before` up to `edge`, `after` from there.
CSpeedProfile Speed(uint64_t total, uint64_t edge, double before, double after)
{
    CSpeedProfile profile;
    for (uint64_t at = 0; at < total; at += kProfileStretchBytes) {
        const uint64_t bytes = std::min<uint64_t>(kProfileStretchBytes, total - at);
        const double mbps = at < edge ? before : after;
        profile.Add(at, bytes, static_cast<double>(bytes) / kMiB / mbps);
    }
    return profile;
}

CRunPicture FromMap(const std::vector<std::pair<StretchClass, uint64_t>>& runs, int64_t shift,
                    uint64_t claimed, const CSpeedProfile& write, const CSpeedProfile& read)
{
    const CLossMap map = testsupport::LossMapOf(runs, shift);
    return BuildRunPicture(map, SummarizeLosses(map), claimed, &write, &read);
}

// A 2,000 MiB drive that wrote 1,800 MiB of the test and stopped at a sample: the samples as
// the writer reads them (the start, points up to 1 GiB, lags behind the newest byte).
CRunPicture EarlyStop()
{
    CWriteFindings written;
    written.prints.stretchBytes = static_cast<uint32_t>(kMiB);
    written.prints.files.resize(1);
    written.prints.files[0].size = static_cast<uint32_t>(1800 * kMiB);
    const uint64_t stretches = LayOutFiles(written.prints.files, written.prints.stretchBytes);
    written.sampled.assign(stretches, 0);
    for (uint64_t round = 128; round <= 1792; round += 128) {
        for (uint64_t at : {uint64_t{0}, uint64_t{32}, uint64_t{64}, uint64_t{128}, uint64_t{256},
                            uint64_t{512}, uint64_t{1024}, round - 128, round - 256, round - 512}) {
            if (at < round && at < stretches) {
                written.sampled[at] =
                    1 + static_cast<int>(at >= 1200 ? StretchClass::Lost : StretchClass::Intact);
            }
        }
    }
    written.prints.writeSpeed = Speed(1800 * kMiB, 1200 * kMiB, 18, 95);
    written.stoppedEarly = true;
    written.earlyAt = 1536 * kMiB;
    written.earlyFinding.kind = StretchClass::Lost;
    written.holdsBytes = 1200 * kMiB;
    return BuildEarlyStopPicture(written, 2000 * kMiB);
}

bool PictureOf(const std::string& shape, CRunPicture* picture)
{
    const uint64_t g2 = 2000 * kMiB;
    if (shape == "wrap") {
        *picture = FromMap({{StretchClass::Intact, 700}, {StretchClass::Overwritten, 1100}},
                           700 * static_cast<int64_t>(kMiB), g2,
                           Speed(1800 * kMiB, 700 * kMiB, 21, 6), Speed(1800 * kMiB, 0, 32, 32));
    } else if (shape == "drop") {
        *picture = FromMap({{StretchClass::Intact, 600}, {StretchClass::Lost, 1200}}, 0, g2,
                           Speed(1800 * kMiB, 600 * kMiB, 19, 140),
                           Speed(1800 * kMiB, 600 * kMiB, 30, 410));
    } else if (shape == "flip") {
        std::vector<std::pair<StretchClass, uint64_t>> runs;
        for (int i = 0; i < 18; ++i)
            runs.insert(runs.end(), {{StretchClass::Intact, 49}, {StretchClass::Changed, 1}});
        *picture = FromMap(runs, 0, 1000 * kMiB, Speed(900 * kMiB, 0, 24, 24),
                           Speed(900 * kMiB, 0, 38, 38));
    } else if (shape == "good") {
        *picture = FromMap({{StretchClass::Intact, 900}}, 0, 1000 * kMiB,
                           Speed(900 * kMiB, 300 * kMiB, 27, 9), Speed(900 * kMiB, 0, 41, 41));
    } else if (shape == "early") {
        *picture = EarlyStop();
    } else {
        return false;
    }
    return true;
}

class CShotsApp : public wxApp {
public:
    bool OnInit() override
    {
        if (argc != 3) {
            std::fprintf(stderr, "usage: runview_shots wrap|drop|flip|good|early OUT.png\n");
            return false;
        }
        CRunPicture picture;
        if (!PictureOf(argv[1].utf8_string(), &picture)) {
            std::fprintf(stderr, "runview_shots: unknown shape %s\n", argv[1].utf8_str().data());
            return false;
        }
        m_out = argv[2];
        m_view = new CRunViewDlg(nullptr, picture);
        m_view->Show();
        // Long enough for the window to be drawn on a loaded machine.
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Capture(); });
        m_timer.StartOnce(2000);
        return true;
    }

private:
    void Capture()
    {
        const double scale = m_view->GetContentScaleFactor();
        const wxRect r = m_view->GetScreenRect();
        const wxString command =
            wxString::Format("import -window root -crop %dx%d+%d+%d +repage %s",
                             static_cast<int>(r.width * scale), static_cast<int>(r.height * scale),
                             static_cast<int>(r.x * scale), static_cast<int>(r.y * scale), m_out);
        if (wxExecute(command, wxEXEC_SYNC) != 0) {
            std::fprintf(stderr, "runview_shots: %s failed\n", command.utf8_str().data());
        }
        m_view->Destroy();
    }

    wxString m_out;
    CRunViewDlg* m_view = nullptr;
    wxTimer m_timer;
};

}  // namespace

wxIMPLEMENT_APP(CShotsApp);
